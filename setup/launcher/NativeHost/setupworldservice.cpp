#include "launcher/NativeHost/setupworldservice.h"

#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <winsvc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <source_location>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupbrokerinternal.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupWorldService {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using QuenfoldLauncher::ServiceHandle;
using Site = std::source_location;

constexpr const wchar_t* kInstallationFolderName = L"Quenfold";
// Written by the maintenance transaction while one is pending; only its existence is read here.
constexpr const wchar_t* kMaintenanceJournal = L"QuenfoldMaintenance\\transaction.bin";
constexpr const char* kManifestName = "release-manifest.json";
constexpr const char* kSignatureName = "release-manifest.sig";
constexpr const char* kEntrypoint = "roveradavodur.exe";
constexpr std::uint64_t kManifestLimit = 16777216;
constexpr std::uint64_t kSignatureLimit = 64;
constexpr DWORD kBufferLimit = 65536;
constexpr std::size_t kDigestLength = 64;
// Owner LocalSystem; LocalSystem holds every right, Administrators may only read the
// descriptor, query the status and query the configuration. The group is never applied.
constexpr const wchar_t* kSealedSddl = L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x00020005;;;BA)";
constexpr DWORD kSystemRights = SERVICE_ALL_ACCESS;
constexpr DWORD kAdministratorRights = READ_CONTROL | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
// What the SCM grants Interactive users and Service users on every entry it creates.
constexpr DWORD kScmDefaultUserRights = 0x2018D;
constexpr const wchar_t* kPrivilege = L"SeChangeNotifyPrivilege";
constexpr DWORD kSidType = SERVICE_SID_TYPE_RESTRICTED;
// The access every operation that only reads asks for.
constexpr DWORD kReadAccess = READ_CONTROL | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
constexpr DWORD kEnsureAccess = WRITE_OWNER | WRITE_DAC | kReadAccess | SERVICE_CHANGE_CONFIG;

// A refusal names the twin's unit and the line of its check here. A refused state carries 13;
// a failed call the code it left (13 when none).
[[noreturn]] void fail(const Twin& twin, std::uint32_t code, const Site& site) {
  Detail::AdmissionFailure failure(code, site);
  failure.file = twin.unit;
  throw failure;
}
[[noreturn]] void refuse(const Twin& twin, const char*, const Site& site = Site::current()) { fail(twin, 13, site); }
[[noreturn]] void failCall(const Twin& twin, const char*, const Site& site = Site::current()) {
  fail(twin, GetLastError(), site);
}
[[noreturn]] void failCode(const Twin& twin, std::uint32_t code, const char*, const Site& site = Site::current()) {
  fail(twin, code, site);
}
void require(const Twin& twin, bool condition, const char* check, const Site& site = Site::current()) {
  if (!condition) refuse(twin, check, site);
}
void requireCall(const Twin& twin, bool succeeded, const char* check, const Site& site = Site::current()) {
  if (!succeeded) failCall(twin, check, site);
}

