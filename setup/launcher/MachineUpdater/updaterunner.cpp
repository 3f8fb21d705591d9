#include "launcher/MachineUpdater/updaterunner.h"

#include <windows.h>
#include <sddl.h>
#include <userenv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupstorage.h"

namespace QuenfoldBroker::Windows {
namespace Detail {
namespace {

using QuenfoldLauncher::Handle;
using QuenfoldLauncher::LocalMemory;

constexpr std::uint64_t kMigrationDeadlineMs = 1'800'000;
constexpr DWORD kOutputBound = 4096;
constexpr std::size_t kCommandBound = 32767;
constexpr std::size_t kEnvironmentBound = 32767;
constexpr DWORD kWindowsBuffer = 32768;
constexpr DWORD kSlice = 50;
constexpr DWORD kGuardWaitMs = 30000;
constexpr UINT kJobTerminationCode = 995;                       // ERROR_OPERATION_ABORTED
constexpr UINT kLastResortExitCode = 1067;                      // ERROR_PROCESS_ABORTED
constexpr DWORD kCreationFlags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                 CREATE_NO_WINDOW;
// Field by field, low to high: DEP and SEHOP on; forced relocation, heap termination,
// bottom-up and high-entropy ASLR, strict handle checks, extension points disabled on;
// dynamic code allowed (the managed helper compiles code); control flow guard on; non-
// Microsoft images allowed (the helper is ours); no remote images, no low-label images and
// System32 images first on. Admission below reads the effective policy back.
constexpr DWORD64 kMitigationPolicy = 0x1110212101111105ull;
constexpr DWORD kChildPolicy = PROCESS_CREATION_CHILD_PROCESS_RESTRICTED;
constexpr const wchar_t* kHelperImage = L"Quenfold.UpdateHelper.exe";

struct OperationRule {
  const wchar_t* option;
  std::uint64_t deadlineMs;
};

OperationRule operationRule(UpdateOperation operation) {
  if (operation == UpdateOperation::MigrateLauncherSeed) return {L" --machine-migrate-launcher-seed", kMigrationDeadlineMs};
  failWin32("Fixed worker operation", GetLastError());
}

// Ends the run when the parent Setup has exited or the deadline has come.
void gate(HANDLE cancel, std::uint64_t deadline) {
  if (cancel != nullptr && WaitForSingleObject(cancel, 0) != WAIT_TIMEOUT)
    failWin32("Machine update cancelled", GetLastError());
  if (GetTickCount64() >= deadline) failWin32("Machine update deadline", GetLastError());
}

// One anonymous pipe of the helper's output; the read end stays with the worker.
struct PipePair {
  Handle read;
  Handle write;
};

PipePair privatePipe(SECURITY_ATTRIBUTES& attributes) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &attributes, kOutputBound)) failWin32("Create private worker output", GetLastError());
  PipePair pipe{Handle{read}, Handle{write}};
  if (!SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0))
    failWin32("Keep output reader private", GetLastError());
  return pipe;
}

// From creation on: a helper still running when the guard goes is killed with its job;
// when that cannot be seen to work, the worker ends itself so that its kill-on-close job
// takes the helper down with it.
class JobGuard {
 public:
  JobGuard(Handle job, HANDLE process, HANDLE thread) : job_(std::move(job)), process_(process), thread_(thread) {}
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard() {
    const DWORD state = WaitForSingleObject(process_.get(), 0);
    if (state == WAIT_FAILED) TerminateProcess(GetCurrentProcess(), kLastResortExitCode);
    if (state == WAIT_TIMEOUT) {
      if (!TerminateJobObject(job_.get(), kJobTerminationCode) && WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0)
        TerminateProcess(GetCurrentProcess(), kLastResortExitCode);
      if (WaitForSingleObject(process_.get(), kGuardWaitMs) != WAIT_OBJECT_0)
        TerminateProcess(GetCurrentProcess(), kLastResortExitCode);
    }
    thread_.reset();
    process_.reset();
    job_.reset();
  }
  HANDLE job() const { return job_.get(); }
  HANDLE process() const { return process_.get(); }
  HANDLE thread() const { return thread_.get(); }

 private:
  Handle job_;
  Handle process_;
  Handle thread_;
};

bool isNormalElement(std::wstring_view element) { return !element.empty() && element != L"." && element != L".."; }

}  // namespace

