// The security family's own model: SIDs as their binary bytes, ACLs and descriptors as
// checked values, and their conversions to and from the binary and SDDL forms. Every
// reader bounds what it reads; nothing here trusts a length it has not compared.
#pragma once
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin::sec {

// A SID as its exact bytes (8 + 4 × sub-authority count).
using Sid = std::string;

// Length of the SID at p when it is well formed (revision 1, at most 15 sub-authorities)
// and fits in `available` bytes; 0 otherwise.
std::size_t sidLength(const void* p, std::size_t available = SIZE_MAX);
std::optional<Sid> readSid(const void* p, std::size_t available = SIZE_MAX);
Sid makeSid(std::uint64_t authority, const std::vector<DWORD>& subAuthorities);
std::uint64_t sidAuthority(const Sid& sid);
std::vector<DWORD> sidSubAuthorities(const Sid& sid);
// "S-1-5-18"; string SIDs only (no alias).
std::wstring sidText(const Sid& sid);
// Parses "S-1-..." (decimal or 0x-hex authority); no aliases.
std::optional<Sid> sidFromText(std::wstring_view text);
// The SIDs that need no machine: well-known types without a domain part.
std::optional<Sid> wellKnownSid(WELL_KNOWN_SID_TYPE type);
// NT SERVICE\<name>: S-1-5-80 and the five words of SHA-1 over the upper-cased UTF-16LE name.
Sid serviceSid(std::wstring_view serviceName);

// Commonly used SIDs.
Sid systemSid();          // S-1-5-18
Sid administratorsSid();  // S-1-5-32-544
Sid usersSid();           // S-1-5-32-545
Sid everyoneSid();        // S-1-1-0
Sid creatorOwnerSid();    // S-1-3-0
Sid creatorGroupSid();    // S-1-3-1
Sid ownerRightsSid();     // S-1-3-4

struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  ACCESS_MASK mask = 0;
  Sid sid;
  // The whole ACE's bytes for types this model does not interpret (kept as they came).
  std::string raw;
  bool basic() const { return raw.empty(); }
};

struct Acl {
  BYTE revision = ACL_REVISION;
  std::vector<Ace> aces;
};

struct Descriptor {
  WORD control = 0;  // never carries SE_SELF_RELATIVE here
  std::optional<Sid> owner, group;
  // dacl empty with SE_DACL_PRESENT set is a NULL DACL (no protection at all).
  std::optional<Acl> dacl;
  std::optional<Acl> sacl;
  bool daclPresent() const { return (control & SE_DACL_PRESENT) != 0; }
  bool nullDacl() const { return daclPresent() && !dacl; }
};

// ACL bytes: reads AclSize bytes at most; nullopt when malformed.
std::optional<Acl> readAcl(const void* p, std::size_t available = SIZE_MAX);
std::string aclBytes(const Acl& acl);
std::string aceBytes(const Ace& ace);

// Reads a descriptor in the self-relative or the absolute form.
std::optional<Descriptor> readDescriptor(const void* p, std::size_t available = SIZE_MAX);
// The self-relative form: header, SACL, DACL, owner, group.
std::string descriptorBytes(const Descriptor& descriptor);

// SDDL. parseSddl answers a Win32 code; formatSddl writes the parts `which` asks for.
DWORD parseSddl(std::wstring_view text, Descriptor& out);
// nullopt when an ACE has no SDDL form here.
std::optional<std::wstring> formatSddl(const Descriptor& descriptor, SECURITY_INFORMATION which);
// The SID an SDDL alias names ("SY", "BA", ...), and the alias of a SID if it has one.
std::optional<Sid> sidFromAlias(std::wstring_view alias);
std::optional<std::wstring> aliasOfSid(const Sid& sid);

// Generic rights in `mask` replaced by the mapping's specific rights.
ACCESS_MASK mapGeneric(ACCESS_MASK mask, const GENERIC_MAPPING& mapping);

// A block from LocalAlloc holding `bytes`; nullptr (ERROR_NOT_ENOUGH_MEMORY) on failure.
void* localCopy(const std::string& bytes);

}  // namespace standin::sec
