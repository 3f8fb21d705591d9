// The read-back predicates of the broker's service entry. They are shared with the start
// step, the resolution client and the maintenance worker, so none of them raises: each
// answers false for anything it cannot read or does not recognise exactly.
#include "launcher/NativeHost/setupbroker.h"

#include <windows.h>
#include <sddl.h>
#include <winsvc.h>

#include <cstdint>
#include <cstring>
#include <exception>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupbrokerinternal.h"

namespace QuenfoldSetupBroker {
namespace {

constexpr std::size_t kAceHeadBytes = 8;  // ACE_HEADER and the mask before the SID

// The well-known and broker SIDs the predicates compare with.
struct Principals {
  Principals() {
    DWORD size = sizeof localSystem;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, localSystem, &size)) return;
    size = sizeof administrators;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) return;
    size = sizeof users;
    if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size)) return;
    size = sizeof interactive;
    if (!CreateWellKnownSid(WinInteractiveSid, nullptr, interactive, &size)) return;
    size = sizeof serviceUsers;
    if (!CreateWellKnownSid(WinServiceSid, nullptr, serviceUsers, &size)) return;
    PSID raw = nullptr;
    if (!ConvertStringSidToSidW(kBrokerSid, &raw)) return;
    broker.reset(raw);
    ready = true;
  }
  bool is(PSID sid, BYTE* known) const { return EqualSid(sid, known) != FALSE; }
  bool isBroker(PSID sid) const { return EqualSid(sid, broker.get()) != FALSE; }

  alignas(DWORD) BYTE localSystem[SECURITY_MAX_SID_SIZE] = {};
  alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  alignas(DWORD) BYTE users[SECURITY_MAX_SID_SIZE] = {};
  alignas(DWORD) BYTE interactive[SECURITY_MAX_SID_SIZE] = {};
  alignas(DWORD) BYTE serviceUsers[SECURITY_MAX_SID_SIZE] = {};
  QuenfoldLauncher::LocalMemory broker;
  bool ready = false;
};

PSID aceSid(PACCESS_ALLOWED_ACE entry) { return reinterpret_cast<PSID>(&entry->SidStart); }

// The SID inside an ACE of `size` bytes is whole and valid: the ACE holds its fixed part and
// every sub-authority the SID claims.
bool boundedAceSid(void* entry, std::size_t size) {
  if (size < 16) return false;
  auto* sid = reinterpret_cast<BYTE*>(entry) + kAceHeadBytes;
  const std::size_t room = size - kAceHeadBytes;
  const std::size_t subAuthorities = *GetSidSubAuthorityCount(sid);
  return room >= 8 + 4 * subAuthorities && IsValidSid(sid);
}

}  // namespace

DWORD mapServiceMask(DWORD mask) {
  GENERIC_MAPPING mapping{kServiceGenericRead, kServiceGenericWrite, kServiceGenericExecute, kServiceGenericAll};
  MapGenericMask(&mask, &mapping);
  return mask;
}

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) noexcept {
  if (a.size() != b.size() || a.size() >= 0x8000) return false;
  if (a.find(L'\0') != std::wstring_view::npos || b.find(L'\0') != std::wstring_view::npos) return false;
  if (a.empty()) return true;
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool exactPrivileges(std::span<const wchar_t> list) noexcept {
  bool seen[kRequiredPrivileges.size()] = {};
  std::size_t position = 0;
  for (;;) {
    if (position >= list.size()) return false;  // no closing empty string inside the buffer
    std::size_t end = position;
    while (end < list.size() && list[end] != L'\0') ++end;
    if (end >= list.size()) return false;  // unterminated name
    if (end == position) break;
    const std::wstring_view name(list.data() + position, end - position);
    if (name.size() > 127) return false;
    bool known = false;
    for (std::size_t i = 0; i < kRequiredPrivileges.size(); ++i) {
      if (!equalIgnoringCase(name, kRequiredPrivileges[i])) continue;
      if (seen[i]) return false;
      seen[i] = known = true;
      break;
    }
    if (!known) return false;
    position = end + 1;
  }
  for (bool each : seen)
    if (!each) return false;
  return true;
}

bool requirePrivileges(SC_HANDLE service) noexcept {
  try {
    DWORD needed = 0;
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, nullptr, 0, &needed)) return false;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed < 8 || needed > 8192) return false;
    std::vector<std::uint8_t> buffer(needed, 0);
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, buffer.data(), needed, &needed))
      return false;
    const auto list = privilegeList(buffer);
    return list.has_value() && !list->empty() && exactPrivileges(*list);
  } catch (...) {
    return false;
  }
}

