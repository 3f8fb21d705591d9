#include "launcher/NativeHost/brokerstart.h"

#include <windows.h>
#include <aclapi.h>
#include <objbase.h>
#include <shlobj.h>
#include <knownfolders.h>
#include <winsvc.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "launcher/NativeHost/setupbroker.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldBrokerStart {
namespace {
using QuenfoldLauncher::Handle;
using QuenfoldLauncher::ServiceHandle;
using QuenfoldMachineStorage::ObjectRole;
using QuenfoldSetupBroker::equalIgnoringCase;

constexpr char kRequestMagic[8] = {'Q', 'F', 'B', 'S', 'T', 'A', 'R', 'T'};
constexpr char kResolutionMagic[8] = {'Q', 'F', 'B', 'L', 'R', 'E', 'S', '1'};
constexpr char kAcknowledgementMagic[8] = {'Q', 'F', 'B', 'L', 'A', 'C', 'K', '1'};
constexpr std::uint16_t kVersion = 1;

constexpr std::uint64_t kExchangeLimit = 180000;  // the whole exchange, acknowledgement included
constexpr std::uint64_t kConnectLimit = 10000;
constexpr DWORD kBusyRetry = 25;
constexpr DWORD kLongestPath = 32768;

constexpr DWORD kRequestCancelled = ERROR_OPERATION_ABORTED;  // 995
constexpr DWORD kPeerExited = ERROR_BROKEN_PIPE;              // 109
constexpr DWORD kTimeout = ERROR_TIMEOUT;                     // 1460
constexpr DWORD kInvalidData = ERROR_INVALID_DATA;            // 13

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::uint64_t loadLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i) value = (value << 8) | bytes[offset + i - 1];
  return value;
}

void requireRuntime(bool condition, const char* check) {
  if (!condition) throw std::runtime_error(check);
}

// --- Broker identity -----------------------------------------------------------------------

// Drive letter, colon, separator; no empty, "." or ".." element, no forward slash and no
// trailing separator: the path equals its own lexically normal form.
bool canonicalLocalPath(const std::wstring& path) {
  if (path.size() < 4 || path.size() > 31999) return false;
  const wchar_t drive = path[0];
  if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z')) || path[1] != L':' || path[2] != L'\\')
    return false;
  if (path.find(L'/') != std::wstring::npos || path.find(L'\0') != std::wstring::npos) return false;
  std::size_t start = 3;
  for (;;) {
    const std::size_t end = path.find(L'\\', start);
    const std::wstring_view element(path.data() + start, (end == std::wstring::npos ? path.size() : end) - start);
    if (element.empty() || element == L"." || element == L"..") return false;
    if (end == std::wstring::npos) return true;
    start = end + 1;
  }
}

// The ancestry of a canonical path: "X:\", then one element more at a time, ending with it.
std::vector<std::wstring> ancestry(const std::wstring& path) {
  std::vector<std::wstring> out{path.substr(0, 3)};
  for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
    out.push_back(path.substr(0, at));
  out.push_back(path);
  return out;
}

bool authorityAccepted(HANDLE object, ObjectRole role) {
  if (GetFileType(object) != FILE_TYPE_DISK) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &descriptor);
  const QuenfoldLauncher::LocalMemory owned{descriptor};
  return read == ERROR_SUCCESS && owned.valid() &&
         QuenfoldMachineStorage::inspectDescriptor(owned.get(), role) == QuenfoldMachineStorage::Accepted;
}

bool stillRunning(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// A string of an SCM configuration buffer: inside it, aligned, terminated inside it.
std::wstring scmString(const void* buffer, std::size_t size, const wchar_t* text) {
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
  const auto end = begin + size;
  const auto at = reinterpret_cast<std::uintptr_t>(text);
  requireRuntime(text != nullptr && at >= begin && at < end && at % 2 == 0, "Invalid SCM string extent.");
  const std::size_t room = (end - at) / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < room && text[length] != L'\0') ++length;
  requireRuntime(length < room, "Unterminated SCM string.");
  return std::wstring(text, length);
}