void fail(const char* message, DWORD code) {
  throw std::system_error(static_cast<int>(code != 0 ? code : ERROR_ACCESS_DENIED), std::system_category(), message);
}

std::vector<std::uint8_t> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass) {
  DWORD size = 0;
  if (GetTokenInformation(token, informationClass, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      size < 1 || size > 1'048'576)
    fail("Token information size", GetLastError());
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token, informationClass, buffer.data(), size, &size)) fail("Token information", GetLastError());
  buffer.resize(size);
  return buffer;
}

TokenIdentity tokenUser(HANDLE token) {
  TokenIdentity identity;
  const auto user = tokenInformation(token, TokenUser);
  if (user.size() < sizeof(TOKEN_USER)) fail("Token value", GetLastError());
  PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  if (!IsValidSid(sid)) fail("Token SID", GetLastError());
  const DWORD length = GetLengthSid(sid);
  if (length < 8 || length > 68) fail("Token SID length", GetLastError());
  identity.sid.resize(length);
  if (!CopySid(length, identity.sid.data(), sid)) fail("Copy token SID", GetLastError());
  const auto session = tokenInformation(token, TokenSessionId);
  if (session.size() != sizeof(DWORD)) fail("Token value", GetLastError());
  std::memcpy(&identity.sessionId, session.data(), sizeof(DWORD));
  const auto statistics = tokenInformation(token, TokenStatistics);
  if (statistics.size() != sizeof(TOKEN_STATISTICS)) fail("Token value", GetLastError());
  TOKEN_STATISTICS values{};
  std::memcpy(&values, statistics.data(), sizeof values);
  identity.authenticationId = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(values.AuthenticationId.HighPart))
                               << 32) |
                              values.AuthenticationId.LowPart;
  return identity;
}