std::optional<std::span<const wchar_t>> privilegeList(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < sizeof(SERVICE_REQUIRED_PRIVILEGES_INFOW)) return std::nullopt;
  LPWSTR pointer = nullptr;
  std::memcpy(&pointer, buffer.data() + offsetof(SERVICE_REQUIRED_PRIVILEGES_INFOW, pmszRequiredPrivileges),
              sizeof pointer);
  if (pointer == nullptr) return std::span<const wchar_t>{};
  const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto at = reinterpret_cast<std::uintptr_t>(pointer);
  if (at < base + sizeof(SERVICE_REQUIRED_PRIVILEGES_INFOW) || at >= base + buffer.size() || at % alignof(wchar_t) != 0)
    return std::nullopt;
  const std::size_t units = (base + buffer.size() - at) / sizeof(wchar_t);
  if (units == 0) return std::nullopt;
  return std::span<const wchar_t>(reinterpret_cast<const wchar_t*>(pointer), units);
}

bool protectedDescriptor(PSECURITY_DESCRIPTOR descriptor) noexcept {
  try {
    if (descriptor == nullptr || !IsValidSecurityDescriptor(descriptor)) return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0) return false;
    const Principals principals;
    if (!principals.ready) return false;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr || !IsValidSid(owner)) return false;
    BYTE* localSystem = const_cast<BYTE*>(principals.localSystem);
    if (!principals.is(owner, localSystem) && !principals.isBroker(owner)) return false;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr ||
        !IsValidAcl(dacl))
      return false;
    ACL_SIZE_INFORMATION size{};
    if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return false;
    for (DWORD index = 0; index < size.AceCount; ++index) {
      void* raw = nullptr;
      if (!GetAce(dacl, index, &raw) || raw == nullptr) return false;
      auto* header = static_cast<PACE_HEADER>(raw);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) return false;
      if (!boundedAceSid(raw, header->AceSize)) return false;
      if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      auto* entry = static_cast<PACCESS_ALLOWED_ACE>(raw);
      const DWORD mask = mapServiceMask(entry->Mask);
      if ((mask & ~static_cast<DWORD>(SERVICE_ALL_ACCESS)) != 0) return false;
      const PSID sid = aceSid(entry);
      if (principals.is(sid, localSystem) || principals.isBroker(sid)) continue;
      DWORD writeClass = kWriteClassRights;
      if (principals.is(sid, const_cast<BYTE*>(principals.administrators)) ||
          principals.is(sid, const_cast<BYTE*>(principals.users)))
        writeClass &= ~static_cast<DWORD>(SERVICE_START);
      if ((mask & writeClass) != 0) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

DescriptorParts descriptorParts(PSECURITY_DESCRIPTOR descriptor) {
  DescriptorParts parts;
  if (descriptor == nullptr || !IsValidSecurityDescriptor(descriptor)) refuse("Complete SCM recovery security descriptor");
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &parts.control, &revision))
    failCall("Complete SCM recovery security descriptor");
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &parts.owner, &defaulted))
    failCall("Complete SCM recovery security descriptor");
  if (parts.owner == nullptr || !IsValidSid(parts.owner)) refuse("Complete SCM recovery security descriptor");
  BOOL present = FALSE;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &parts.dacl, &defaulted))
    failCall("Complete SCM recovery security descriptor");
  if (!present || parts.dacl == nullptr || !IsValidAcl(parts.dacl)) refuse("Complete SCM recovery security descriptor");
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(parts.dacl, &size, sizeof size, AclSizeInformation)) failCall("Bounded SCM recovery ACEs");
  if (size.AceCount < 1 || size.AceCount > 8) refuse("Bounded SCM recovery ACEs");
  return parts;
}