bool canonicalDigest(std::string_view digest) {
  return digest.size() == kDigestLength && digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

template <class T>
T field(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::wstring programFiles(const Twin& twin) {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw);
  QuenfoldLauncher::TaskMemory owned{raw};
  requireCall(twin, SUCCEEDED(result) && owned.valid(), "World Program Files");
  return owned.get();
}

std::wstring application(const Twin& twin) { return QuenfoldLauncher::joinPath(programFiles(twin), kInstallationFolderName); }

// The one form of the command line, for creation and every comparison.
std::wstring commandLine(const Twin& twin) {
  return L"\"" + QuenfoldLauncher::joinPath(application(twin), twin.executable) + L"\"" + twin.closing;
}

std::wstring tag(const Twin& twin, std::string_view digest) {
  require(twin, canonicalDigest(digest), "World manifest digest");
  return twin.tagPrefix + QuenfoldLauncher::widen(digest) + L"]";
}

std::wstring worldPath(const std::wstring& root, std::string_view relative) {
  return QuenfoldLauncher::joinPath(root, QuenfoldLauncher::widen(std::string(kWorldFolder) + std::string(relative)));
}

// A string of a QUERY_SERVICE_CONFIGW buffer: past the fixed part, inside the buffer, aligned
// and terminated there.
std::wstring text(const Twin& twin, std::span<const std::uint8_t> config, const wchar_t* pointer) {
  const auto base = reinterpret_cast<std::uintptr_t>(config.data());
  const auto at = reinterpret_cast<std::uintptr_t>(pointer);
  const bool bounded = pointer != nullptr && at >= base + sizeof(QUERY_SERVICE_CONFIGW) && at < base + config.size();
  require(twin, bounded && at % alignof(wchar_t) == 0, "Bounded world SCM text");
  const std::size_t units = (base + config.size() - at) / sizeof(wchar_t);
  std::size_t length = 0;
  while (length < units && pointer[length] != L'\0') ++length;
  require(twin, length < units, "Terminated world SCM text");
  return std::wstring(pointer, length);
}

// The owner and DACL of the entry. In a transition, Administrators and LocalSystem may hold any
// rights and the SCM's own grants to Interactive users and Service users are let through as the
// SCM gives them, once each; any other grant may hold no write-class right. Strict, the
// descriptor is exactly the sealed one.
void descriptor(const Twin& twin, SC_HANDLE service, bool strict) {
  constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  const BOOL probed = QueryServiceObjectSecurity(service, kParts, nullptr, 0, &needed);
  requireCall(twin, !probed && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= 40 && needed <= kBufferLimit, "World SCM descriptor bound");
  std::vector<std::uint8_t> buffer(needed, 0);
  requireCall(twin, QueryServiceObjectSecurity(service, kParts, buffer.data(), needed, &needed), "World SCM descriptor");
  PSECURITY_DESCRIPTOR sd = buffer.data();

  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  const bool readable = IsValidSecurityDescriptor(sd) && GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner != nullptr &&
                        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  require(twin, readable && IsWellKnownSid(owner, WinLocalSystemSid) && present && dacl != nullptr && IsValidAcl(dacl), "World SCM SYSTEM authority");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  require(twin, GetSecurityDescriptorControl(sd, &control, &revision) != FALSE, "World SCM descriptor control");
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) size.AceCount = 0;
  require(twin, !strict || ((control & SE_DACL_PROTECTED) != 0 && size.AceCount == 2), "Protected fixed world SCM ACE count");

  bool system = false, administrators = false, interactive = false, serviceUsers = false;
  for (DWORD index = 0; index < size.AceCount; ++index) {
    void* raw = nullptr;
    require(twin, GetAce(dacl, index, &raw) != FALSE && raw != nullptr, "World SCM ACE");
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    const bool simple = header->AceType == ACCESS_ALLOWED_ACE_TYPE && (header->AceFlags & (INHERIT_ONLY_ACE | INHERITED_ACE)) == 0;
    require(twin, simple, "World SCM simple ACE");
    auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    const PSID sid = &entry->SidStart;
    const DWORD mask = QuenfoldSetupBroker::mapServiceMask(entry->Mask);
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      require(twin, !strict || (!system && mask == kSystemRights), "World SYSTEM rights");
      system = true;
    } else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      require(twin, !strict || (!administrators && mask == kAdministratorRights), "World Admin query-only rights");
      administrators = true;
    } else {
      bool* seen = IsWellKnownSid(sid, WinInteractiveSid) ? &interactive : IsWellKnownSid(sid, WinServiceSid) ? &serviceUsers : nullptr;
      const bool scmDefault = seen != nullptr && !*seen && mask == kScmDefaultUserRights;
      require(twin, !strict && (scmDefault || (mask & QuenfoldSetupBroker::kWriteClassRights) == 0), "No foreign world SCM mutation");
      if (scmDefault) *seen = true;
    }
  }
  require(twin, system && administrators, "World SCM principals");
}

