// Provisioning of the broker service QuenfoldBroker: the fixed values, the installer's
// identity, pinning the broker image and its folders, and creating, resuming or reusing the
// SCM entry with its exact read-back.
#include "launcher/NativeHost/setupbroker.h"

#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <winsvc.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupbrokerinternal.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupBroker {

void failCall(const char* message) { failWin32(message, GetLastError()); }
void refuse(const char* message) { failWin32(message, ERROR_INVALID_DATA); }

namespace {

constexpr std::size_t kConfigFixedBytes = 64;
constexpr DWORD kBufferLimit = 65536;
constexpr DWORD kPreshutdownDefault = 10000;

// The layout of SERVICE_TRIGGER_INFO (not every SDK's winsvc.h declares it).
struct TriggerInfo {
  DWORD cTriggers;
  void* pTriggers;
  BYTE* pReserved;
};

using QuenfoldLauncher::isPathSeparator;
using QuenfoldLauncher::parentPath;

// A field of a fixed record read from its offset.
template <class T>
T field(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A buffer the SCM fills: the size comes from a probe that must fail with
// ERROR_INSUFFICIENT_BUFFER and is bounded before anything is allocated.
template <class Call>
std::vector<std::uint8_t> probed(Call call, DWORD minimum, DWORD maximum, const char* bound, const char* read) {
  DWORD needed = 0;
  if (call(nullptr, 0, &needed)) refuse(bound);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) failCall(bound);
  require(needed >= minimum && needed <= maximum, bound);
  std::vector<std::uint8_t> buffer(needed, 0);
  if (!call(buffer.data(), needed, &needed)) failCall(read);
  return buffer;
}

std::vector<std::uint8_t> readDescriptor(SC_HANDLE service, const char* bound, const char* read) {
  return probed(
      [&](std::uint8_t* buffer, DWORD size, DWORD* needed) {
        return QueryServiceObjectSecurity(service, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, buffer, size,
                                          needed);
      },
      40, kBufferLimit, bound, read);
}

std::vector<std::uint8_t> readConfig(SC_HANDLE service, const char* bound, const char* read) {
  return probed(
      [&](std::uint8_t* buffer, DWORD size, DWORD* needed) {
        return QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer), size, needed);
      },
      static_cast<DWORD>(kConfigFixedBytes), kBufferLimit, bound, read);
}

DWORD read32(SC_HANDLE service, DWORD level, const char* message) {
  DWORD value = 0;
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service, level, reinterpret_cast<LPBYTE>(&value), sizeof value, &needed)) failCall(message);
  return value;
}

// A string of a failure-actions buffer: null, or empty and wholly inside the buffer past the
// fixed part.
bool nullOrEmpty(std::span<const std::uint8_t> buffer, std::size_t fixed, const wchar_t* text) {
  if (text == nullptr) return true;
  const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto at = reinterpret_cast<std::uintptr_t>(text);
  return at >= base + fixed && at < base + buffer.size() && at % alignof(wchar_t) == 0 &&
         base + buffer.size() - at >= sizeof(wchar_t) && *text == L'\0';
}

std::uint32_t privilegeState(std::span<const std::uint8_t> buffer) {
  const auto list = privilegeList(buffer);
  if (!list) return 2;
  if (list->empty() || (*list)[0] == L'\0') return 0;
  return exactPrivileges(*list) ? 1 : 2;
}

}  // namespace

// ---- Fixed values and the installer ----

void requireInstaller() {
  HANDLE raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    QuenfoldLauncher::Handle impersonation{raw};
    failWin32("Installer impersonation refused", ERROR_ACCESS_DENIED);
  }
  if (GetLastError() != ERROR_NO_TOKEN) failCall("Installer thread identity");
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) failCall("Installer primary identity");
  QuenfoldLauncher::Handle token{raw};
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned))
    failCall("Read installer elevation");
  require(returned == sizeof elevation, "Read installer elevation");
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) failCall("Read installer session");
  if (elevation.TokenIsElevated == 0 || session == 0)
    failWin32("Elevated interactive installer required", ERROR_ACCESS_DENIED);
}