DWORD serverProcessId(HANDLE pipe, bool& read) {
  ULONG id = 0;
  read = GetNamedPipeServerProcessId(pipe, &id) != FALSE;
  return id;
}

DWORD serverSessionId(HANDLE pipe, bool& read) {
  ULONG session = 0;
  read = GetNamedPipeServerSessionId(pipe, &session) != FALSE;
  return session;
}

// --- Exchange ------------------------------------------------------------------------------

void liveness(const LeaseState& state) {
  if (state.cancel.valid() && WaitForSingleObject(state.cancel.get(), 0) != WAIT_TIMEOUT)
    fail("Broker request cancelled", kRequestCancelled);
  if (!state.process.valid() || !stillRunning(state.process.get())) fail("Broker peer exited", kPeerExited);
  if (GetTickCount64() >= state.deadline) fail("Broker request deadline", kTimeout);
}

// Moves all of `bytes` in one direction, in as many pieces as the pipe takes.
void transfer(LeaseState& state, std::span<std::uint8_t> bytes, bool write) {
  std::size_t moved = 0;
  while (moved < bytes.size()) {
    liveness(state);
    Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!event.valid()) {
      const DWORD error = GetLastError();
      fail("Broker request event", error);
    }
    const DWORD missing = static_cast<DWORD>(bytes.size() - moved);
    DWORD count = 0;
    {
      Io io(state.pipe.get(), std::move(event));
      const BOOL done = write ? WriteFile(io.file, bytes.data() + moved, missing, nullptr, &io.overlapped)
                              : ReadFile(io.file, bytes.data() + moved, missing, nullptr, &io.overlapped);
      if (!done) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) fail("Broker request I/O", error);
        io.pending = true;
        liveness(state);
        HANDLE waits[3] = {io.event.get(), nullptr, nullptr};
        DWORD waitCount = 1;
        if (state.cancel.valid()) waits[waitCount++] = state.cancel.get();
        waits[waitCount++] = state.process.get();
        const std::uint64_t now = GetTickCount64();
        const std::uint64_t left = state.deadline > now ? state.deadline - now : 0;
        const DWORD result =
            WaitForMultipleObjects(waitCount, waits, FALSE, static_cast<DWORD>(std::min(left, kExchangeLimit)));
        if (result == WAIT_FAILED) {
          const DWORD error = GetLastError();
          fail("Wait for broker response", error);
        }
        if (result == WAIT_TIMEOUT) fail("Broker response deadline", kTimeout);
        if (result != WAIT_OBJECT_0) fail("Broker request cancelled or peer exited", kRequestCancelled);
      }
      if (!GetOverlappedResult(io.file, &io.overlapped, &count, FALSE)) {
        const DWORD error = GetLastError();
        fail("Complete broker I/O", error);
      }
      io.pending = false;
    }
    liveness(state);
    if (count < 1 || count > missing) fail("Broker response ended before complete frame", kPeerExited);
    moved += count;
  }
}

}  // namespace

// --- Records -------------------------------------------------------------------------------

bool validRequest(const StartRequest& request) {
  if (allZero(request.requestId)) return false;
  if (request.kind == kResolveKind) return request.value == 0 && allZero(request.digest);
  if (request.kind == 1 || request.kind == 2 || request.kind == 4) return !allZero(request.digest) && request.value >= 1;
  return false;
}

bool validResolution(const Resolution& resolution) {
  if (allZero(resolution.requestId)) return false;
  if (resolution.status == kReady)
    return resolution.versionId.size() == 32 &&
           std::all_of(resolution.versionId.begin(), resolution.versionId.end(), isLowerHex) &&
           resolution.releaseSequence >= 1 && !allZero(resolution.manifestDigest);
  if (resolution.status == 2 || resolution.status == 3 || resolution.status == 4)
    return resolution.versionId.empty() && resolution.releaseSequence == 0 && allZero(resolution.manifestDigest);
  return false;
}