// The entry as found: the fixed configuration, bound to `expected` (or, in a transition of an
// upgrade, to `previous`) or without an expected tag of the tag's shape only, stopped, and with
// a restricted SID. Strict, also the sealed descriptor and exactly the one privilege.
void profile(const Twin& twin, SC_HANDLE service, const std::optional<std::wstring>& expected, bool transition,
             const std::optional<std::wstring>& previous) {
  DWORD needed = 0;
  const BOOL probed = QueryServiceConfigW(service, nullptr, 0, &needed);
  requireCall(twin, !probed && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= sizeof(QUERY_SERVICE_CONFIGW) && needed <= kBufferLimit, "World SCM config size");
  std::vector<std::uint8_t> config(needed, 0);
  requireCall(twin, QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(config.data()), needed, &needed), "Read world SCM config");

  const auto pointerAt = [&](std::size_t offset) { return field<const wchar_t*>(config, offset); };
  const std::wstring command = text(twin, config, pointerAt(offsetof(QUERY_SERVICE_CONFIGW, lpBinaryPathName)));
  const std::wstring account = text(twin, config, pointerAt(offsetof(QUERY_SERVICE_CONFIGW, lpServiceStartName)));
  const wchar_t* dependencies = pointerAt(offsetof(QUERY_SERVICE_CONFIGW, lpDependencies));
  const wchar_t* group = pointerAt(offsetof(QUERY_SERVICE_CONFIGW, lpLoadOrderGroup));
  const bool noDependencies = dependencies == nullptr || text(twin, config, dependencies).empty();
  const bool noGroup = group == nullptr || text(twin, config, group).empty();
  const bool fixed = field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwServiceType)) == SERVICE_WIN32_OWN_PROCESS &&
                     field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwStartType)) == SERVICE_DISABLED &&
                     field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwErrorControl)) == SERVICE_ERROR_NORMAL &&
                     field<DWORD>(config, offsetof(QUERY_SERVICE_CONFIGW, dwTagId)) == 0 &&
                     command == commandLine(twin) && account == twin.account && noDependencies && noGroup;
  require(twin, fixed, "Fixed disabled local-world configuration");

  const std::wstring display = text(twin, config, pointerAt(offsetof(QUERY_SERVICE_CONFIGW, lpDisplayName)));
  if (expected) {
    require(twin, display == *expected || (previous && display == *previous), "World SCM tag binds authenticated manifest");
  } else {
    const std::wstring_view prefix = twin.tagPrefix;
    const bool shaped = display.size() == prefix.size() + kDigestLength + 1 && display.starts_with(prefix) && display.ends_with(L"]");
    require(twin, shaped, "World SCM tag shape");
  }

  SERVICE_STATUS_PROCESS status{};
  requireCall(twin, QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed), "World service status");
  require(twin, status.dwCurrentState == SERVICE_STOPPED && status.dwProcessId == 0, "World must remain stopped");

  DWORD sidType = 0;
  requireCall(twin, QueryServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, reinterpret_cast<LPBYTE>(&sidType), sizeof sidType, &needed), "World service SID profile");
  require(twin, sidType == kSidType || (transition && sidType == SERVICE_SID_TYPE_NONE), "Restricted world SID required");

  descriptor(twin, service, !transition);
  if (transition) return;

  // The head and an empty list at the least.
  constexpr DWORD kPrivilegeMinimum = sizeof(SERVICE_REQUIRED_PRIVILEGES_INFOW) + 2 * sizeof(wchar_t);
  const BOOL privilegesProbed = QueryServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, nullptr, 0, &needed);
  requireCall(twin, !privilegesProbed && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= kPrivilegeMinimum && needed <= kBufferLimit, "World required-privileges bound");
  std::vector<std::uint8_t> privileges(needed, 0);
  requireCall(twin, QueryServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, privileges.data(), needed, &needed), "World required privileges");
  const auto list = QuenfoldSetupBroker::privilegeList(privileges);
  require(twin, list.has_value() && !list->empty(), "Bounded world privilege string");
  // The one name and the two terminators of the list, compared code unit for code unit.
  const std::wstring_view name = kPrivilege;
  const std::wstring_view found(list->data(), std::min(list->size(), name.size() + 2));
  require(twin, found.size() == name.size() + 2 && found.substr(0, name.size()) == name && found.substr(name.size()) == std::wstring_view(L"\0\0", 2), "Only SeChangeNotifyPrivilege for world service");
}

