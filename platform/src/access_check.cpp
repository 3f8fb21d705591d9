// The access check and descriptor inheritance.
#include "internal/access_check.h"

#include <algorithm>
#include <functional>

namespace standin {
namespace {
using sec::Ace;
using sec::Acl;
using sec::Sid;

constexpr ACCESS_MASK kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
// File rights by value, so that this unit needs no file family header.
constexpr ACCESS_MASK kFileGenericRead = 0x120089, kFileGenericWrite = 0x120116, kFileTraverse = 0x20,
                      kFileAddFile = 0x2, kFileAddSubdirectory = 0x4;

// Evaluates the DACL for the SIDs `applies` accepts; owner rights included.
ACCESS_MASK evaluate(const sec::Descriptor& d, const GENERIC_MAPPING& mapping, bool isOwner,
                     const std::function<bool(const Sid&, bool deny)>& applies) {
  static const Sid ownerRights = sec::ownerRightsSid();
  const Acl& acl = *d.dacl;
  bool ownerRightsAces = false;
  for (const auto& ace : acl.aces)
    if (ace.basic() && !(ace.flags & INHERIT_ONLY_ACE) && ace.sid == ownerRights) ownerRightsAces = true;
  ACCESS_MASK allowed = 0, denied = 0;
  if (isOwner && !ownerRightsAces) allowed = READ_CONTROL | WRITE_DAC;
  for (const auto& ace : acl.aces) {
    if (!ace.basic() || (ace.flags & INHERIT_ONLY_ACE)) continue;
    bool deny = ace.type == ACCESS_DENIED_ACE_TYPE;
    bool match = ace.sid == ownerRights ? isOwner : applies(ace.sid, deny);
    if (!match) continue;
    ACCESS_MASK mask = sec::mapGeneric(ace.mask, mapping);
    if (deny) denied |= mask & ~allowed;
    else allowed |= mask & ~denied;
  }
  return allowed;
}
}  // namespace

PrivilegeRights filePrivilegeRights(bool backupSemantics) {
  return PrivilegeRights{backupSemantics, READ_CONTROL | ACCESS_SYSTEM_SECURITY | kFileGenericRead | kFileTraverse,
                         WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY | kFileGenericWrite | kFileAddFile |
                             kFileAddSubdirectory | DELETE};
}

DWORD accessCheck(const sec::Descriptor& d, const Token& token, ACCESS_MASK desired, const GENERIC_MAPPING& mapping,
                  const PrivilegeRights& privileges, ACCESS_MASK& granted) {
  granted = 0;
  bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  ACCESS_MASK wanted = sec::mapGeneric(desired & ~MAXIMUM_ALLOWED, mapping);

  ACCESS_MASK fromPrivileges = 0;
  if (token.hasEnabledPrivilege(kSeSecurity)) fromPrivileges |= ACCESS_SYSTEM_SECURITY;
  if (token.hasEnabledPrivilege(kSeTakeOwnership)) fromPrivileges |= WRITE_OWNER;
  if (privileges.backupSemantics) {
    if (token.hasEnabledPrivilege(kSeBackup)) fromPrivileges |= privileges.backupRead;
    if (token.hasEnabledPrivilege(kSeRestore)) fromPrivileges |= privileges.restoreWrite;
  }
  // ACCESS_SYSTEM_SECURITY comes from SeSecurityPrivilege (or backup/restore) only.
  if ((wanted & ACCESS_SYSTEM_SECURITY) && !(fromPrivileges & ACCESS_SYSTEM_SECURITY)) return ERROR_ACCESS_DENIED;

  ACCESS_MASK fromDacl;
  if (!d.daclPresent() || d.nullDacl()) {
    fromDacl = mapping.GenericAll | STANDARD_RIGHTS_ALL;
  } else {
    bool isOwner = d.owner && token.matches(*d.owner, false);
    fromDacl = evaluate(d, mapping, isOwner, [&](const Sid& sid, bool deny) { return token.matches(sid, deny); });
    if (token.appContainer) {
      // An app container also needs the grant to its package or to all packages.
      Sid allPackages = sec::makeSid(15, {2, 1});
      fromDacl &= evaluate(d, mapping, false, [&](const Sid& sid, bool) {
        return sid == *token.appContainer || sid == allPackages;
      });
    }
  }
  fromDacl &= ~(ACCESS_SYSTEM_SECURITY | kGenericBits | MAXIMUM_ALLOWED);
  ACCESS_MASK available = fromDacl | fromPrivileges;
  if ((wanted & ~available) != 0) return ERROR_ACCESS_DENIED;
  granted = maximum ? (available & ~ACCESS_SYSTEM_SECURITY) | wanted : wanted;
  if (granted == 0 && maximum) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

bool canAssignOwner(const Token& token, const Sid& owner) {
  if (owner == token.user) return true;
  for (const auto& g : token.groups)
    if (g.sid == owner && (g.attributes & SE_GROUP_OWNER) && (g.attributes & SE_GROUP_ENABLED)) return true;
  return token.hasEnabledPrivilege(kSeRestore);
}

Acl inheritedAces(const Acl& parent, bool container, const Sid& owner, const Sid& group, const GENERIC_MAPPING& mapping) {
  Acl out;
  out.revision = parent.revision;
  for (const auto& ace : parent.aces) {
    if (!ace.basic()) continue;
    BYTE f = ace.flags;
    bool effective = false, passOn = false;
    BYTE passFlags = 0;
    if (container) {
      if (f & CONTAINER_INHERIT_ACE) {
        effective = true;
        if (!(f & NO_PROPAGATE_INHERIT_ACE)) {
          passOn = true;
          passFlags = f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        }
      } else if ((f & OBJECT_INHERIT_ACE) && !(f & NO_PROPAGATE_INHERIT_ACE)) {
        // Meant for files only: the folder carries it on, inherit-only.
        passOn = true;
        passFlags = OBJECT_INHERIT_ACE;
      }
    } else {
      effective = (f & OBJECT_INHERIT_ACE) != 0;
    }
    if (!effective && !passOn) continue;
    bool creatorSid = ace.sid == sec::creatorOwnerSid() || ace.sid == sec::creatorGroupSid();
    bool generic = (ace.mask & kGenericBits) != 0;
    Ace child = ace;
    if (effective && passOn && !creatorSid && !generic) {
      child.flags = passFlags | INHERITED_ACE;
      out.aces.push_back(child);
      continue;
    }
    if (effective) {
      // The ACE as it applies to the child: rights mapped, creator SIDs resolved.
      Ace applied = ace;
      applied.flags = INHERITED_ACE;
      applied.mask = sec::mapGeneric(ace.mask, mapping);
      if (ace.sid == sec::creatorOwnerSid()) applied.sid = owner;
      if (ace.sid == sec::creatorGroupSid()) applied.sid = group;
      out.aces.push_back(applied);
    }
    if (passOn) {
      child.flags = passFlags | INHERIT_ONLY_ACE | INHERITED_ACE;
      out.aces.push_back(child);
    }
  }
  return out;
}

DWORD newObjectDescriptor(const sec::Descriptor* parent, const sec::Descriptor* given, bool container, const Token& token,
                          const GENERIC_MAPPING& mapping, sec::Descriptor& out) {
  out = sec::Descriptor{};
  if (given && given->owner) {
    if (!canAssignOwner(token, *given->owner)) return ERROR_INVALID_OWNER;
    out.owner = given->owner;
  } else {
    out.owner = token.owner;
  }
  out.group = given && given->group ? given->group : std::optional<Sid>(token.primaryGroup);
  std::optional<Acl> inherited;
  if (parent && parent->dacl) inherited = inheritedAces(*parent->dacl, container, *out.owner, *out.group, mapping);
  out.control = SE_DACL_PRESENT;
  if (given && given->daclPresent()) {
    if (given->nullDacl()) return ERROR_SUCCESS;
    Acl acl = *given->dacl;
    if (given->control & SE_DACL_PROTECTED) {
      out.control |= SE_DACL_PROTECTED;
    } else if (inherited) {
      for (auto& ace : acl.aces) ace.flags &= ~INHERITED_ACE;
      acl.aces.insert(acl.aces.end(), inherited->aces.begin(), inherited->aces.end());
      out.control |= SE_DACL_AUTO_INHERITED;
    }
    out.dacl = std::move(acl);
    return ERROR_SUCCESS;
  }
  if (inherited && !inherited->aces.empty()) {
    out.dacl = std::move(*inherited);
    out.control |= SE_DACL_AUTO_INHERITED;
  } else {
    out.dacl = token.defaultDacl;
  }
  return ERROR_SUCCESS;
}

DWORD applySecurityChange(sec::Descriptor& current, const SecurityChange& change, const sec::Descriptor* parent,
                          bool container, const Token& token, const GENERIC_MAPPING& mapping) {
  sec::Descriptor next = current;
  if (change.which & OWNER_SECURITY_INFORMATION) {
    if (!change.owner) return ERROR_INVALID_PARAMETER;
    if (!canAssignOwner(token, *change.owner)) return ERROR_INVALID_OWNER;
    next.owner = change.owner;
  }
  if (change.which & GROUP_SECURITY_INFORMATION) {
    if (!change.group) return ERROR_INVALID_PARAMETER;
    next.group = change.group;
  }
  if (change.which & DACL_SECURITY_INFORMATION) {
    bool protect = (change.which & PROTECTED_DACL_SECURITY_INFORMATION) != 0 ||
                   (!(change.which & UNPROTECTED_DACL_SECURITY_INFORMATION) && (current.control & SE_DACL_PROTECTED));
    next.control &= ~(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED);
    next.control |= SE_DACL_PRESENT;
    if (!change.dacl) {
      next.dacl.reset();
    } else if (protect) {
      next.control |= SE_DACL_PROTECTED;
      next.dacl = change.dacl;
    } else {
      // Explicit ACEs as given, then what the parent passes on now.
      Acl acl;
      acl.revision = change.dacl->revision;
      for (const auto& ace : change.dacl->aces)
        if (!(ace.flags & INHERITED_ACE)) acl.aces.push_back(ace);
      if (parent && parent->dacl) {
        Acl inherited = inheritedAces(*parent->dacl, container, next.owner.value_or(token.owner),
                                      next.group.value_or(token.primaryGroup), mapping);
        acl.aces.insert(acl.aces.end(), inherited.aces.begin(), inherited.aces.end());
      }
      next.control |= SE_DACL_AUTO_INHERITED;
      next.dacl = std::move(acl);
    }
  }
  if (sec::aclBytes(next.dacl.value_or(Acl{})).size() > 0xFFFF) return ERROR_INVALID_ACL;
  current = std::move(next);
  return ERROR_SUCCESS;
}

}  // namespace standin
