#include "launcher/NativeHost/setupreservations.h"

#include <aclapi.h>
#include <sddl.h>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherhandle.h"

namespace {

constexpr DWORD kFileAllAccess = 0x1F01FF;
constexpr DWORD kBrokerRecordAccess = 0x120089;  // FILE_GENERIC_READ
constexpr DWORD kBrokerFolderAccess = 0x1200A9;  // FILE_GENERIC_READ | FILE_TRAVERSE
constexpr DWORD kDescriptorMinimum = 40;
constexpr DWORD kDescriptorLimit = 65536;

// The root the path equals or lies below, or an empty view.
std::string_view reservationRoot(std::string_view path) {
  for (std::string_view root : QuenfoldSetupReservations::kRoots) {
    if (path == root) return root;
    if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/') return root;
  }
  return {};
}

}  // namespace

namespace QuenfoldSetupMaintenance {
bool underReservation(std::string_view path) noexcept { return !reservationRoot(path).empty(); }
}  // namespace QuenfoldSetupMaintenance

namespace QuenfoldSetupReservations {

bool publicObject(std::string_view path, bool directory, std::uint64_t size) noexcept {
  const std::string_view root = reservationRoot(path);
  if (root.empty()) return false;
  if (path.size() == root.size()) return directory && size == 0;
  if (directory || size > kRecordLimit) return false;
  const std::string_view record = path.substr(root.size() + 1);
  for (std::string_view allowed : kRecords)
    if (record == allowed) return true;
  return false;
}

std::vector<std::uint8_t> security(HANDLE object) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status =
      GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, &raw);
  const QuenfoldLauncher::LocalMemory owned{raw};
  QuenfoldSetupMaintenance::Detail::require(status == ERROR_SUCCESS && raw != nullptr && IsValidSecurityDescriptor(raw),
                                            "Reservation security read");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  QuenfoldSetupMaintenance::Detail::require(
      GetSecurityDescriptorControl(raw, &control, &revision) && (control & SE_SELF_RELATIVE) != 0,
      "Relative reservation descriptor");
  const DWORD length = GetSecurityDescriptorLength(raw);
  QuenfoldSetupMaintenance::Detail::require(length >= kDescriptorMinimum && length <= kDescriptorLimit,
                                            "Bounded reservation descriptor");
  const auto* bytes = static_cast<const std::uint8_t*>(raw);
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

bool exactAuthority(std::span<const std::uint8_t> descriptor, bool directory) noexcept {
  // The system calls below take no length: a buffer shorter than a descriptor's fixed part
  // is not one.
  if (descriptor.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
  auto* raw = const_cast<std::uint8_t*>(descriptor.data());
  const auto role = directory ? QuenfoldMachineStorage::ObjectRole::SealedDirectory
                              : QuenfoldMachineStorage::ObjectRole::SealedFile;
  if (QuenfoldMachineStorage::inspectDescriptor(raw, role) != QuenfoldMachineStorage::Accepted) return false;

  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(raw, &owner, &defaulted) || owner == nullptr ||
      !IsWellKnownSid(owner, WinLocalSystemSid))
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(raw, &control, &revision) || (control & SE_DACL_PROTECTED) == 0) return false;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted) || !present || dacl == nullptr ||
      dacl->AceCount != 2)
    return false;

  PSID broker = nullptr;
  if (!ConvertStringSidToSidW(QuenfoldSetupStorage::kBrokerServiceSid, &broker)) return false;
  const QuenfoldLauncher::LocalMemory ownedBroker{broker};

  GENERIC_MAPPING mapping{0x120089, 0x120116, 0x1200A0, kFileAllAccess};
  const BYTE flags = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  bool system = false;
  bool brokerSeen = false;
  for (DWORD index = 0; index < 2; ++index) {
    void* entry = nullptr;
    if (!GetAce(dacl, index, &entry) || entry == nullptr) return false;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || ace->Header.AceFlags != flags) return false;
    DWORD mask = ace->Mask;
    MapGenericMask(&mask, &mapping);
    const PSID sid = &ace->SidStart;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      if (system || mask != kFileAllAccess) return false;
      system = true;
    } else {
      if (!EqualSid(sid, broker) || brokerSeen || mask != (directory ? kBrokerFolderAccess : kBrokerRecordAccess))
        return false;
      brokerSeen = true;
    }
  }
  return system && brokerSeen;
}

void inspect(HANDLE object, bool directory) {
  QuenfoldSetupMaintenance::Detail::require(exactAuthority(security(object), directory),
                                            "Exact SYSTEM/full broker/read reservation authority");
}

}  // namespace QuenfoldSetupReservations