std::wstring folder() {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw);
  QuenfoldLauncher::TaskMemory memory{raw};
  if (result < 0) failCall("Fixed broker installation folder");
  require(memory.valid() && *memory.get() != L'\0', "Fixed broker installation folder");
  const std::wstring path = memory.get();
  // Absolute: a drive letter, a colon and a separator, or a UNC or device root.
  std::size_t rootEnd = 0;
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && isPathSeparator(path[2]))
    rootEnd = 3;
  else if (path.size() >= 3 && isPathSeparator(path[0]) && isPathSeparator(path[1]))
    rootEnd = 2;
  require(rootEnd != 0, "Local canonical Program Files");
  // The lexically normal form drops "." and resolves "..": the path equals it element by
  // element exactly when it has neither (doubled separators name no element).
  std::size_t start = rootEnd;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isPathSeparator(path[end])) ++end;
    const std::wstring_view element(path.data() + start, end - start);
    require(element != L"." && element != L"..", "Local canonical Program Files");
    start = end + 1;
  }
  return QuenfoldLauncher::joinPath(path, kInstallationFolderName);
}

std::wstring brokerImage(const std::wstring& folder) { return folder + L"\\" + kBrokerImageRelative; }

std::wstring displayName(std::wstring_view tag) {
  require(tag.size() == 64 && tag.find_first_not_of(L"0123456789abcdef") == std::wstring_view::npos,
          "Verified installation SCM correlation tag");
  return std::wstring(kDisplayNamePrefix) + std::wstring(tag) + kDisplayNameSuffix;
}

// ---- The broker image and its folders ----

void pinAncestors(const std::wstring& folder, const std::wstring& file, std::vector<QuenfoldLauncher::Handle>& pinned) {
  std::vector<std::wstring> chain;
  for (std::wstring path = parentPath(file);; path = parentPath(path)) {
    chain.push_back(path);
    if (parentPath(path) == path) break;
  }
  for (auto path = chain.rbegin(); path != chain.rend(); ++path) {
    // Read sharing only: while pinned, nobody can open the folder to move or delete it.
    QuenfoldLauncher::Handle directory{CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (!directory.valid()) failCall("Physical broker installation ancestors");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(directory.get(), &info)) failCall("Physical broker installation ancestors");
    require((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0,
            "Physical broker installation ancestors");
    const auto role = QuenfoldSetupStorage::within(*path, folder) ? QuenfoldMachineStorage::ObjectRole::SealedDirectory
                                                                  : QuenfoldMachineStorage::ObjectRole::Administered;
    require(GetFileType(directory.get()) == FILE_TYPE_DISK, "Protected broker installation authority");
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD result = GetSecurityInfo(directory.get(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                         nullptr, &raw);
    QuenfoldLauncher::LocalMemory descriptor{raw};
    if (result != ERROR_SUCCESS) failWin32("Protected broker installation authority", result);
    require(owner != nullptr && QuenfoldMachineStorage::inspectDescriptor(descriptor.get(), role) ==
                                    QuenfoldMachineStorage::Accepted,
            "Protected broker installation authority");
    pinned.push_back(std::move(directory));
  }
}

// ---- Creating and configuring the entry ----

QuenfoldLauncher::ServiceHandle create(SC_HANDLE manager, const std::wstring& brokerImage, DWORD startType,
                                       std::wstring_view tag) {
  const std::wstring name = displayName(tag);
  const std::wstring command = L"\"" + brokerImage + L"\"";
  return QuenfoldLauncher::ServiceHandle{CreateServiceW(manager, kServiceName, name.c_str(), SERVICE_ALL_ACCESS,
                                                        kServiceType, startType, kErrorControl, command.c_str(), nullptr,
                                                        nullptr, nullptr, kAccount, nullptr)};
}

void seal(SC_HANDLE service, const wchar_t* sddl) {
  const QuenfoldSetupStorage::Descriptor descriptor(sddl);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted)) failCall("Broker SCM security descriptor");
  require(owner != nullptr, "Broker SCM security descriptor");
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) failCall("Broker SCM security descriptor");
  require(present && dacl != nullptr, "Broker SCM security descriptor");
  // Owner and DACL only: the group of the SDDL is never applied.
  const DWORD result = SetSecurityInfo(reinterpret_cast<HANDLE>(service), SE_SERVICE,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       owner, nullptr, dacl, nullptr);
  if (result != ERROR_SUCCESS) failWin32("Seal broker SCM authority", result);
}