void storeLittleEndian(std::span<std::uint8_t> buffer, std::size_t offset, std::size_t width, std::uint64_t value) {
  if (width > 8 || offset > buffer.size() || width > buffer.size() - offset)
    throw std::out_of_range("Little-endian field outside its buffer");
  for (std::size_t i = 0; i < width; ++i) buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::optional<RequestBytes> encodeRequest(const StartRequest& request) {
  if (!validRequest(request)) return std::nullopt;
  RequestBytes out{};
  std::memcpy(out.data(), kRequestMagic, 8);
  storeLittleEndian(out, 8, 2, kVersion);
  storeLittleEndian(out, 10, 2, request.kind);
  std::copy(request.requestId.begin(), request.requestId.end(), out.begin() + 16);
  storeLittleEndian(out, 32, 8, static_cast<std::uint64_t>(request.value));
  std::copy(request.digest.begin(), request.digest.end(), out.begin() + 40);
  return out;
}

std::optional<ResolutionBytes> encodeResolution(const Resolution& resolution, bool acknowledgement) {
  if (!validResolution(resolution)) return std::nullopt;
  if (acknowledgement && resolution.status != kReady) return std::nullopt;
  ResolutionBytes out{};
  std::memcpy(out.data(), acknowledgement ? kAcknowledgementMagic : kResolutionMagic, 8);
  storeLittleEndian(out, 8, 2, kVersion);
  storeLittleEndian(out, 10, 2, resolution.status);
  std::copy(resolution.requestId.begin(), resolution.requestId.end(), out.begin() + 16);
  std::copy(resolution.versionId.begin(), resolution.versionId.end(), out.begin() + 32);
  storeLittleEndian(out, 64, 8, static_cast<std::uint64_t>(resolution.releaseSequence));
  std::copy(resolution.manifestDigest.begin(), resolution.manifestDigest.end(), out.begin() + 72);
  return out;
}

std::optional<Resolution> decodeResolution(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kResolutionSize) return std::nullopt;
  if (std::memcmp(bytes.data(), kResolutionMagic, 8) != 0) return std::nullopt;
  if (loadLittleEndian(bytes, 8, 2) != kVersion || loadLittleEndian(bytes, 12, 4) != 0) return std::nullopt;
  Resolution out;
  out.status = static_cast<std::uint16_t>(loadLittleEndian(bytes, 10, 2));
  std::copy(bytes.begin() + 16, bytes.begin() + 32, out.requestId.begin());
  const auto version = bytes.subspan(32, 32);
  if (out.status == kReady) {
    out.versionId.assign(version.begin(), version.end());
  } else if (!std::all_of(version.begin(), version.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  out.releaseSequence = static_cast<std::int64_t>(loadLittleEndian(bytes, 64, 8));
  std::copy(bytes.begin() + 72, bytes.end(), out.manifestDigest.begin());
  if (!validResolution(out)) return std::nullopt;
  return out;
}

void fail(const char* message, DWORD code) {
  throw std::system_error(static_cast<int>(code != 0 ? code : ERROR_ACCESS_DENIED), std::system_category(), message);
}

// --- Authentication ------------------------------------------------------------------------

std::wstring brokerRoot() {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw);
  const QuenfoldLauncher::TaskMemory folder{raw};
  requireRuntime(result >= 0 && folder.valid() && folder.get()[0] != L'\0', "Cannot resolve fixed broker root.");
  const std::wstring root = QuenfoldLauncher::joinPath(folder.get(), L"Quenfold");
  requireRuntime(canonicalLocalPath(root), "Broker root must be a canonical local machine directory.");
  return root;
}

AdmittedBroker::AdmittedBroker(DWORD serverProcessId)
    : root(brokerRoot()), image(root + L"\\broker\\" + kImageName) {
  manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.valid())
    service.reset(OpenServiceW(manager.get(), kServiceName, READ_CONTROL | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  requireRuntime(manager.valid() && service.valid(), "Cannot inspect fixed broker SCM identity.");
  requireBrokerService(*this, serverProcessId);
  requireAncestry(*this);
}

void requireBrokerService(const AdmittedBroker& broker, DWORD expectedProcessId) {
  const SC_HANDLE service = broker.service.get();

  DWORD needed = 0;
  const BOOL probed = QueryServiceObjectSecurity(service, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                 nullptr, 0, &needed);
  requireRuntime(!probed && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= 1 && needed <= 65536,
                 "Broker SCM descriptor size.");
  std::vector<std::uint8_t> descriptor(needed, 0);
  requireRuntime(QueryServiceObjectSecurity(service, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            descriptor.data(), needed, &needed) != FALSE &&
                     QuenfoldSetupBroker::protectedDescriptor(descriptor.data()),
                 "Broker SCM configuration authority is not protected.");

  needed = 0;
  const BOOL configProbed = QueryServiceConfigW(service, nullptr, 0, &needed);
  requireRuntime(!configProbed && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= 64 && needed <= 8192,
                 "Broker SCM config size.");
  // Zeroed, and sized in whole configuration records so the record at its start is aligned.
  const std::size_t configSize = needed;
  std::vector<QUERY_SERVICE_CONFIGW> storage((configSize + sizeof(QUERY_SERVICE_CONFIGW) - 1) /
                                             sizeof(QUERY_SERVICE_CONFIGW));
  std::memset(static_cast<void*>(storage.data()), 0, storage.size() * sizeof(QUERY_SERVICE_CONFIGW));
  QUERY_SERVICE_CONFIGW* record = storage.data();
  requireRuntime(QueryServiceConfigW(service, record, needed, &needed) != FALSE, "Broker SCM configuration.");

  SERVICE_SID_INFO sidInfo{};
  needed = 0;
  requireRuntime(QueryServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, reinterpret_cast<LPBYTE>(&sidInfo),
                                      sizeof sidInfo, &needed) != FALSE &&
                     needed <= sizeof sidInfo,
                 "Broker SCM SID configuration.");

  SERVICE_STATUS_PROCESS status{};
  needed = 0;
  requireRuntime(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                      &needed) != FALSE &&
                     needed <= sizeof status,
                 "Broker SCM process status.");
  requireRuntime(status.dwServiceType == SERVICE_WIN32_OWN_PROCESS, "Broker running service type must be own-process.");

  requireRuntime(QuenfoldSetupBroker::requirePrivileges(service),
                 "Broker SCM privilege allowlist differs from the fixed policy.");

  const std::wstring commandLine = scmString(record, configSize, record->lpBinaryPathName);
  const std::wstring startName = scmString(record, configSize, record->lpServiceStartName);

  const bool fixed =
      record->dwServiceType == SERVICE_WIN32_OWN_PROCESS && sidInfo.dwServiceSidType == SERVICE_SID_TYPE_UNRESTRICTED &&
      status.dwCurrentState == SERVICE_RUNNING && expectedProcessId != 0 && expectedProcessId == status.dwProcessId &&
      equalIgnoringCase(startName, L"LocalSystem") && !broker.image.empty() && broker.image.size() <= 32765 &&
      commandLine.size() == broker.image.size() + 2 && commandLine.front() == L'"' && commandLine.back() == L'"' &&
      equalIgnoringCase(std::wstring_view(commandLine).substr(1, broker.image.size()), broker.image);
  requireRuntime(fixed, "Connected peer is not the fixed running broker service.");
}

