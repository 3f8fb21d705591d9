// The parent side of the maintenance worker: the elevated staging copy copies its own signed
// image into a fresh sealed folder under Program Files, creates a one-run LocalSystem service
// that runs that copy, seals and re-reads the service's SCM entry, starts it, proves that the
// process on the other end of the pipe is that service running that copy, and exchanges the
// frames with it. The service profile checked here is also the one the worker checks on itself.
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <winsvc.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <exception>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenanceworker.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance::Detail {

void elevated() {
  HANDLE raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    QuenfoldLauncher::Handle impersonation{raw};
    fail("Maintenance impersonation refused", ERROR_ACCESS_DENIED);
  }
  if (const DWORD error = GetLastError(); error != ERROR_NO_TOKEN) fail("Maintenance thread token", error);
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) fail("Maintenance process token", GetLastError());
  QuenfoldLauncher::Handle token{raw};
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned) ||
      returned != sizeof elevation)
    fail("Maintenance elevation", GetLastError());
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) fail("Maintenance interactive session", GetLastError());
  if (elevation.TokenIsElevated == 0 || session == 0) fail("Elevated interactive maintenance caller required", ERROR_ACCESS_DENIED);
}

}  // namespace QuenfoldSetupMaintenance::Detail

namespace QuenfoldSetupMaintenanceWorker {
namespace {
using QuenfoldLauncher::Handle;
using QuenfoldLauncher::ServiceHandle;
using QuenfoldSetupMaintenance::Mode;
using QuenfoldSetupMaintenance::Detail::fail;
using QuenfoldSetupMaintenance::Detail::require;
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Role = QuenfoldMachineStorage::ObjectRole;

constexpr DWORD kScmBufferLimit = 65536;
constexpr DWORD kImagePathLimit = 32768;

template <class T>
T field(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The service is deleted when the run ends, whichever way it ends. The worker normally marked
// it for deletion already, so the answer is not looked at.
struct ServiceRemoval {
  SC_HANDLE service;
  ~ServiceRemoval() { DeleteService(service); }
};

// Program Files and each folder above it up to the volume root, pinned and proven to be
// administered: nobody can move a worker folder's ancestors while the run holds them.
void pinAncestors(const std::wstring& programFiles, std::vector<Handle>& pinned) {
  for (std::wstring path = programFiles;;) {
    const DWORD share = path == programFiles ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
    Handle directory = Detail::open(path, true, GENERIC_READ, share);
    Detail::authority(directory.get(), Role::Administered);
    pinned.push_back(std::move(directory));
    const std::wstring parent = QuenfoldLauncher::parentPath(path);
    if (parent.empty() || parent == path) break;
    path = parent;
  }
}

void sealService(SC_HANDLE service) {
  const QuenfoldSetupStorage::Descriptor sealed(kWorkerServiceSddl);
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  BOOL daclDefaulted = FALSE;
  require(GetSecurityDescriptorOwner(sealed.get(), &owner, &ownerDefaulted) != FALSE && owner != nullptr &&
              GetSecurityDescriptorDacl(sealed.get(), &present, &dacl, &daclDefaulted) != FALSE && present != FALSE &&
              dacl != nullptr,
          "Maintenance worker SCM descriptor");
  const DWORD result = SetSecurityInfo(service, SE_SERVICE,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       owner, nullptr, dacl, nullptr);
  if (result != ERROR_SUCCESS) fail("Seal transient maintenance worker SCM", result);
}

QuenfoldSetupMaintenance::Result runParent(Mode mode, Pins pins, HANDLE cancel, const wchar_t*& stage) {
  Detail::elevated();
  Detail::live(cancel);
  require(mode == Mode::Install, "Fixed elevated maintenance operation");

  const std::wstring ownPath = Detail::imagePath();
  const Handle ownImage = QuenfoldLauncher::verifyPublisher(ownPath, pins);
  Detail::role(ownPath, L"Quenfold.Setup");
  const std::string ownHash = Detail::hash(ownImage.get());

  Invocation invocation;
  invocation.parentPid = GetCurrentProcessId();
  invocation.mode = mode;

  stage = L"maintenance-parent-staging";
  if (BCryptGenRandom(nullptr, invocation.nonce.data(), static_cast<ULONG>(invocation.nonce.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    fail("Maintenance cryptographic nonce", GetLastError());
  const std::wstring programFiles = Detail::programFiles();
  const std::wstring root = QuenfoldLauncher::joinPath(programFiles, kWorkersFolder);
  const std::wstring folder = QuenfoldLauncher::joinPath(root, Detail::guid());
  const std::wstring copyPath = QuenfoldLauncher::joinPath(folder, kWorkerImageName);

  std::vector<Handle> ancestors;
  pinAncestors(programFiles, ancestors);
  QuenfoldSetupStorage::RestorePrivilege privilege;
  QuenfoldSetupStorage::createStagingDirectory(root, false);
  const Handle rootHandle = Detail::open(root, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  Detail::authority(rootHandle.get(), Role::Administered);
  QuenfoldSetupStorage::createStagingDirectory(folder, true);
  {
    const Handle copy = QuenfoldSetupStorage::createStagingFile(copyPath);
    Detail::copy(ownImage.get(), copy.get());
  }
  QuenfoldSetupStorage::sealObject(copyPath, false);
  QuenfoldSetupStorage::sealObject(folder, true);
  const Handle copyImage = QuenfoldLauncher::verifyPublisher(copyPath, pins);
  Detail::authority(copyImage.get(), Role::SealedFile);
  require(Detail::hash(copyImage.get()) == ownHash, "Exact signed maintenance worker copy");
  // Shared for delete only so that nothing can move the folder while the worker runs from it.
  const Handle folderHandle = Detail::open(folder, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  Detail::authority(folderHandle.get(), Role::SealedDirectory);

  const Handle pipe = createServerPipe(invocation);
  const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  if (!manager) fail("Create fixed maintenance worker service", GetLastError());

  stage = L"maintenance-parent-scm-create";
  const std::wstring name = serviceName(invocation);
  const std::wstring command = commandLine(copyPath, invocation);
  const ServiceHandle service{CreateServiceW(manager.get(), name.c_str(), kWorkerDisplayName, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             command.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", nullptr)};
  if (!service) fail("Exclusive new maintenance service; existing object is never adopted", GetLastError());
  const ServiceRemoval removal{service.get()};
  sealService(service.get());
  workerService(service.get(), copyPath, invocation);
  privilege.restore();
  Detail::live(cancel);

  stage = L"maintenance-parent-scm-start";
  if (!StartServiceW(service.get(), 0, nullptr)) fail("Start exact signed maintenance worker", GetLastError());

  stage = L"maintenance-parent-pipe-connect";
  {
    Io io(pipe.get());
    const BOOL started = ConnectNamedPipe(pipe.get(), &io.overlapped);
    io.finish(started, cancel, kConnectLimit, true, nullptr);
  }
  ULONG clientPid = 0;
  if (!GetNamedPipeClientProcessId(pipe.get(), &clientPid) || clientPid == 0)
    fail("Maintenance worker pipe PID", GetLastError());

  stage = L"maintenance-parent-scm-profile";
  workerService(service.get(), copyPath, invocation);

  stage = L"maintenance-parent-scm-running";
  awaitWorkerRunning(service.get(), clientPid, cancel);

  stage = L"maintenance-parent-worker-image";
  const Handle worker{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, clientPid)};
  if (!worker.valid()) fail("Retain actual maintenance worker", GetLastError());
  std::vector<wchar_t> image(kImagePathLimit);
  DWORD length = kImagePathLimit;
  if (!QueryFullProcessImageNameW(worker.get(), 0, image.data(), &length) || length == 0 || length >= kImagePathLimit - 1)
    fail("Inspect actual worker image", GetLastError());
  require(QuenfoldSetupStorage::equalPath(std::wstring_view(image.data(), length), copyPath),
          "Worker executes the retained protected image");

  stage = L"maintenance-parent-handshake";
  acknowledgeHello(pipe.get(), invocation, worker.get());

  stage = L"maintenance-parent-result";
  return awaitResult(pipe.get(), invocation, worker.get(), cancel);
}

}  // namespace

void acknowledgeHello(HANDLE pipe, const Invocation& invocation, HANDLE worker) {
  const auto [error, outcome] = receive(pipe, invocation, FrameOperation::Hello, worker, kHelloLimit, nullptr);
  send(pipe, invocation, FrameOperation::Acknowledge, 0, 0, worker);
  if (error != 0) fail("Authenticated maintenance worker startup failed", error);
}

QuenfoldSetupMaintenance::Result awaitResult(HANDLE pipe, const Invocation& invocation, HANDLE worker, HANDLE cancel) {
  const auto [error, outcome] = receive(pipe, invocation, FrameOperation::Result, worker, kResultLimit, cancel);
  if (error != 0) fail("Authenticated machine maintenance failed", error);
  if (WaitForSingleObject(worker, kWorkerExitLimit) != WAIT_OBJECT_0)
    fail("Maintenance worker did not close", ERROR_TIMEOUT);
  return QuenfoldSetupMaintenance::Result{(outcome & 1) != 0, (outcome & 2) != 0};
}

std::wstring commandLine(const std::wstring& workerImage, const Invocation& invocation) {
  return L"\"" + workerImage + L"\" " + kWorkerSwitch + L" " + std::to_wstring(invocation.parentPid) + L" " +
         nonceHex(invocation) + L" " + std::to_wstring(static_cast<std::uint32_t>(invocation.mode));
}

std::wstring configString(std::span<const std::uint8_t> config, const wchar_t* text) {
  const auto base = reinterpret_cast<std::uintptr_t>(config.data());
  const auto at = reinterpret_cast<std::uintptr_t>(text);
  require(text != nullptr && at >= base + sizeof(QUERY_SERVICE_CONFIGW) && at < base + config.size() &&
              (at - base) % alignof(WCHAR) == 0,
          "Bounded maintenance worker SCM string");
  const std::size_t units = (base + config.size() - at) / sizeof(WCHAR);
  std::size_t length = 0;
  while (length < units && text[length] != L'\0') ++length;
  require(length < units, "Terminated maintenance worker SCM string");
  return std::wstring(text, length);
}

void workerService(SC_HANDLE service, const std::wstring& workerImage, const Invocation& invocation) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  if (QueryServiceObjectSecurity(service, parts, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      needed < 1 || needed > kScmBufferLimit)
    fail("Maintenance worker SCM descriptor size", GetLastError());
  std::vector<std::uint8_t> descriptor(needed);
  if (!QueryServiceObjectSecurity(service, parts, descriptor.data(), needed, &needed))
    fail("Read maintenance worker descriptor", GetLastError());
  require(QuenfoldSetupBroker::protectedDescriptor(descriptor.data()), "Protected maintenance worker service");

  if (QueryServiceConfigW(service, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      needed < sizeof(QUERY_SERVICE_CONFIGW) || needed > kScmBufferLimit)
    fail("Worker SCM configuration size", GetLastError());
  std::vector<std::uint8_t> buffer(needed, 0);
  if (!QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()), needed, &needed))
    fail("Read worker SCM configuration", GetLastError());
  const std::span<const std::uint8_t> config(buffer);
  const auto command = configString(config, field<LPWSTR>(config, offsetof(QUERY_SERVICE_CONFIGW, lpBinaryPathName)));
  const auto account = configString(config, field<LPWSTR>(config, offsetof(QUERY_SERVICE_CONFIGW, lpServiceStartName)));
  // Absent or empty: no load order group and no dependency at all.
  auto empty = [&](std::size_t offset) {
    const auto text = field<LPWSTR>(config, offset);
    return text == nullptr || configString(config, text).empty();
  };
  require(field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwServiceType)) == SERVICE_WIN32_OWN_PROCESS &&
              field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwStartType)) == SERVICE_DEMAND_START &&
              field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwErrorControl)) == SERVICE_ERROR_NORMAL &&
              command == commandLine(workerImage, invocation) &&
              QuenfoldSetupBroker::equalIgnoringCase(account, L"LocalSystem") &&
              empty(offsetof(QUERY_SERVICE_CONFIGW, lpDependencies)) &&
              empty(offsetof(QUERY_SERVICE_CONFIGW, lpLoadOrderGroup)),
          "Fixed maintenance worker command/account");
}

void workerRunning(const SERVICE_STATUS_PROCESS& status, DWORD processId) {
  require(status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId == processId, "Running maintenance worker SCM PID");
}

void awaitWorkerRunning(SC_HANDLE service, DWORD processId, HANDLE cancel) {
  const ULONGLONG deadline = GetTickCount64() + kStartLimit;
  // The own process never signals while it runs: a poll without a cancel handle is a pause.
  HANDLE pause = cancel != nullptr ? cancel : GetCurrentProcess();
  for (;;) {
    const SERVICE_STATUS_PROCESS status = Detail::status(service);
    require(processId != 0 && status.dwServiceType == SERVICE_WIN32_OWN_PROCESS, "Own-process maintenance worker status");
    if (status.dwCurrentState != SERVICE_START_PENDING) return workerRunning(status, processId);
    if (GetTickCount64() >= deadline) fail("Maintenance worker startup expired", ERROR_TIMEOUT);
    if (WaitForSingleObject(pause, 25) != WAIT_TIMEOUT) fail("Maintenance worker startup cancelled", ERROR_CANCELLED);
  }
}

QuenfoldSetupMaintenance::Result run(Mode mode, Pins pins, HANDLE cancel) {
  const wchar_t* stage = L"maintenance-parent-identity";
  try {
    return runParent(mode, pins, cancel, stage);
  } catch (...) {
    diagnostic(stage, failureCode(std::current_exception()));
    throw;
  }
}

}  // namespace QuenfoldSetupMaintenanceWorker