void configure(SC_HANDLE service, int stage) {
  require(stage >= 0 && stage <= 4, "Known broker recovery stage");
  if (stage == 0) seal(service, kCreationProfileSddl);
  if (stage <= 1) {
    SERVICE_SID_INFO info{kServiceSidType};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &info)) failCall("Set fixed broker service SID");
  }
  if (stage <= 2) {
    std::vector<wchar_t> list;
    for (const wchar_t* name : kRequiredPrivileges) {
      list.insert(list.end(), name, name + std::wcslen(name));
      list.push_back(L'\0');
    }
    list.push_back(L'\0');
    SERVICE_REQUIRED_PRIVILEGES_INFOW info{list.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &info))
      failCall("Set fixed broker privilege allowlist");
  }
  if (stage <= 3 &&
      !ChangeServiceConfigW(service, SERVICE_NO_CHANGE, kCompleteStartType, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr))
    failCall("Enable configured broker startup");
  seal(service, kFinalProfileSddl);
}

void configureNew(SC_HANDLE service, const std::wstring& brokerImage, QuenfoldSetupStorage::RestorePrivilege& privilege) {
  try {
    configure(service, 0);
    readBack(service, brokerImage, kCompleteStartType);
    privilege.restore();
  } catch (...) {
    // A created entry that is not complete must not stay behind.
    if (DeleteService(service)) throw;
    const DWORD code = GetLastError();
    std::string message = "Cannot remove newly created broker after: ";
    try {
      throw;
    } catch (const std::exception& first) {
      message += first.what();
    } catch (...) {
      message += "unknown preparation failure";
    }
    std::throw_with_nested(
        std::system_error(static_cast<int>(code != 0 ? code : ERROR_INVALID_DATA), std::system_category(), message));
  }
}

// ---- Reading an entry back ----

std::wstring configString(std::span<const std::uint8_t> config, const wchar_t* text, bool mustBeEmpty) {
  const auto base = reinterpret_cast<std::uintptr_t>(config.data());
  const auto at = reinterpret_cast<std::uintptr_t>(text);
  require(text != nullptr && at >= base + kConfigFixedBytes && at < base + config.size() && at % alignof(wchar_t) == 0,
          "Bounded broker configuration string");
  const std::size_t units = (base + config.size() - at) / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < units && text[length] != L'\0') ++length;
  require(length < units, "Terminated broker configuration string");
  require(!mustBeEmpty || length == 0, "Broker must not introduce service dependencies");
  return std::wstring(text, length);
}

void exactConfig(std::span<const std::uint8_t> config, const std::wstring& brokerImage, DWORD startType) {
  require(config.size() >= kConfigFixedBytes && config.size() <= kBufferLimit, "Broker configuration buffer bound");
  const auto command = configString(config, field<LPWSTR>(config, offsetof(QUERY_SERVICE_CONFIGW, lpBinaryPathName)), false);
  const auto account = configString(config, field<LPWSTR>(config, offsetof(QUERY_SERVICE_CONFIGW, lpServiceStartName)), false);
  std::wstring group;
  if (const auto text = field<LPWSTR>(config, offsetof(QUERY_SERVICE_CONFIGW, lpLoadOrderGroup)); text != nullptr)
    group = configString(config, text, false);
  if (const auto text = field<LPWSTR>(config, offsetof(QUERY_SERVICE_CONFIGW, lpDependencies)); text != nullptr)
    configString(config, text, true);
  require(field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwServiceType)) == kServiceType &&
              field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwStartType)) == startType &&
              field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwErrorControl)) == kErrorControl &&
              field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwTagId)) == 0 && group.empty() &&
              equalIgnoringCase(account, kAccount) && equalIgnoringCase(command, L"\"" + brokerImage + L"\""),
          "Exact fixed broker SCM configuration");
}

