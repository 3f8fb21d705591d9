#include "launcher/NativeHost/machinestorage.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstddef>

#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldMachineStorage {
namespace {
// The per-service SIDs Windows derives from the service names (S-1-5-80 and the SHA-1 of the
// upper-cased UTF-16LE name as five little-endian words).
constexpr const wchar_t* kTrustedInstallerSid = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

constexpr DWORD kFileGenericRead = 0x120089;
constexpr DWORD kFileGenericWrite = 0x120116;
constexpr DWORD kFileGenericExecute = 0x1200A0;
constexpr DWORD kFileAllAccess = 0x1F01FF;

constexpr DWORD modifyingRights(ObjectRole role) {
  switch (role) {
    case ObjectRole::Administered:
      return 0xD0150;
    case ObjectRole::SealedDirectory:
      return 0xD0156;
    case ObjectRole::SealedFile:
      return 0xD0116;
  }
  return kFileAllAccess;
}

class MachineTrust final : public Trust {
 public:
  bool usable() const override { return principals.ready; }
  bool owner(PSID sid, ObjectRole role) const override { return principals.contains(sid, role); }
  bool writer(PSID sid, ObjectRole role) const override { return principals.contains(sid, role); }
  Principals principals;
};

const Trust& machineTrust() {
  thread_local const MachineTrust trust;
  return trust;
}
}  // namespace

Principals::Principals() {
  DWORD size = sizeof localSystem;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, localSystem, &size)) return;
  size = sizeof administrators;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) return;
  if (!ConvertStringSidToSidW(kTrustedInstallerSid, &trustedInstaller)) {
    trustedInstaller = nullptr;
    return;
  }
  if (!ConvertStringSidToSidW(QuenfoldSetupStorage::kBrokerServiceSid, &broker)) {
    broker = nullptr;
    return;
  }
  ready = true;
}

Principals::~Principals() {
  if (trustedInstaller != nullptr) LocalFree(trustedInstaller);
  if (broker != nullptr) LocalFree(broker);
}

bool Principals::contains(PSID sid, ObjectRole role) const {
  if (!ready || sid == nullptr || !IsValidSid(sid)) return false;
  if (EqualSid(sid, const_cast<BYTE*>(localSystem)) || EqualSid(sid, broker)) return true;
  if (role != ObjectRole::Administered) return false;
  return EqualSid(sid, const_cast<BYTE*>(administrators)) || EqualSid(sid, trustedInstaller);
}

Verdict inspectDescriptor(PSECURITY_DESCRIPTOR descriptor, ObjectRole role) {
  return inspectDescriptor(descriptor, role, &machineTrust);
}

Verdict inspectObject(HANDLE object, ObjectRole role) { return inspectObject(object, role, &machineTrust); }

Verdict inspectDescriptor(PSECURITY_DESCRIPTOR descriptor, ObjectRole role, TrustSource source) {
  if (descriptor == nullptr || !IsValidSecurityDescriptor(descriptor)) return Malformed;
  const Trust& trust = source();
  if (!trust.usable()) return Malformed;

  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) || owner == nullptr || !IsValidSid(owner))
    return UntrustedOwner;
  if (!trust.owner(owner, role)) return UntrustedOwner;

  BOOL present = FALSE;
  BOOL daclDefaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted) || !present || dacl == nullptr ||
      !IsValidAcl(dacl))
    return BadDacl;
  ACL_SIZE_INFORMATION sizes{};
  if (!GetAclInformation(dacl, &sizes, sizeof sizes, AclSizeInformation)) return Malformed;
  if (sizes.AceCount == 0) return Accepted;

  GENERIC_MAPPING mapping{kFileGenericRead, kFileGenericWrite, kFileGenericExecute, kFileAllAccess};
  const DWORD modifying = modifyingRights(role);
  for (DWORD index = 0; index < sizes.AceCount; ++index) {
    void* raw = nullptr;
    if (!GetAce(dacl, index, &raw) || raw == nullptr) return Malformed;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) return ForbiddenAce;
    // Allow and deny ACEs share one layout: header, mask, then the SID from SidStart.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    const auto sid = reinterpret_cast<PSID>(&ace->SidStart);
    constexpr std::size_t kSidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
    if (header->AceSize < kSidOffset + 8) return Malformed;
    const std::size_t sidRoom = header->AceSize - kSidOffset;
    const std::size_t sidLength = 8 + 4 * static_cast<std::size_t>(reinterpret_cast<const BYTE*>(sid)[1]);
    if (sidRoom < sidLength || !IsValidSid(sid)) return Malformed;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;

    const bool appliesToObject = (header->AceFlags & INHERIT_ONLY_ACE) == 0;
    const bool passedOn = role == ObjectRole::SealedDirectory &&
                          (header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0;
    if (!appliesToObject && !passedOn) continue;
    DWORD mask = ace->Mask;
    MapGenericMask(&mask, &mapping);
    if ((mask & ~kFileAllAccess) != 0) return ForbiddenAce;
    if ((mask & modifying) != 0 && !trust.writer(sid, role)) return UntrustedWriter;
  }
  return Accepted;
}

Verdict inspectObject(HANDLE object, ObjectRole role, TrustSource trust) {
  if (object == nullptr || object == INVALID_HANDLE_VALUE) return Unreadable;
  if (GetFileType(object) != FILE_TYPE_DISK) return Unreadable;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &raw);
  const QuenfoldLauncher::LocalMemory descriptor(raw);  // freed also when the call failed but returned one
  if (status != ERROR_SUCCESS || !descriptor.valid()) return Unreadable;
  return inspectDescriptor(descriptor.get(), role, trust);
}

}  // namespace QuenfoldMachineStorage
