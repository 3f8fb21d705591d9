#include "launcher/NativeHost/uninstall/purge_private_acl.h"

#include <aclapi.h>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcherhandle.h"

namespace PurgeCustody {
namespace {
using QuenfoldSetupMaintenance::Detail::fail;
using QuenfoldSetupMaintenance::Detail::require;

constexpr DWORD kFileAllAccess = 0x1F01FF;

bool fullAccess(ACCESS_MASK mask) { return (mask & kFileAllAccess) == kFileAllAccess || (mask & GENERIC_ALL) != 0; }
}  // namespace

void privateAcl(HANDLE object) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &raw);
  const QuenfoldLauncher::LocalMemory descriptor(raw);  // freed on every path, also when the call failed
  require(status == ERROR_SUCCESS && descriptor.valid() && dacl != nullptr, "Probe private ACL readable");

  alignas(DWORD) BYTE system[SECURITY_MAX_SID_SIZE] = {};
  alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  DWORD systemSize = sizeof system, administratorsSize = sizeof administrators;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administratorsSize))
    fail("Private custody SIDs", GetLastError());
  const auto privileged = [&](PSID sid) { return EqualSid(sid, system) || EqualSid(sid, administrators); };

  require(owner != nullptr && privileged(owner), "Privileged custody owner only");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor.get(), &control, &revision)) fail("Custody descriptor flags", GetLastError());
  require((control & SE_DACL_PROTECTED) != 0, "Protected custody ACL");

  bool systemSeen = false, administratorsSeen = false;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* raw = nullptr;
    if (!GetAce(dacl, index, &raw)) fail("Read custody ACE", GetLastError());
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    require(header->AceType == ACCESS_ALLOWED_ACE_TYPE, "Only explicit allowed custody ACEs");
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    const PSID sid = const_cast<DWORD*>(&ace->SidStart);
    require(privileged(sid) && (header->AceFlags & INHERITED_ACE) == 0 && fullAccess(ace->Mask), "No unprivileged custody writer/reader");
    systemSeen = systemSeen || EqualSid(sid, system);
    administratorsSeen = administratorsSeen || EqualSid(sid, administrators);
  }
  require(systemSeen && administratorsSeen, "Both custody principals present");
}

}  // namespace PurgeCustody