ServiceHandle openWorld(const Twin& twin, SC_HANDLE manager, DWORD access) {
  ServiceHandle service{OpenServiceW(manager, twin.serviceName, access)};
  if (!service && GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) failCall(twin, "Open only fixed local-world service");
  return service;
}

// Opens a signed world file for reading, keeping it from being replaced while it is held,
// and requires that only the machine may change it.
QuenfoldLauncher::Handle openSealed(const std::wstring& path) {
  auto file = Detail::open(path, false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  Detail::authority(file.get(), QuenfoldMachineStorage::ObjectRole::SealedFile);
  return file;
}

std::string verifiedManifest(const Twin& twin, const std::wstring& root, const QuenfoldLauncher::ReleasePolicy& policy,
                             std::span<const std::string_view> pins) {
  const auto manifestFile = openSealed(worldPath(root, kManifestName));
  const auto manifest = Detail::read(manifestFile.get(), kManifestLimit);
  const auto signatureFile = openSealed(worldPath(root, kSignatureName));
  const auto signature = Detail::read(signatureFile.get(), kSignatureLimit);
  const auto release = QuenfoldLauncher::verifyRelease(manifest, signature, QuenfoldSetupComponents::worldPolicy(policy));
  QuenfoldSetupComponents::requireNoWorldDeletes(manifest);
  require(twin, release.entrypoint == kEntrypoint, "Signed world entrypoint");

  for (const auto& file : release.files) {
    const std::string relative = std::string(kWorldFolder) + file.path;
    require(twin, QuenfoldSetupComponents::worldFile(QuenfoldLauncher::lowerAscii(relative)) && file.critical && file.size >= 0, "World payload allowlist");
    const std::wstring path = worldPath(root, file.path);
    const auto handle = openSealed(path);
    Detail::streams(path);
    const bool matches = Detail::length(handle.get()) == static_cast<std::uint64_t>(file.size) && Detail::hash(handle.get()) == file.sha256;
    require(twin, matches, "World file matches signed manifest");
  }
  if (twin.releaseRule != nullptr) twin.releaseRule(release);

  std::wstring executable = QuenfoldLauncher::joinPath(root, twin.executable);
  for (auto& c : executable)
    if (c == L'/') c = L'\\';
  const auto pinned = QuenfoldLauncher::verifyPublisher(executable, pins);
  Detail::authority(pinned.get(), QuenfoldMachineStorage::ObjectRole::SealedFile);
  return Detail::hash(manifest);
}

void accountSid(const Twin& twin) {
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use{};
  const BOOL probed = LookupAccountNameW(nullptr, twin.account, nullptr, &sidSize, nullptr, &domainSize, &use);
  requireCall(twin, !probed && GetLastError() == ERROR_INSUFFICIENT_BUFFER && sidSize >= 1 && sidSize <= SECURITY_MAX_SID_SIZE && domainSize < 1024, "Bounded world virtual SID");
  std::vector<std::uint8_t> sid(sidSize, 0);
  std::vector<wchar_t> domain(domainSize, 0);
  requireCall(twin, LookupAccountNameW(nullptr, twin.account, sid.data(), &sidSize, domain.data(), &domainSize, &use), "Resolve world virtual account SID");
  PSID raw = nullptr;
  requireCall(twin, ConvertStringSidToSidW(twin.accountSid, &raw), "Fixed world SID");
  QuenfoldLauncher::LocalMemory fixed{raw};
  require(twin, IsValidSid(sid.data()) && EqualSid(sid.data(), fixed.get()), "World virtual account matches fixed SID");
}

// Seals the entry with the fixed descriptor: owner and DACL, the DACL protected.
void seal(const Twin& twin, SC_HANDLE service) {
  const QuenfoldSetupStorage::Descriptor desired(kSealedSddl);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  const bool parts = GetSecurityDescriptorOwner(desired.get(), &owner, &defaulted) && owner != nullptr &&
                     GetSecurityDescriptorDacl(desired.get(), &present, &dacl, &defaulted) && present && dacl != nullptr;
  require(twin, parts, "World desired SCM descriptor");
  const DWORD result = SetSecurityInfo(reinterpret_cast<HANDLE>(service), SE_SERVICE, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr, dacl, nullptr);
  if (result != ERROR_SUCCESS) failCode(twin, result, "Protect fixed world service");
}

}  // namespace