std::wstring systemProfile(HANDLE token) {
  DWORD size = 0;
  if (GetUserProfileDirectoryW(token, nullptr, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < 2 ||
      size > 32768)
    failWin32("SYSTEM profile bound", GetLastError());
  std::vector<wchar_t> buffer(size);
  DWORD filled = size;
  if (!GetUserProfileDirectoryW(token, buffer.data(), &filled) || buffer.back() != L'\0')
    failWin32("SYSTEM profile path", GetLastError());
  return std::wstring(buffer.data());
}

void localWorkerPath(const std::wstring& path) {
  bool fixed = path.size() >= 4 && path.size() <= 31999 && path[1] == L':' && path[2] == L'\\' &&
               path.find_first_of(std::wstring_view(L"\"\r\n\0/", 5)) == std::wstring::npos;
  // Lexically normal: every element after the root is a real name.
  for (std::size_t start = 3; fixed;) {
    const std::size_t separator = path.find(L'\\', start);
    fixed = isNormalElement(std::wstring_view(path).substr(start, separator - start));
    if (separator == std::wstring::npos) break;
    start = separator + 1;
  }
  if (!fixed) failWin32("Fixed local worker path", GetLastError());
}

std::wstring updaterCommandLine(const std::wstring& payloadFolder, UpdateOperation operation) {
  const OperationRule rule = operationRule(operation);
  localWorkerPath(payloadFolder);
  std::wstring line = L"\"" + payloadFolder + L"\\" + kHelperImage + L"\"" + rule.option;
  if (line.size() >= kCommandBound) failWin32("Worker command bound", GetLastError());
  return line;
}

std::vector<wchar_t> updaterEnvironment(const std::wstring& windowsFolder, const std::wstring& profileFolder,
                                        const std::wstring& programFiles) {
  localWorkerPath(windowsFolder);
  localWorkerPath(profileFolder);
  localWorkerPath(programFiles);
  const std::wstring temp = profileFolder + L"\\AppData\\Local\\Temp";
  // Ordinal order of the UTF-16 names: upper-case names sort before lower-case ones.
  const std::map<std::wstring, std::wstring> entries = {
      {L"APPDATA", profileFolder + L"\\AppData\\Roaming"},
      {L"DOTNET_EnableDiagnostics", L"0"},
      {L"DOTNET_MULTILEVEL_LOOKUP", L"0"},
      {L"LOCALAPPDATA", profileFolder + L"\\AppData\\Local"},
      {L"PATH", windowsFolder + L"\\System32;" + windowsFolder},
      {L"ProgramFiles", programFiles},
      {L"SystemRoot", windowsFolder},
      {L"TEMP", temp},
      {L"TMP", temp},
      {L"USERPROFILE", profileFolder},
      {L"windir", windowsFolder},
  };
  std::vector<wchar_t> block;
  for (const auto& [name, value] : entries) {
    block.insert(block.end(), name.begin(), name.end());
    block.push_back(L'=');
    block.insert(block.end(), value.begin(), value.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  if (block.size() > kEnvironmentBound) failWin32("Worker environment bound", GetLastError());
  return block;
}

struct AttributeList::Values {
  std::vector<std::uint8_t> buffer;
  bool initialized = false;
  HANDLE job = nullptr;
  HANDLE handles[3] = {};
  DWORD childPolicy = kChildPolicy;
  DWORD64 mitigation = kMitigationPolicy;
  ~Values() {
    if (initialized) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data()));
  }
};

AttributeList::AttributeList() : values_(std::make_unique<Values>()) {}
AttributeList::AttributeList(AttributeList&&) noexcept = default;
AttributeList& AttributeList::operator=(AttributeList&&) noexcept = default;
AttributeList::~AttributeList() = default;
LPPROC_THREAD_ATTRIBUTE_LIST AttributeList::get() const {
  return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(values_->buffer.data());
}

AttributeList attributeList(HANDLE job, HANDLE input, HANDLE output, HANDLE error) {
  AttributeList list;
  AttributeList::Values* v = &list.values();
  SIZE_T size = 0;
  if (InitializeProcThreadAttributeList(nullptr, 4, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      size < 1 || size > 65536)
    failWin32("Worker attribute bound", GetLastError());
  v->buffer.resize(size);
  if (!InitializeProcThreadAttributeList(list.get(), 4, 0, &size)) failWin32("Initialize worker attributes", GetLastError());
  v->initialized = true;
  v->job = job;
  v->handles[0] = input;
  v->handles[1] = output;
  v->handles[2] = error;
  // The list is deleted with `list` when an addition fails and the failure propagates.
  if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &v->job, sizeof v->job, nullptr,
                                 nullptr))
    failWin32("Atomic updater-only job", GetLastError());
  if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, v->handles, sizeof v->handles,
                                 nullptr, nullptr))
    failWin32("Explicit worker stdio handles", GetLastError());
  if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY, &v->childPolicy,
                                 sizeof v->childPolicy, nullptr, nullptr))
    failWin32("Worker cannot spawn descendants", GetLastError());
  if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &v->mitigation,
                                 sizeof v->mitigation, nullptr, nullptr))
    failWin32("Managed worker creation policy", GetLastError());
  return list;
}

bool drainOutput(HANDLE pipe, std::vector<std::uint8_t>& buffer) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return true;
    failWin32("Inspect private worker output", error);
  }
  if (available > kOutputBound || buffer.size() + available > kOutputBound)
    failWin32("Worker output exceeds bound", GetLastError());
  if (available == 0) return false;
  const std::size_t at = buffer.size();
  buffer.resize(at + available);
  DWORD read = 0;
  if (!ReadFile(pipe, buffer.data() + at, available, &read, nullptr) || read < 1 || read > available)
    failWin32("Read private worker output", GetLastError());
  buffer.resize(at + read);
  return false;
}