void requireAncestry(AdmittedBroker& broker) {
  const std::vector<std::wstring> entries = ancestry(broker.image);
  for (const std::wstring& entry : entries) {
    const bool isImage = &entry == &entries.back();
    const DWORD access = isImage ? GENERIC_READ | READ_CONTROL | FILE_READ_ATTRIBUTES : READ_CONTROL | FILE_READ_ATTRIBUTES;
    Handle object{CreateFileW(entry.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool physical = object.valid() && GetFileInformationByHandle(object.get(), &info) != FALSE &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                          ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == !isImage &&
                          (!isImage || info.nNumberOfLinks == 1);
    requireRuntime(physical, "Broker ancestry must be physical and single-link.");
    requireFinalPath(object.get(), entry);
    ObjectRole role = ObjectRole::Administered;
    if (isImage) {
      role = ObjectRole::SealedFile;
    } else if (equalIgnoringCase(entry, broker.root) ||
               (entry.size() > broker.root.size() && entry[broker.root.size()] == L'\\' &&
                equalIgnoringCase(std::wstring_view(entry).substr(0, broker.root.size()), broker.root))) {
      role = ObjectRole::SealedDirectory;
    }
    requireRuntime(authorityAccepted(object.get(), role), "Broker ancestry authority refused.");
    broker.pinned.push_back(std::move(object));
    broker.roles.push_back(role);
  }
}

void requireFinalPath(HANDLE object, const std::wstring& expected) {
  std::vector<wchar_t> buffer(kLongestPath, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(object, buffer.data(), kLongestPath, 0);
  requireRuntime(length >= 1 && length <= kLongestPath - 1, "Cannot resolve pinned broker object.");
  requireRuntime(equalIgnoringCase(std::wstring_view(buffer.data(), length), L"\\\\?\\" + expected),
                 "Broker object uses an unexpected alias.");
}

std::wstring processImage(HANDLE process) {
  std::vector<wchar_t> buffer(kLongestPath, L'\0');
  DWORD length = kLongestPath;
  requireRuntime(QueryFullProcessImageNameW(process, 0, buffer.data(), &length) != FALSE && length >= 1 &&
                     length <= kLongestPath - 1,
                 "Cannot resolve broker process image.");
  return std::wstring(buffer.data(), length);
}

VerifiedPeer verifyPeerProcess(HANDLE pipe, std::wstring_view expectedName, Pins pins) {
  bool read = false;
  const DWORD id = GetFileType(pipe) == FILE_TYPE_PIPE ? serverProcessId(pipe, read) : 0;
  requireRuntime(read && id != 0 && id != GetCurrentProcessId(), "Invalid launcher peer.");
  Handle process{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id)};
  requireRuntime(process.valid() && stillRunning(process.get()), "Launcher peer is not running.");
  std::vector<wchar_t> buffer(kLongestPath, L'\0');
  DWORD length = kLongestPath;
  requireRuntime(QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length) != FALSE,
                 "Cannot identify launcher process.");
  const std::wstring image(buffer.data(), std::min<DWORD>(length, kLongestPath));
  const std::size_t separator = image.find_last_of(L'\\');
  const std::wstring_view name =
      separator == std::wstring::npos ? std::wstring_view(image) : std::wstring_view(image).substr(separator + 1);
  requireRuntime(name == expectedName, "Unexpected launcher executable.");
  Handle imageFile = QuenfoldLauncher::verifyPublisher(image, pins, nullptr);
  bool again = false;
  const DWORD now = serverProcessId(pipe, again);
  requireRuntime(again && now == id && stillRunning(process.get()), "Launcher peer changed during verification.");
  return VerifiedPeer{std::move(process), std::move(imageFile), id};
}

AuthenticatedBroker authenticateBroker(HANDLE pipe, Pins pins) {
  static constexpr const char* kSeparate = "Broker channel must originate from a separate service process.";
  requireRuntime(GetFileType(pipe) == FILE_TYPE_PIPE, kSeparate);
  bool idRead = false, sessionRead = false;
  const DWORD id = serverProcessId(pipe, idRead);
  requireRuntime(idRead && id != 0 && id != GetCurrentProcessId(), kSeparate);
  const DWORD session = serverSessionId(pipe, sessionRead);
  requireRuntime(sessionRead && session == 0, kSeparate);

  auto broker = std::make_unique<AdmittedBroker>(id);
  VerifiedPeer peer = verifyPeerProcess(pipe, kImageName, pins);
  requireRuntime(peer.processId == id && equalIgnoringCase(processImage(peer.process.get()), broker->image),
                 "Broker process image differs from protected SCM path.");
  requireFinalPath(peer.imageFile.get(), broker->image);

  BY_HANDLE_FILE_INFORMATION admitted{}, signed_{};
  requireRuntime(GetFileInformationByHandle(broker->pinned.back().get(), &admitted) != FALSE &&
                     GetFileInformationByHandle(peer.imageFile.get(), &signed_) != FALSE &&
                     admitted.dwVolumeSerialNumber == signed_.dwVolumeSerialNumber &&
                     admitted.nFileIndexHigh == signed_.nFileIndexHigh &&
                     admitted.nFileIndexLow == signed_.nFileIndexLow,
                 "Signed broker image is not the admitted file object.");

  DWORD processSession = 0;
  requireRuntime(ProcessIdToSessionId(id, &processSession) != FALSE && processSession == 0,
                 "Broker process is not in session zero.");

  for (std::size_t i = 0; i < broker->pinned.size(); ++i)
    requireRuntime(authorityAccepted(broker->pinned[i].get(), broker->roles[i]),
                   "Broker object authority changed during authentication.");
  requireBrokerService(*broker, id);

  bool idAgain = false, sessionAgain = false;
  const DWORD idNow = serverProcessId(pipe, idAgain);
  const DWORD sessionNow = serverSessionId(pipe, sessionAgain);
  requireRuntime(idAgain && idNow == id && sessionAgain && sessionNow == 0 && stillRunning(peer.process.get()) &&
                     equalIgnoringCase(processImage(peer.process.get()), broker->image),
                 "Broker peer changed during verification.");
  return AuthenticatedBroker{std::move(peer.process), std::move(peer.imageFile), id, std::move(broker)};
}

// --- Lease ---------------------------------------------------------------------------------

ResolutionLease::ResolutionLease(std::unique_ptr<LeaseState> state) noexcept : state_(std::move(state)) {}

ResolutionLease::ResolutionLease(ResolutionLease&& other) noexcept : state_(std::move(other.state_)) {}

ResolutionLease& ResolutionLease::operator=(ResolutionLease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ResolutionLease::~ResolutionLease() { release(); }

const Resolution& ResolutionLease::resolution() const {
  if (!state_) throw std::logic_error("Resolution lease was moved");
  return state_->resolution;
}

HANDLE ResolutionLease::peer() const {
  if (!state_ || !state_->admitted) throw std::logic_error("Resolution has no admitted broker peer");
  return state_->process.get();
}

void ResolutionLease::release() noexcept {
  if (!state_) return;
  state_->resolution = Resolution{};
  if (state_->admitted) {
    state_->broker.reset();
    state_->imageFile.reset();
    state_->process.reset();
  }
  state_->cancel.reset();
  state_->pipe.reset();
  state_.reset();
}

Io::Io(HANDLE file_, Handle event_) noexcept : file(file_), event(std::move(event_)) { overlapped.hEvent = event.get(); }

Io::~Io() {
  if (pending) {
    CancelIoEx(file, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(file, &overlapped, &ignored, TRUE);
  }
}

void requireSameConnection(HANDLE pipe, DWORD processId, DWORD sessionId, HANDLE process) {
  static constexpr const char* kChanged = "Broker connection identity changed";
  // A mismatch that follows no failed call is reported as invalid data, not a stale error.
  if (GetFileType(pipe) != FILE_TYPE_PIPE) fail(kChanged, kInvalidData);
  ULONG id = 0;
  if (!GetNamedPipeServerProcessId(pipe, &id)) {
    const DWORD error = GetLastError();
    fail(kChanged, error);
  }
  if (id != processId) fail(kChanged, kInvalidData);
  ULONG session = 0;
  if (!GetNamedPipeServerSessionId(pipe, &session)) {
    const DWORD error = GetLastError();
    fail(kChanged, error);
  }
  if (session != sessionId) fail(kChanged, kInvalidData);
  if (GetProcessId(process) != processId) {
    const DWORD error = GetLastError();
    fail(kChanged, processId == 0 ? kInvalidData : (error != 0 ? error : kInvalidData));
  }
  const DWORD wait = WaitForSingleObject(process, 0);
  if (wait == WAIT_FAILED) {
    const DWORD error = GetLastError();
    fail(kChanged, error);
  }
  if (wait != WAIT_TIMEOUT) fail(kChanged, kInvalidData);
}

ResolutionLease resolve(const RequestId& requestId, Pins pins, HANDLE cancel) {
  if (allZero(requestId) || pins.empty() || pins.size() > 16)
    throw std::invalid_argument("Invalid launcher resolution policy");
  for (std::string_view pin : pins)
    if (pin.size() != 64 || !std::all_of(pin.begin(), pin.end(), isUpperHex))
      throw std::invalid_argument("Invalid compiled broker publisher");

  const std::uint64_t deadline = GetTickCount64() + kExchangeLimit;
  Handle cancelCopy;
  if (cancel != nullptr) {
    HANDLE raw = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), cancel, GetCurrentProcess(), &raw, SYNCHRONIZE, FALSE, 0)) {
      const DWORD error = GetLastError();
      fail("Retain request cancellation", error);
    }
    cancelCopy.reset(raw);
  }

  Handle pipe;
  const std::uint64_t start = GetTickCount64();
  while (!cancelCopy.valid() || WaitForSingleObject(cancelCopy.get(), 0) == WAIT_TIMEOUT) {
    if (GetTickCount64() >= start + kConnectLimit) fail("Broker request deadline", kTimeout);
    // Identification only: the broker may learn who asks but cannot act as the player.
    pipe.reset(CreateFileW(kStartPipe, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_READ_DATA | FILE_WRITE_DATA, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr));
    if (pipe.valid()) break;
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) fail("Connect to fixed broker endpoint", error);
    const std::uint64_t now = GetTickCount64();
    if (now >= start + kConnectLimit) fail("Broker connection deadline", kTimeout);
    WaitNamedPipeW(kStartPipe, static_cast<DWORD>(std::min<std::uint64_t>(start + kConnectLimit - now, kBusyRetry)));
  }
  if (!pipe.valid()) fail("Broker request cancelled", kRequestCancelled);

  auto state = std::make_unique<LeaseState>();
  state->pipe = std::move(pipe);
  state->cancel = std::move(cancelCopy);
  state->deadline = deadline;
  ResolutionLease lease(std::move(state));
  LeaseState& live = *lease.state();

  AuthenticatedBroker broker = authenticateBroker(live.pipe.get(), pins);
  live.process = std::move(broker.process);
  live.imageFile = std::move(broker.imageFile);
  live.processId = broker.processId;
  live.broker = std::move(broker.broker);
  live.admitted = true;
  live.serverProcessId = live.processId;
  live.serverSessionId = 0;

  transact(live, requestId);
  return lease;
}