void ensureStopped(const Twin& twin, const std::wstring& root, const QuenfoldLauncher::ReleasePolicy& policy,
                   std::span<const std::string_view> pins, std::string_view previousDigest) {
  QuenfoldMachineWriter::requireCurrent();
  require(twin, QuenfoldSetupStorage::equalPath(root, application(twin)), "Fixed world root");
  if (Detail::absent(worldPath(root, kManifestName))) {
    // No world to bind: an entry without one is an orphan that installation must not adopt.
    ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    requireCall(twin, manager.valid(), "Read world absence SCM");
    require(twin, !openWorld(twin, manager.get(), SERVICE_QUERY_CONFIG).valid(), "Orphan world service refuses installation");
    return;
  }
  const std::wstring desired = tag(twin, verifiedManifest(twin, root, policy, pins));

  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  requireCall(twin, manager.valid(), "Create local-world SCM");
  ServiceHandle service = openWorld(twin, manager.get(), kEnsureAccess);
  if (!service) {
    const std::wstring command = commandLine(twin);
    service.reset(CreateServiceW(manager.get(), twin.serviceName, desired.c_str(), kEnsureAccess, SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, twin.account, nullptr));
    requireCall(twin, service.valid(), "Create only absent fixed disabled world service");
  }
  std::optional<std::wstring> previous;
  if (!previousDigest.empty()) previous = tag(twin, previousDigest);
  profile(twin, service.get(), desired, true, previous);

  seal(twin, service.get());
  SERVICE_SID_INFO sidInfo{kSidType};
  requireCall(twin, ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sidInfo), "Restrict local-world SID");
  std::wstring privileges = kPrivilege;
  privileges.append(2, L'\0');
  SERVICE_REQUIRED_PRIVILEGES_INFOW privilegeInfo{privileges.data()};
  requireCall(twin, ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &privilegeInfo), "Minimize world service privileges");
  const BOOL bound = ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, desired.c_str());
  requireCall(twin, bound, "Bind world service to committed manifest");
  profile(twin, service.get(), desired, false, std::nullopt);
  accountSid(twin);
}

void requireStopped(const Twin& twin) {
  QuenfoldMachineWriter::requireCurrent();
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  requireCall(twin, manager.valid(), "Read world SCM");
  const ServiceHandle service = openWorld(twin, manager.get(), kReadAccess);
  if (!service) return;
  profile(twin, service.get(), std::nullopt, true, std::nullopt);
  const std::wstring programs = programFiles(twin);
  // A pending maintenance transaction settles an orphan itself.
  const bool orphan = Detail::absent(worldPath(QuenfoldLauncher::joinPath(programs, kInstallationFolderName), kManifestName));
  require(twin, !orphan || !Detail::absent(QuenfoldLauncher::joinPath(programs, kMaintenanceJournal)), "Orphan world service requires authenticated recovery");
}

void verifyRemoval(const Twin& twin, std::string_view oldDigest) {
  QuenfoldMachineWriter::requireCurrent();
  require(twin, canonicalDigest(oldDigest), "Authenticated old world manifest digest");
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  requireCall(twin, manager.valid(), "Remove world SCM");
  const ServiceHandle service = openWorld(twin, manager.get(), kReadAccess);
  if (!service) return;
  profile(twin, service.get(), tag(twin, oldDigest), false, std::nullopt);
}

void removeStopped(const Twin& twin, std::string_view oldDigest) {
  QuenfoldMachineWriter::requireCurrent();
  require(twin, canonicalDigest(oldDigest), "Authenticated old world manifest digest");
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  requireCall(twin, manager.valid(), "Remove world SCM");
  const ServiceHandle service = openWorld(twin, manager.get(), kReadAccess | DELETE);
  if (!service) return;
  profile(twin, service.get(), tag(twin, oldDigest), false, std::nullopt);
  requireCall(twin, DeleteService(service.get()), "Remove only stopped authenticated world service");
}

}  // namespace QuenfoldSetupWorldService
