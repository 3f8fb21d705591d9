// Security descriptors and ACLs in their binary layouts: reading them with every length
// checked, writing the self-relative form, and the Win32 calls that walk them.
#include <cstring>

#include "internal/security.h"

namespace standin::sec {
namespace {
// Builds the value from single bytes, low byte first, so the address needs no alignment: bytes 34
// 12 give 0x1234.
WORD word(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
// Each byte is widened to DWORD before its shift, because a top byte of 0x80 or more shifted by 24
// as an int would reach the sign bit.
DWORD dword(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
// Overwrites two bytes in place, low byte first. The string must already reach past at + 1, since
// nothing here makes it longer.
void putWord(std::string& out, std::size_t at, WORD v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
void putDword(std::string& out, std::size_t at, DWORD v) {
  for (int b = 0; b < 4; ++b) out[at + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
}

// ACE types whose body is a mask followed directly by a SID.
bool maskThenSid(BYTE type) {
  // SYSTEM_AUDIT_ACE_TYPE is 2, so the first test takes types 0 to 3. The further types are also
  // read as mask and SID, but for those that sidRequired leaves out, a SID that fails to parse
  // does not spoil the ACL.
  return type <= SYSTEM_AUDIT_ACE_TYPE + 1 || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE || type == 0xA ||
         type == 0xD || type == 0xE || type == SYSTEM_MANDATORY_LABEL_ACE_TYPE;
}
// Types whose SID must be valid for the ACL to be valid.
bool sidRequired(BYTE type) { return type <= SYSTEM_AUDIT_ACE_TYPE + 1 || type == SYSTEM_MANDATORY_LABEL_ACE_TYPE; }
}  // namespace

// Walks the ACEs by their own size fields and gives nullopt at the first one that does not fit.
// AclSize may be smaller than `available`, and it is the limit for the ACEs; bytes between the
// last ACE and AclSize are accepted and not kept.
std::optional<Acl> readAcl(const void* p, std::size_t available) {
  if (p == nullptr || available < sizeof(ACL)) return std::nullopt;
  auto* bytes = static_cast<const BYTE*>(p);
  Acl acl;
  acl.revision = bytes[0];
  WORD size = word(bytes + 2), count = word(bytes + 4);
  if (acl.revision < ACL_REVISION || acl.revision > ACL_REVISION_DS) return std::nullopt;
  // The size must cover the header, stay within the caller's memory and be a multiple of four.
  if (size < sizeof(ACL) || size > available || size % 4 != 0) return std::nullopt;
  std::size_t at = sizeof(ACL);
  for (WORD i = 0; i < count; ++i) {
    // The header must fit before its size field is read. With AclSize 8 and a count of 1, 8 + 4 is
    // greater than 8 and the ACL is refused.
    if (at + sizeof(ACE_HEADER) > size) return std::nullopt;
    WORD aceSize = word(bytes + at + 2);
    // A size below the header's four bytes is refused as well; a size of 0 would leave `at` in
    // place and read the same ACE again.
    if (aceSize < sizeof(ACE_HEADER) || aceSize % 4 != 0 || at + aceSize > size) return std::nullopt;
    Ace ace;
    ace.type = bytes[at];
    ace.flags = bytes[at + 1];
    bool canonical = false;
    // Eight bytes hold the ACE header and the mask, and the other eight are the shortest SID, one
    // without subauthorities.
    if (maskThenSid(ace.type) && aceSize >= 8 + 8) {
      ace.mask = dword(bytes + at + 4);
      if (auto sid = readSid(bytes + at + 8, aceSize - 8)) {
        ace.sid = *sid;
        // Canonical means that type, flags, mask and SID say all there is to say, so aceBytes can
        // rebuild the ACE. A SID with one subauthority takes 12 bytes, so the ACE must be exactly
        // 20 long; at 24 it has trailing bytes and is kept raw.
        canonical = (ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_DENIED_ACE_TYPE) &&
                    aceSize == 8 + sid->size();
      } else if (sidRequired(ace.type)) {
        return std::nullopt;
      }
    } else if (sidRequired(ace.type)) {
      return std::nullopt;
    }
    // Everything else keeps its exact bytes, so that types not understood here and trailing data
    // survive a read and a write.
    if (!canonical) ace.raw.assign(reinterpret_cast<const char*>(bytes + at), aceSize);
    acl.aces.push_back(std::move(ace));
    at += aceSize;
  }
  return acl;
}

// An ACE with raw bytes is written from them with only the flags replaced, so a changed mask or
// SID in such an ACE does not reach the output unless `raw` is cleared or changed too.
std::string aceBytes(const Ace& ace) {
  if (!ace.raw.empty()) {
    std::string raw = ace.raw;
    raw[1] = static_cast<char>(ace.flags);  // flags may have been changed by inheritance
    return raw;
  }
  std::string out(8, '\0');
  out[0] = static_cast<char>(ace.type);
  out[1] = static_cast<char>(ace.flags);
  // The size counts the 8 bytes of header and mask plus the SID: a 12-byte SID gives 20.
  putWord(out, 2, static_cast<WORD>(8 + ace.sid.size()));
  putDword(out, 4, ace.mask);
  return out + ace.sid;
}

// Size and count are worked out anew from the list, so spare room in an ACL that was read is not
// written back. The header bytes not set here stay zero.
std::string aclBytes(const Acl& acl) {
  std::string body;
  for (const auto& ace : acl.aces) body += aceBytes(ace);
  std::string out(sizeof(ACL), '\0');
  out[0] = static_cast<char>(acl.revision);
  putWord(out, 2, static_cast<WORD>(sizeof(ACL) + body.size()));
  putWord(out, 4, static_cast<WORD>(acl.aces.size()));
  return out + body;
}

// Accepts both layouts and copies the parts out, so the result does not point into the caller's
// memory. A part that is absent stays empty, while one that is there but malformed makes the whole
// read fail.
std::optional<Descriptor> readDescriptor(const void* p, std::size_t available) {
  if (p == nullptr) return std::nullopt;
  auto* bytes = static_cast<const BYTE*>(p);
  // The first four bytes hold the revision and the control word, which decides the layout, so they
  // are needed before anything else.
  if (available < 4 || bytes[0] != SECURITY_DESCRIPTOR_REVISION) return std::nullopt;
  Descriptor d;
  WORD control = word(bytes + 2);
  // The layout bit describes the source memory and not the content, so it is dropped here and set
  // again by descriptorBytes.
  d.control = control & ~SE_SELF_RELATIVE;
  if (control & SE_SELF_RELATIVE) {
    if (available < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return std::nullopt;
    DWORD owner = dword(bytes + 4), group = dword(bytes + 8), sacl = dword(bytes + 12), dacl = dword(bytes + 16);
    // An offset may not point back into the 20-byte header nor to the end or beyond: with 100
    // bytes available, 20 to 99 pass.
    auto inside = [&](DWORD offset) {
      return offset >= sizeof(SECURITY_DESCRIPTOR_RELATIVE) && offset < available;
    };
    // SIZE_MAX stands for an unknown length and is handed on unchanged; otherwise the part may use
    // what is left after its offset, 80 bytes for offset 20 of 100.
    auto rest = [&](DWORD offset) { return available == SIZE_MAX ? SIZE_MAX : available - offset; };
    if (owner != 0) {
      if (!inside(owner)) return std::nullopt;
      d.owner = readSid(bytes + owner, rest(owner));
      if (!d.owner) return std::nullopt;
    }
    if (group != 0) {
      if (!inside(group)) return std::nullopt;
      d.group = readSid(bytes + group, rest(group));
      if (!d.group) return std::nullopt;
    }
    // Without the present bit the offset is ignored, whatever it holds. With the bit and a zero
    // offset the list stays empty, yet the bit remains in `control`.
    if ((control & SE_SACL_PRESENT) && sacl != 0) {
      if (!inside(sacl)) return std::nullopt;
      d.sacl = readAcl(bytes + sacl, rest(sacl));
      if (!d.sacl) return std::nullopt;
    }
    if ((control & SE_DACL_PRESENT) && dacl != 0) {
      if (!inside(dacl)) return std::nullopt;
      d.dacl = readAcl(bytes + dacl, rest(dacl));
      if (!d.dacl) return std::nullopt;
    }
    return d;
  }
  // The absolute layout holds pointers where the relative one holds offsets; a null pointer means
  // the part is absent.
  auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(p);
  if (absolute->Owner != nullptr && !(d.owner = readSid(absolute->Owner))) return std::nullopt;
  if (absolute->Group != nullptr && !(d.group = readSid(absolute->Group))) return std::nullopt;
  if ((control & SE_SACL_PRESENT) && absolute->Sacl != nullptr && !(d.sacl = readAcl(absolute->Sacl)))
    return std::nullopt;
  if ((control & SE_DACL_PRESENT) && absolute->Dacl != nullptr && !(d.dacl = readAcl(absolute->Dacl)))
    return std::nullopt;
  return d;
}

// Puts the parts behind the fixed header in the order SACL, DACL, owner, group. With no SACL, a
// 28-byte DACL and a 12-byte owner, the DACL is at 20, the owner at 48 and the group at 60.
std::string descriptorBytes(const Descriptor& d) {
  std::string out(sizeof(SECURITY_DESCRIPTOR_RELATIVE), '\0');
  WORD control = static_cast<WORD>(d.control | SE_SELF_RELATIVE);
  // A missing SACL loses its present bit. The DACL's bit is left alone, because present with
  // offset 0 is a NULL DACL, which grants all access and differs from an empty list.
  if (!d.sacl) control &= ~SE_SACL_PRESENT;
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  putWord(out, 2, control);
  auto append = [&](std::size_t field, const std::string& part) {
    // The offset is the length so far, so it must be stored before the part is added.
    putDword(out, field, static_cast<DWORD>(out.size()));
    out += part;
  };
  if (d.sacl && (control & SE_SACL_PRESENT)) append(12, aclBytes(*d.sacl));
  if (d.dacl && (control & SE_DACL_PRESENT)) append(16, aclBytes(*d.dacl));
  if (d.owner) append(4, *d.owner);
  if (d.group) append(8, *d.group);
  return out;
}

// Replaces the generic bits by the object's own rights and keeps the others: GENERIC_READ |
// 0x10000 with a GenericRead of 0x20009 gives 0x30009.
ACCESS_MASK mapGeneric(ACCESS_MASK mask, const GENERIC_MAPPING& mapping) {
  ACCESS_MASK out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) out |= mapping.GenericRead;
  if (mask & GENERIC_WRITE) out |= mapping.GenericWrite;
  if (mask & GENERIC_EXECUTE) out |= mapping.GenericExecute;
  if (mask & GENERIC_ALL) out |= mapping.GenericAll;
  return out;
}

}  // namespace standin::sec

namespace {
// Where the parts of a descriptor lie in the caller's memory.
struct Parts {
  WORD control = 0;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr, sacl = nullptr;
};

// Checks the whole descriptor with readDescriptor first, which lets the code below use offsets and
// pointers without further tests. The results point into the caller's descriptor and last no
// longer than it does. On failure the last error is already set.
bool locate(PSECURITY_DESCRIPTOR descriptor, Parts& parts) {
  if (!standin::sec::readDescriptor(descriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  auto* bytes = static_cast<BYTE*>(descriptor);
  parts.control = static_cast<WORD>(bytes[2] | (bytes[3] << 8));
  if (parts.control & SE_SELF_RELATIVE) {
    auto* relative = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
    // Offset 0 means no such part and must become null, not the address of the descriptor itself.
    auto at = [&](DWORD offset) -> BYTE* { return offset == 0 ? nullptr : bytes + offset; };
    parts.owner = at(relative->Owner);
    parts.group = at(relative->Group);
    parts.sacl = (parts.control & SE_SACL_PRESENT) ? reinterpret_cast<PACL>(at(relative->Sacl)) : nullptr;
    parts.dacl = (parts.control & SE_DACL_PRESENT) ? reinterpret_cast<PACL>(at(relative->Dacl)) : nullptr;
  } else {
    auto* absolute = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    parts.owner = absolute->Owner;
    parts.group = absolute->Group;
    parts.sacl = (parts.control & SE_SACL_PRESENT) ? absolute->Sacl : nullptr;
    parts.dacl = (parts.control & SE_DACL_PRESENT) ? absolute->Dacl : nullptr;
  }
  return true;
}
}  // namespace

extern "C" BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  if (!standin::sec::readDescriptor(pSecurityDescriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  return TRUE;
}

// Measures the packed self-relative form by building it, so an absolute descriptor gives the size
// it would take when converted, and gaps between parts are not counted. An invalid one gives 0.
extern "C" DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  auto d = standin::sec::readDescriptor(pSecurityDescriptor);
  if (!d) return 0;
  return static_cast<DWORD>(standin::sec::descriptorBytes(*d).size());
}

extern "C" BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner,
                                                  LPBOOL lpbOwnerDefaulted) {
  Parts parts;
  if (pOwner == nullptr || lpbOwnerDefaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!locate(pSecurityDescriptor, parts)) return FALSE;
  *pOwner = parts.owner;
  *lpbOwnerDefaulted = (parts.control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

extern "C" BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup,
                                                  LPBOOL lpbGroupDefaulted) {
  Parts parts;
  if (pGroup == nullptr || lpbGroupDefaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!locate(pSecurityDescriptor, parts)) return FALSE;
  *pGroup = parts.group;
  *lpbGroupDefaulted = (parts.control & SE_GROUP_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

extern "C" BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent,
                                                 PACL* pDacl, LPBOOL lpbDaclDefaulted) {
  Parts parts;
  if (lpbDaclPresent == nullptr || pDacl == nullptr || lpbDaclDefaulted == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!locate(pSecurityDescriptor, parts)) return FALSE;
  *lpbDaclPresent = (parts.control & SE_DACL_PRESENT) ? TRUE : FALSE;
  // Without a DACL the other two outputs are left untouched. A DACL that is present may still come
  // back as a null pointer.
  if (*lpbDaclPresent) {
    *pDacl = parts.dacl;
    *lpbDaclDefaulted = (parts.control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  }
  return TRUE;
}

// Reads only the revision and the control word and does not check the parts. The revision is
// stored even when it is refused, so the caller can see what was found.
extern "C" BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                    PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision) {
  if (pSecurityDescriptor == nullptr || pControl == nullptr || lpdwRevision == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* bytes = static_cast<const BYTE*>(pSecurityDescriptor);
  *lpdwRevision = bytes[0];
  if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  *pControl = static_cast<WORD>(bytes[2] | (bytes[3] << 8));
  return TRUE;
}

extern "C" BOOL WINAPI IsValidAcl(PACL pAcl) { return standin::sec::readAcl(pAcl) ? TRUE : FALSE; }

extern "C" BOOL WINAPI GetAclInformation(PACL pAcl, LPVOID pAclInformation, DWORD nAclInformationLength,
                                         ACL_INFORMATION_CLASS dwAclInformationClass) {
  auto acl = standin::sec::readAcl(pAcl);
  if (!acl || pAclInformation == nullptr) {
    // A malformed ACL is reported ahead of a null output pointer.
    SetLastError(acl ? ERROR_INVALID_PARAMETER : ERROR_INVALID_ACL);
    return FALSE;
  }
  if (dwAclInformationClass == AclRevisionInformation) {
    if (nAclInformationLength < sizeof(ACL_REVISION_INFORMATION)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    static_cast<ACL_REVISION_INFORMATION*>(pAclInformation)->AclRevision = acl->revision;
    return TRUE;
  }
  if (dwAclInformationClass == AclSizeInformation) {
    if (nAclInformationLength < sizeof(ACL_SIZE_INFORMATION)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // Writing the parsed ACL again gives the bytes in use: AclSize 64 with one 20-byte ACE gives
    // 28 used and 36 free.
    DWORD used = static_cast<DWORD>(standin::sec::aclBytes(*acl).size());
    auto* info = static_cast<ACL_SIZE_INFORMATION*>(pAclInformation);
    info->AceCount = static_cast<DWORD>(acl->aces.size());
    info->AclBytesInUse = used;
    info->AclBytesFree = pAcl->AclSize - used;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Steps through the ACE headers in place rather than through readAcl, since the caller gets a
// pointer into its own ACL.
extern "C" BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
  if (pAcl == nullptr || pAce == nullptr || dwAceIndex >= pAcl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* bytes = reinterpret_cast<BYTE*>(pAcl);
  std::size_t at = sizeof(ACL);
  // The loop needs no end test: each step moves on by at least four bytes, so it reaches the index
  // or breaks at AclSize.
  for (DWORD i = 0;; ++i) {
    if (at + sizeof(ACE_HEADER) > pAcl->AclSize) break;
    WORD size = static_cast<WORD>(bytes[at + 2] | (bytes[at + 3] << 8));
    if (size < sizeof(ACE_HEADER) || at + size > pAcl->AclSize) break;
    if (i == dwAceIndex) {
      *pAce = bytes + at;
      return TRUE;
    }
    at += size;
  }
  // Reached when AceCount promises more ACEs than the sized area holds.
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

extern "C" void WINAPI MapGenericMask(PDWORD AccessMask, PGENERIC_MAPPING GenericMapping) {
  if (AccessMask == nullptr || GenericMapping == nullptr) return;
  *AccessMask = standin::sec::mapGeneric(*AccessMask, *GenericMapping);
}
