// The access check and descriptor inheritance, shared by every object family: a token
// against a descriptor, and the descriptor a new object gets from its parent, its
// creator's token and the descriptor the creator gave.
#pragma once
#include <windows.h>

#include "internal/security.h"
#include "internal/tokens.h"

namespace standin {

// What an open may get from privileges instead of the DACL: with backup semantics,
// SeBackupPrivilege grants reading and SeRestorePrivilege writing.
struct PrivilegeRights {
  bool backupSemantics = false;
  ACCESS_MASK backupRead = 0;
  ACCESS_MASK restoreWrite = 0;
};

// The rights a privilege-backed open of a file or directory gets.
PrivilegeRights filePrivilegeRights(bool backupSemantics);

// Checks `desired` (generic rights and MAXIMUM_ALLOWED allowed) for `token`: ACEs in
// order (a deny before an allow wins), generic mapping of ACE masks, the owner's
// implicit READ_CONTROL and WRITE_DAC (unless OWNER RIGHTS ACEs say otherwise), enabled
// privileges, and the app container's second check. Answers ERROR_SUCCESS with the
// granted (mapped) access, or ERROR_ACCESS_DENIED.
DWORD accessCheck(const sec::Descriptor& descriptor, const Token& token, ACCESS_MASK desired,
                  const GENERIC_MAPPING& mapping, const PrivilegeRights& privileges, ACCESS_MASK& granted);

// Whether the token may make `owner` the owner of an object: its user, one of its
// groups marked as owner, or anyone with SeRestorePrivilege enabled.
bool canAssignOwner(const Token& token, const sec::Sid& owner);

// The ACEs a new child inherits from its parent's DACL.
sec::Acl inheritedAces(const sec::Acl& parent, bool container, const sec::Sid& owner, const sec::Sid& group,
                       const GENERIC_MAPPING& mapping);

// The descriptor of a new object: the given descriptor's parts where present, else the
// token's defaults; a DACL from the given one (merged with inherited ACEs unless
// protected), else the parent's inheritable ACEs, else the token's default DACL.
// Answers ERROR_INVALID_OWNER when the given owner may not be assigned.
DWORD newObjectDescriptor(const sec::Descriptor* parent, const sec::Descriptor* given, bool container, const Token& token,
                          const GENERIC_MAPPING& mapping, sec::Descriptor& out);

// SetSecurityInfo's change of an existing descriptor.
struct SecurityChange {
  SECURITY_INFORMATION which = 0;
  std::optional<sec::Sid> owner, group;
  std::optional<sec::Acl> dacl;  // nullopt with DACL_SECURITY_INFORMATION: a NULL DACL
};
DWORD applySecurityChange(sec::Descriptor& current, const SecurityChange& change, const sec::Descriptor* parent,
                          bool container, const Token& token, const GENERIC_MAPPING& mapping);

}  // namespace standin