std::vector<std::uint8_t> queryConfig2(SC_HANDLE service, DWORD level, DWORD minimum) {
  return probed(
      [&](std::uint8_t* buffer, DWORD size, DWORD* needed) {
        return QueryServiceConfig2W(service, level, buffer, size, needed);
      },
      minimum, kBufferLimit, "Bounded auxiliary SCM configuration", "Read auxiliary SCM configuration");
}

void requireAuxiliaryDefaults(SC_HANDLE service) {
  const auto actions = queryConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS, 40);
  const auto triggers = queryConfig2(service, SERVICE_CONFIG_TRIGGER_INFO, 24);
  const DWORD delayed = read32(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, "Read fixed broker auxiliary defaults");
  const DWORD actionsFlag = read32(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, "Read fixed broker auxiliary defaults");
  const DWORD launch = read32(service, SERVICE_CONFIG_LAUNCH_PROTECTED, "Read fixed broker auxiliary defaults");
  const DWORD preshutdown = read32(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, "Read fixed broker auxiliary defaults");
  require(actions.size() >= sizeof(SERVICE_FAILURE_ACTIONSW) && actions.size() <= kBufferLimit &&
              triggers.size() >= sizeof(TriggerInfo) && triggers.size() <= kBufferLimit,
          "Auxiliary SCM buffer bounds");
  const std::size_t fixed = sizeof(SERVICE_FAILURE_ACTIONSW);
  require(field<DWORD>(actions, offsetof(SERVICE_FAILURE_ACTIONSW, dwResetPeriod)) == 0 &&
              field<DWORD>(actions, offsetof(SERVICE_FAILURE_ACTIONSW, cActions)) == 0 &&
              nullOrEmpty(actions, fixed, field<LPWSTR>(actions, offsetof(SERVICE_FAILURE_ACTIONSW, lpRebootMsg))) &&
              nullOrEmpty(actions, fixed, field<LPWSTR>(actions, offsetof(SERVICE_FAILURE_ACTIONSW, lpCommand))) &&
              field<DWORD>(triggers, offsetof(TriggerInfo, cTriggers)) == 0 &&
              field<BYTE*>(triggers, offsetof(TriggerInfo, pReserved)) == nullptr && delayed == 0 &&
              actionsFlag == 0 && launch == SERVICE_LAUNCH_PROTECTED_NONE && preshutdown == kPreshutdownDefault,
          "Broker auxiliary configuration must retain creation defaults");
}

void readBack(SC_HANDLE service, const std::wstring& brokerImage, DWORD startType) {
  const auto descriptor =
      readDescriptor(service, "Broker service descriptor bound", "Broker service configuration authority");
  require(protectedDescriptor(const_cast<std::uint8_t*>(descriptor.data())), "Broker service configuration authority");
  const auto config = readConfig(service, "Broker SCM configuration bound", "Read back broker SCM configuration");
  exactConfig(config, brokerImage, startType);
  const DWORD sidType = read32(service, SERVICE_CONFIG_SERVICE_SID_INFO, "Fixed broker SID and privileges");
  require(sidType == kServiceSidType && requirePrivileges(service), "Fixed broker SID and privileges");
  requireAuxiliaryDefaults(service);
}

Snapshot snapshot(SC_HANDLE service) {
  Snapshot out;
  out.descriptor = readDescriptor(service, "Recovery descriptor bound", "Read recovery descriptor");
  out.config = readConfig(service, "Recovery configuration bound", "Read recovery configuration");
  out.sidType = read32(service, SERVICE_CONFIG_SERVICE_SID_INFO, "Read recovery SID");
  const auto privileges = probed(
      [&](std::uint8_t* buffer, DWORD size, DWORD* needed) {
        return QueryServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, buffer, size, needed);
      },
      8, 8192, "Recovery privilege buffer bound", "Read recovery privileges");
  out.privileges = privilegeState(privileges);
  requireAuxiliaryDefaults(service);
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&out.status), sizeof out.status,
                            &needed))
    failCall("Read recovery process state");
  return out;
}