UpdateResult collectUpdater(HANDLE process, HANDLE output, HANDLE error, HANDLE cancel, std::uint64_t deadline) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> err;
  bool outEnded = false;
  bool errEnded = false;
  for (;;) {
    gate(cancel, deadline);
    if (!outEnded) outEnded = drainOutput(output, out);
    if (!errEnded) errEnded = drainOutput(error, err);
    const DWORD state = WaitForSingleObject(process, 0);
    if (state == WAIT_FAILED) failWin32("Observe worker process", GetLastError());
    const bool exited = state == WAIT_OBJECT_0;
    // An exited helper writes nothing more: a stream it left unread ends as soon as it is
    // drained, so look once more now rather than a slice later.
    if (exited && !outEnded) outEnded = drainOutput(output, out);
    if (exited && !errEnded) errEnded = drainOutput(error, err);
    if (exited && outEnded && errEnded) {
      DWORD code = 0;
      if (!GetExitCodeProcess(process, &code)) failWin32("Read machine updater exit code", GetLastError());
      auto diagnostic = parseUpdaterDiagnostic(err);
      if (code != 0) throw MachineUpdaterFailure(static_cast<std::int32_t>(code), std::move(diagnostic));
      if (diagnostic) throw std::runtime_error("Machine updater reported both success and failure");
      return parseUpdateResult(out);
    }
    // Unsigned, so a deadline already passed gives a full slice (the gate then ends the run).
    const std::uint64_t left = deadline - GetTickCount64();
    const DWORD slice = static_cast<DWORD>(std::min<std::uint64_t>(kSlice, left));
    if (!exited) {
      const HANDLE waited[2] = {process, cancel};
      const DWORD woke = WaitForMultipleObjects(cancel != nullptr ? 2 : 1, waited, FALSE, slice);
      if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_FAILED) failWin32("Worker wait cancelled or failed", GetLastError());
    } else if (cancel != nullptr) {
      if (WaitForSingleObject(cancel, slice) != WAIT_TIMEOUT) failWin32("Machine update cancelled", GetLastError());
    } else {
      Sleep(slice);
    }
  }
}

}  // namespace Detail

Detail::UpdateResult runUpdater(const std::wstring& payloadFolder, const std::wstring& programFiles,
                                UpdateOperation operation, HANDLE parent) {
  using Detail::gate;
  using QuenfoldLauncher::Handle;
  using QuenfoldLauncher::LocalMemory;
  QuenfoldMachineWriter::requireCurrent();
  Handle cancel;
  if (parent != nullptr) {
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), parent, GetCurrentProcess(), &duplicate, SYNCHRONIZE, FALSE, 0))
      failWin32("Retain update cancellation", GetLastError());
    cancel.reset(duplicate);
  }
  const std::uint64_t deadline = GetTickCount64() + Detail::operationRule(operation).deadlineMs;
  gate(cancel.get(), deadline);

  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) failWin32("Worker parent identity", GetLastError());
  Handle workerToken{raw};
  const Detail::TokenIdentity worker = Detail::tokenUser(workerToken.get());
  const std::wstring profile = Detail::systemProfile(workerToken.get());
  std::vector<wchar_t> windowsBuffer(Detail::kWindowsBuffer);
  const UINT windowsLength = GetSystemWindowsDirectoryW(windowsBuffer.data(), Detail::kWindowsBuffer);
  if (windowsLength == 0 || windowsLength >= Detail::kWindowsBuffer) failWin32("System Windows directory", GetLastError());
  const std::wstring windowsFolder(windowsBuffer.data(), windowsLength);
  std::vector<wchar_t> environment = Detail::updaterEnvironment(windowsFolder, profile, programFiles);
  std::wstring commandLine = Detail::updaterCommandLine(payloadFolder, operation);

  const std::wstring sddl =
      std::wstring(L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;") + QuenfoldSetupStorage::kBrokerServiceSid + L")";
  PSECURITY_DESCRIPTOR converted = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &converted, nullptr))
    failWin32("Private worker security", GetLastError());
  LocalMemory descriptor{converted};
  SECURITY_ATTRIBUTES privateObject{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  SECURITY_ATTRIBUTES privateInheritable{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), TRUE};

  Handle job{CreateJobObjectW(&privateObject, nullptr)};
  if (!job.valid()) failWin32("Updater-only job", GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    failWin32("Updater-only lifetime", GetLastError());

  Detail::PipePair output = Detail::privatePipe(privateInheritable);
  Detail::PipePair error = Detail::privatePipe(privateInheritable);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                           nullptr)};
  if (!input.valid()) failWin32("Empty worker stdin", GetLastError());
  const Detail::AttributeList attributes =
      Detail::attributeList(job.get(), input.get(), output.write.get(), error.write.get());

  QuenfoldMachineWriter::requireCurrent();
  gate(cancel.get(), deadline);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.write.get();
  startup.StartupInfo.hStdError = error.write.get();
  startup.lpAttributeList = attributes.get();
  const std::wstring image = payloadFolder + L"\\" + Detail::kHelperImage;
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(image.c_str(), commandLine.data(), &privateObject, &privateObject, TRUE, Detail::kCreationFlags,
                      environment.data(), payloadFolder.c_str(), &startup.StartupInfo, &created))
    failWin32("Create admitted SYSTEM updater", GetLastError());
  const Detail::JobGuard guard(std::move(job), created.hProcess, created.hThread);

  if (!SetHandleInformation(guard.process(), HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(guard.thread(), HANDLE_FLAG_INHERIT, 0))
    failWin32("Private updater creator handles", GetLastError());
  BOOL inJob = FALSE;
  DWORD session = 0;
  if (!IsProcessInJob(guard.process(), guard.job(), &inJob) || !inJob ||
      !ProcessIdToSessionId(created.dwProcessId, &session) || session != 0)
    failWin32("Updater job and session binding", GetLastError());
  if (!OpenProcessToken(guard.process(), TOKEN_QUERY, &raw)) failWin32("Updater primary token", GetLastError());
  Handle helperToken{raw};
  if (!(Detail::tokenUser(helperToken.get()) == worker))
    failWin32("Updater inherits only admitted SYSTEM identity", GetLastError());

  PROCESS_MITIGATION_DYNAMIC_CODE_POLICY dynamicCode{};
  PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extensionPoints{};
  PROCESS_MITIGATION_CONTROL_FLOW_GUARD_POLICY controlFlow{};
  PROCESS_MITIGATION_IMAGE_LOAD_POLICY imageLoad{};
  const bool mitigated =
      GetProcessMitigationPolicy(guard.process(), ProcessDynamicCodePolicy, &dynamicCode, sizeof dynamicCode) &&
      GetProcessMitigationPolicy(guard.process(), ProcessExtensionPointDisablePolicy, &extensionPoints,
                                 sizeof extensionPoints) &&
      GetProcessMitigationPolicy(guard.process(), ProcessControlFlowGuardPolicy, &controlFlow, sizeof controlFlow) &&
      GetProcessMitigationPolicy(guard.process(), ProcessImageLoadPolicy, &imageLoad, sizeof imageLoad) &&
      !dynamicCode.ProhibitDynamicCode && extensionPoints.DisableExtensionPoints &&
      controlFlow.EnableControlFlowGuard && imageLoad.NoRemoteImages && imageLoad.NoLowMandatoryLabelImages &&
      imageLoad.PreferSystem32Images;
  if (!mitigated) failWin32("Effective managed worker mitigation policy", GetLastError());

  // Only the helper holds the write ends now: its end is the end of both streams.
  output.write.reset();
  error.write.reset();
  QuenfoldMachineWriter::requireCurrent();
  gate(cancel.get(), deadline);
  if (ResumeThread(guard.thread()) != 1) failWin32("Resume admitted updater", GetLastError());
  Detail::UpdateResult result =
      Detail::collectUpdater(guard.process(), output.read.get(), error.read.get(), cancel.get(), deadline);
  gate(cancel.get(), deadline);
  return result;
}

