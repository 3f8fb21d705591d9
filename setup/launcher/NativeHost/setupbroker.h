// The broker service QuenfoldBroker: its fixed definition in the service control manager,
// how the staging copy creates, seals and starts it, and the read-back every later user of
// the entry (the start step, the resolution client, maintenance and purge) relies on.
//
// No existing entry is trusted. An entry that passes the exact read-back is reused as it
// stands; an entry an interrupted provisioning left behind is recognised from its exact state
// and completed from there; anything else is refused. A new entry is born disabled and closed
// to Users, configured step by step, and opened to Users only at the end; it is deleted again
// when any of those steps fails. Every refusal is a system error of the system category.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/setupinstallation.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldSetupBroker {

inline constexpr const wchar_t* kServiceName = L"QuenfoldBroker";
inline constexpr const wchar_t* kAccount = L"LocalSystem";
inline constexpr const wchar_t* kDisplayNamePrefix = L"Quenfold Protection Service [";
inline constexpr const wchar_t* kDisplayNameSuffix = L"]";
// The installation folder below Program Files and the broker image below that folder.
inline constexpr const wchar_t* kInstallationFolderName = L"Quenfold";
inline constexpr const wchar_t* kBrokerImageRelative = L"broker\\QuenfoldBroker.exe";
inline constexpr DWORD kServiceType = SERVICE_WIN32_OWN_PROCESS;
inline constexpr DWORD kErrorControl = SERVICE_ERROR_NORMAL;
inline constexpr DWORD kCompleteStartType = SERVICE_AUTO_START;
inline constexpr DWORD kCreationStartType = SERVICE_DISABLED;
inline constexpr DWORD kServiceSidType = SERVICE_SID_TYPE_UNRESTRICTED;
// The privileges the broker keeps, in the order they are written.
inline constexpr std::array<const wchar_t*, 5> kRequiredPrivileges = {
    L"SeChangeNotifyPrivilege", L"SeImpersonatePrivilege", L"SeTcbPrivilege", L"SeIncreaseQuotaPrivilege",
    L"SeAssignPrimaryTokenPrivilege"};
// The per-service SID of NT SERVICE\QuenfoldBroker.
inline constexpr const wchar_t* kBrokerSid = QuenfoldSetupStorage::kBrokerServiceSid;

// While the entry is being configured: Administrators keep every right, Users may only query.
inline constexpr const wchar_t* kCreationProfileSddl =
    L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;S-1-5-80-988563179-29107114-3867687446-968027073-942504502)(A;;GA;;;BA)"
    L"(A;;0x0002008D;;;BU)";
// Complete: only LocalSystem and the broker may change it; Administrators and Users may query
// and start it.
inline constexpr const wchar_t* kFinalProfileSddl =
    L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;S-1-5-80-988563179-29107114-3867687446-968027073-942504502)"
    L"(A;;0x0002009D;;;BA)(A;;0x0002009D;;;BU)";

// The generic mapping of service rights, applied before every mask comparison.
inline constexpr DWORD kServiceGenericRead = 0x2008D;
inline constexpr DWORD kServiceGenericWrite = 0x20002;
inline constexpr DWORD kServiceGenericExecute = 0x20170;
inline constexpr DWORD kServiceGenericAll = SERVICE_ALL_ACCESS;
// WRITE_OWNER, WRITE_DAC, DELETE, user-defined controls, pause/continue, stop, start, change config.
inline constexpr DWORD kWriteClassRights = 0xD0172;

// Access of the first open of an existing entry, and of the second one that completes it.
inline constexpr DWORD kReuseAccess = READ_CONTROL | SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
inline constexpr DWORD kCompletionAccess = kReuseAccess | WRITE_OWNER | WRITE_DAC | SERVICE_CHANGE_CONFIG;

// What provisioning hands to the start step. Members are released in reverse order: the
// pins first, then the service handle, then the manager.
struct Service {
  Service() = default;
  Service(Service&&) = default;
  Service& operator=(Service&&) = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::wstring brokerPath;
  QuenfoldLauncher::ServiceHandle manager;
  QuenfoldLauncher::ServiceHandle service;
  // The ancestors of the broker image from the drive root down to `broker`, then the image.
  std::vector<QuenfoldLauncher::Handle> pinned;
};

// The state of an existing entry as `snapshot` reads it.
struct Snapshot {
  std::vector<std::uint8_t> descriptor;  // owner and DACL
  std::vector<std::uint8_t> config;      // QUERY_SERVICE_CONFIGW with its strings
  std::uint32_t sidType = 0;
  // 0 no list or an empty one, 1 exactly the five broker privileges, 2 anything else.
  std::uint32_t privileges = 2;
  SERVICE_STATUS_PROCESS status{};
};

// The owner, control and DACL of a descriptor that `descriptorParts` accepted.
struct DescriptorParts {
  PSID owner = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  PACL dacl = nullptr;
};

// Provisioning.
std::unique_ptr<Service> provision(const QuenfoldSetupInstallation::Installation& installation,
                                   std::span<const std::string_view> pins);
void requireInstaller();
std::wstring folder();
std::wstring brokerImage(const std::wstring& folder);
std::wstring displayName(std::wstring_view tag);
void pinAncestors(const std::wstring& folder, const std::wstring& file, std::vector<QuenfoldLauncher::Handle>& pinned);
QuenfoldLauncher::ServiceHandle create(SC_HANDLE manager, const std::wstring& brokerImage, DWORD startType,
                                       std::wstring_view tag);
void configureNew(SC_HANDLE service, const std::wstring& brokerImage, QuenfoldSetupStorage::RestorePrivilege& privilege);
void configure(SC_HANDLE service, int stage);
void seal(SC_HANDLE service, const wchar_t* sddl);
Snapshot snapshot(SC_HANDLE service);
int recoveryStage(const Snapshot& snapshot, const std::wstring& brokerImage, std::wstring_view tag);
void readBack(SC_HANDLE service, const std::wstring& brokerImage, DWORD startType);
void exactConfig(std::span<const std::uint8_t> config, const std::wstring& brokerImage, DWORD startType);
std::wstring configString(std::span<const std::uint8_t> config, const wchar_t* text, bool mustBeEmpty);
void requireAuxiliaryDefaults(SC_HANDLE service);
std::vector<std::uint8_t> queryConfig2(SC_HANDLE service, DWORD level, DWORD minimum);

// Predicates; none of them raises.
bool protectedDescriptor(PSECURITY_DESCRIPTOR descriptor) noexcept;
bool isScmDefault(PSECURITY_DESCRIPTOR descriptor) noexcept;
bool isCreationProfile(PSECURITY_DESCRIPTOR descriptor) noexcept;
bool requirePrivileges(SC_HANDLE service) noexcept;
// A multi-string that ends where its buffer ends.
bool exactPrivileges(std::span<const wchar_t> list) noexcept;
bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) noexcept;
// Their raising building blocks.
DescriptorParts descriptorParts(PSECURITY_DESCRIPTOR descriptor);
PACCESS_ALLOWED_ACE ace(PACL dacl, DWORD index);

// Start and maintenance.
// Starts the provisioned broker and waits until it runs with a process id; gives up when the
// cancellation handle (the original Setup process, or null) is signalled.
void start(const Service& service, HANDLE cancellation);
void requireMaintained(SC_HANDLE service, bool allowDisabled);
void migrate(SC_HANDLE service);

}  // namespace QuenfoldSetupBroker