int recoveryStage(const Snapshot& snapshot, const std::wstring& brokerImage, std::wstring_view tag) {
  const std::span<const std::uint8_t> config = snapshot.config;
  require(config.size() >= kConfigFixedBytes, "SCM recovery configuration header");
  const DWORD startType = field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwStartType));
  require(startType == SERVICE_DISABLED || startType == SERVICE_AUTO_START, "SCM recovery start prefix");
  exactConfig(config, brokerImage, startType);
  const auto display = configString(config, field<LPWSTR>(config, offsetof(QUERY_SERVICE_CONFIGW, lpDisplayName)), false);
  require(display == displayName(tag), "SCM recovery public correlation mismatch");
  require(snapshot.status.dwCurrentState == SERVICE_STOPPED && snapshot.status.dwProcessId == 0 &&
              snapshot.status.dwServiceType == SERVICE_WIN32_OWN_PROCESS,
          "Only stopped incomplete broker can be resumed");
  auto* descriptor = const_cast<std::uint8_t*>(snapshot.descriptor.data());
  const bool disabled = startType == SERVICE_DISABLED;
  if (!isCreationProfile(descriptor)) {
    require(isScmDefault(descriptor) && disabled && snapshot.sidType == SERVICE_SID_TYPE_NONE &&
                snapshot.privileges == 0,
            "Exact initial SCM creation prefix");
    return 0;
  }
  if (snapshot.sidType == SERVICE_SID_TYPE_NONE) {
    require(snapshot.privileges == 0 && disabled, "Exact recovery service SID");
    return 1;
  }
  require(snapshot.sidType == SERVICE_SID_TYPE_UNRESTRICTED, "Exact recovery service SID");
  if (snapshot.privileges == 0 && disabled) return 2;
  if (snapshot.privileges == 1) return disabled ? 3 : 4;
  refuse("Exact recovery required privileges");
}

// ---- Provisioning ----

std::unique_ptr<Service> provision(const QuenfoldSetupInstallation::Installation& installation,
                                   std::span<const std::string_view> pins) {
  requireInstaller();
  const std::wstring root = folder();
  const std::wstring image = brokerImage(root);
  require(equalIgnoringCase(installation.root, root), "Fixed authenticated installation root");
  // The tag is checked before anything is opened.
  const std::wstring& tag = installation.correlationTag;
  displayName(tag);

  auto result = std::make_unique<Service>();
  result->brokerPath = image;
  pinAncestors(root, image, result->pinned);
  auto file = QuenfoldLauncher::verifyPublisher(image, pins);
  require(QuenfoldMachineStorage::inspectObject(file.get(), QuenfoldMachineStorage::ObjectRole::SealedFile) ==
              QuenfoldMachineStorage::Accepted,
          "Protected signed broker file");
  result->pinned.push_back(std::move(file));

  result->manager.reset(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!result->manager) failCall("Open SCM for fixed broker provisioning");

  QuenfoldLauncher::ServiceHandle existing{OpenServiceW(result->manager.get(), kServiceName, kReuseAccess)};
  if (!existing) {
    const DWORD code = GetLastError();
    if (code != ERROR_SERVICE_DOES_NOT_EXIST)
      failWin32("Existing broker does not grant the approved installer start access", code);
    QuenfoldSetupStorage::RestorePrivilege privilege;
    result->service = create(result->manager.get(), image, kCreationStartType, tag);
    if (!result->service) failCall("Create fixed Quenfold broker service");
    configureNew(result->service.get(), image, privilege);
    return result;
  }

  const Snapshot found = snapshot(existing.get());
  if (protectedDescriptor(const_cast<std::uint8_t*>(found.descriptor.data()))) {
    // Complete: reused exactly as it stands, display name included.
    readBack(existing.get(), image, kCompleteStartType);
    result->service = std::move(existing);
    return result;
  }
  // Incomplete: recognised before any configuration access is asked for.
  recoveryStage(found, image, tag);
  QuenfoldLauncher::ServiceHandle completing{OpenServiceW(result->manager.get(), kServiceName, kCompletionAccess)};
  if (!completing) failCall("Existing incomplete broker must already grant configuration access");
  existing.reset();
  const int stage = recoveryStage(snapshot(completing.get()), image, tag);
  QuenfoldSetupStorage::RestorePrivilege privilege;
  configure(completing.get(), stage);
  readBack(completing.get(), image, kCompleteStartType);
  privilege.restore();
  result->service = std::move(completing);
  return result;
}

}  // namespace QuenfoldSetupBroker