bool brokerPrincipal(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  for (const wchar_t* text : {L"S-1-5-18", QuenfoldSetupStorage::kBrokerServiceSid}) {
    PSID converted = nullptr;
    if (!ConvertStringSidToSidW(text, &converted)) continue;
    QuenfoldLauncher::LocalMemory owned{converted};
    if (EqualSid(sid, converted)) return true;
  }
  return false;
}

bool brokerPrivateDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (descriptor == nullptr || !IsValidSecurityDescriptor(descriptor) ||
      !GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0)
    return false;
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) || owner == nullptr || !brokerPrincipal(owner))
    return false;
  BOOL present = FALSE;
  BOOL daclDefaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted) || !present || dacl == nullptr ||
      !IsValidAcl(dacl))
    return false;
  GENERIC_MAPPING jobMapping{0x00020004, 0x0002000B, 0x00120000, 0x001F003F};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) return false;
    if (header->AceSize < 16) return false;
    // The SID follows the header and the mask; its second byte counts its sub-authorities.
    auto* sid = static_cast<std::uint8_t*>(raw) + 8;
    if (header->AceSize - 8u < 8u + 4u * sid[1] || !IsValidSid(sid)) return false;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (!brokerPrincipal(sid) || (header->AceFlags & (INHERIT_ONLY_ACE | INHERITED_ACE)) != 0) return false;
    ACCESS_MASK mask = static_cast<const ACCESS_ALLOWED_ACE*>(raw)->Mask;
    MapGenericMask(&mask, &jobMapping);
    if ((mask & ~0x001F003Fu) != 0) return false;
  }
  return true;
}

}  // namespace QuenfoldBroker::Windows
