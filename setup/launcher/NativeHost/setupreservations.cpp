#include "launcher/NativeHost/setupreservations.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <optional>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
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

bool hasReservations(const ObjectMap& objects) noexcept {
  for (const auto& entry : objects)
    if (underReservation(entry.first)) return true;
  return false;
}

bool reservationSkeleton(const ObjectMap& objects) noexcept {
  if (!hasReservations(objects)) return false;
  const auto root = objects.find(std::string());
  const auto broker = objects.find(std::string("broker"));
  if (root == objects.end() || broker == objects.end()) return false;
  for (const auto& [key, object] : objects) {
    const bool frame = key.empty() || key == "broker";
    if (frame ? !object.directory : !QuenfoldSetupReservations::publicObject(key, object.directory, object.size))
      return false;
  }
  return true;
}

void sameReservations(const ObjectMap& old, const ObjectMap& now) {
  std::size_t count = 0;
  for (const auto& [key, object] : old) {
    if (!underReservation(key)) continue;
    Detail::require(QuenfoldSetupReservations::publicObject(key, object.directory, object.size),
                    "Fixed old reservation inventory");
    const auto kept = now.find(key);
    Detail::require(kept != now.end() && kept->second.directory == object.directory &&
                        kept->second.size == object.size && kept->second.digest == object.digest,
                    "Every reservation byte survives replacement");
    ++count;
  }
  std::size_t current = 0;
  for (const auto& entry : now) current += underReservation(entry.first) ? 1 : 0;
  Detail::require(count <= QuenfoldSetupReservations::kObjectLimit && current == count,
                  "Exact bounded reservation continuity");
}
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
  // GetSecurityInfo answers a self-relative descriptor; the next check holds the copy below
  // to that, no object reaches it.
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

bool sameSecurity(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  struct Parts {
    PSID owner = nullptr;
    PSID group = nullptr;
    bool protectedDacl = false;
    PACL dacl = nullptr;
  };
  const auto parts = [](std::span<const std::uint8_t> bytes) -> std::optional<Parts> {
    // The calls below take no length: a buffer shorter than a descriptor's fixed part is none.
    if (bytes.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return std::nullopt;
    auto* raw = const_cast<std::uint8_t*>(bytes.data());
    if (!IsValidSecurityDescriptor(raw) || GetSecurityDescriptorLength(raw) > bytes.size()) return std::nullopt;
    Parts out;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorOwner(raw, &out.owner, &defaulted) || out.owner == nullptr ||
        !GetSecurityDescriptorGroup(raw, &out.group, &defaulted) || out.group == nullptr ||
        !GetSecurityDescriptorControl(raw, &control, &revision) ||
        !GetSecurityDescriptorDacl(raw, &present, &out.dacl, &defaulted) || !present || out.dacl == nullptr)
      return std::nullopt;
    out.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
    return out;
  };
  const auto x = parts(a);
  const auto y = parts(b);
  if (!x || !y) return false;
  if (!IsValidAcl(x->dacl) || !IsValidAcl(y->dacl)) return false;
  return EqualSid(x->owner, y->owner) && EqualSid(x->group, y->group) && x->protectedDacl == y->protectedDacl &&
         x->dacl->AclSize == y->dacl->AclSize && std::memcmp(x->dacl, y->dacl, x->dacl->AclSize) == 0;
}

QuenfoldLauncher::Handle clone(HANDLE source, const std::wstring& target, bool directory) {
  namespace Detail = QuenfoldSetupMaintenance::Detail;
  std::vector<std::uint8_t> descriptor = security(source);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.data(), FALSE};
  const std::wstring path = Detail::native(target);
  QuenfoldLauncher::Handle copy;
  if (directory) {
    if (!CreateDirectoryW(path.c_str(), &attributes)) Detail::fail("Create only new reservation copy", GetLastError());
    copy = Detail::open(target, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  } else {
    copy.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                           FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!copy.valid()) Detail::fail("Create only new reservation record copy", GetLastError());
    Detail::copy(source, copy.get());
  }
  Detail::require(sameSecurity(descriptor, security(copy.get())), "Preserve exact reservation owner/group/DACL");
  return copy;
}

}  // namespace QuenfoldSetupReservations