void transact(LeaseState& state, const RequestId& requestId) {
  StartRequest request;
  request.requestId = requestId;
  request.kind = kResolveKind;
  auto encoded = encodeRequest(request);
  if (!encoded) throw std::invalid_argument("Invalid launcher resolution nonce");
  if (!state.admitted) throw std::logic_error("Resolution has no admitted broker peer");
  liveness(state);
  requireSameConnection(state.pipe.get(), state.serverProcessId, state.serverSessionId, state.process.get());

  transfer(state, *encoded, true);
  ResolutionBytes answer{};
  transfer(state, answer, false);

  const auto resolution = decodeResolution(answer);
  if (!resolution || !validResolution(*resolution) || resolution->requestId != requestId)
    fail("Invalid launcher resolution response", kInvalidData);

  DWORD available = 0;
  if (!PeekNamedPipe(state.pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
    const DWORD error = GetLastError();
    fail("Resolution response boundary", error);
  }
  if (available != 0) fail("Trailing launcher resolution data", kInvalidData);

  requireSameConnection(state.pipe.get(), state.serverProcessId, state.serverSessionId, state.process.get());
  liveness(state);
  state.resolution = *resolution;
}

void acknowledge(ResolutionLease& lease) {
  LeaseState* state = lease.state();
  if (state == nullptr || state->acknowledged || state->resolution.status != kReady)
    throw std::logic_error("Only a live ready launcher resolution can be acknowledged once");
  auto encoded = encodeResolution(state->resolution, true);
  if (!encoded) throw std::logic_error("Invalid launcher resolution acknowledgement");
  lease.peer();
  liveness(*state);
  requireSameConnection(state->pipe.get(), state->serverProcessId, state->serverSessionId, state->process.get());
  transfer(*state, *encoded, true);
  state->acknowledged = true;
  state->pipe.reset();
}

}  // namespace QuenfoldBrokerStart