PACCESS_ALLOWED_ACE ace(PACL dacl, DWORD index) {
  void* raw = nullptr;
  if (!GetAce(dacl, index, &raw)) failCall("Read SCM recovery ACE");
  if (raw == nullptr) refuse("Read SCM recovery ACE");
  auto* header = static_cast<PACE_HEADER>(raw);
  if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || header->AceFlags != 0 || header->AceSize < 16)
    refuse("Only explicit allow ACEs in SCM creation profile");
  auto* entry = static_cast<PACCESS_ALLOWED_ACE>(raw);
  const PSID sid = aceSid(entry);
  if (header->AceSize != 16 + 4 * static_cast<std::size_t>(*GetSidSubAuthorityCount(sid)) || !IsValidSid(sid))
    refuse("Exact bounded SCM recovery SID");
  return entry;
}

bool isScmDefault(PSECURITY_DESCRIPTOR descriptor) noexcept {
  try {
    const DescriptorParts parts = descriptorParts(descriptor);
    const Principals principals;
    if (!principals.ready) return false;
    BYTE* localSystem = const_cast<BYTE*>(principals.localSystem);
    BYTE* administrators = const_cast<BYTE*>(principals.administrators);
    if (!principals.is(parts.owner, localSystem) && !principals.is(parts.owner, administrators)) return false;
    if ((parts.control & SE_DACL_PROTECTED) != 0) return false;
    ACL_SIZE_INFORMATION size{};
    if (!GetAclInformation(parts.dacl, &size, sizeof size, AclSizeInformation) || size.AceCount != 4) return false;
    struct Expected {
      BYTE* sid;
      DWORD mask;
      bool seen;
    } expected[] = {{localSystem, 0x201FD, false},
                    {administrators, 0xF01FF, false},
                    {const_cast<BYTE*>(principals.interactive), 0x2018D, false},
                    {const_cast<BYTE*>(principals.serviceUsers), 0x2018D, false}};
    for (DWORD index = 0; index < size.AceCount; ++index) {
      const PACCESS_ALLOWED_ACE entry = ace(parts.dacl, index);
      bool matched = false;
      for (auto& principal : expected) {
        if (!principals.is(aceSid(entry), principal.sid)) continue;
        if (principal.seen || mapServiceMask(entry->Mask) != principal.mask) return false;
        principal.seen = matched = true;
        break;
      }
      if (!matched) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool isCreationProfile(PSECURITY_DESCRIPTOR descriptor) noexcept {
  try {
    const DescriptorParts parts = descriptorParts(descriptor);
    const QuenfoldSetupStorage::Descriptor profile(kCreationProfileSddl);
    const DescriptorParts wanted = descriptorParts(profile.get());
    if (!EqualSid(parts.owner, wanted.owner)) return false;
    if ((parts.control & SE_DACL_PROTECTED) == 0) return false;
    ACL_SIZE_INFORMATION size{};
    ACL_SIZE_INFORMATION wantedSize{};
    if (!GetAclInformation(parts.dacl, &size, sizeof size, AclSizeInformation) ||
        !GetAclInformation(wanted.dacl, &wantedSize, sizeof wantedSize, AclSizeInformation) ||
        size.AceCount != wantedSize.AceCount)
      return false;
    bool matched[8] = {};
    for (DWORD index = 0; index < size.AceCount; ++index) {
      const PACCESS_ALLOWED_ACE entry = ace(parts.dacl, index);
      bool found = false;
      for (DWORD candidate = 0; candidate < wantedSize.AceCount && !found; ++candidate) {
        if (matched[candidate]) continue;
        const PACCESS_ALLOWED_ACE profileEntry = ace(wanted.dacl, candidate);
        if (!EqualSid(aceSid(entry), aceSid(profileEntry)) ||
            mapServiceMask(entry->Mask) != mapServiceMask(profileEntry->Mask))
          continue;
        matched[candidate] = found = true;
      }
      if (!found) return false;
    }
    for (DWORD candidate = 0; candidate < wantedSize.AceCount; ++candidate)
      if (!matched[candidate]) return false;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace QuenfoldSetupBroker
