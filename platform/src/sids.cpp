// SIDs: the binary layout, their text form, well-known and per-service SIDs.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "internal/security.h"
#include "internal/unicode.h"

namespace standin::sec {

// Returns the byte length of the SID at p, or 0 when it is not valid. The layout is one revision
// byte, one count byte, six authority bytes and then four bytes per subauthority, so a count of 2
// gives 8 + 4 * 2 = 16. The eight fixed bytes must be available before the count is read.
std::size_t sidLength(const void* p, std::size_t available) {
  if (p == nullptr || available < 8) return 0;
  auto* bytes = static_cast<const BYTE*>(p);
  if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) return 0;
  std::size_t length = 8 + 4 * static_cast<std::size_t>(bytes[1]);
  return length <= available ? length : 0;
}

// Copies exactly the length the SID declares, dropping bytes that follow it in the buffer. Two
// equal SIDs therefore compare equal as Sid values, which EqualSid and IsWellKnownSid rely on.
std::optional<Sid> readSid(const void* p, std::size_t available) {
  std::size_t length = sidLength(p, available);
  if (length == 0) return std::nullopt;
  return Sid(static_cast<const char*>(p), length);
}

// Builds the binary form that sidLength accepts. The number of subauthorities is not checked here,
// so callers must keep it within SID_MAX_SUB_AUTHORITIES, as sidFromText does.
Sid makeSid(std::uint64_t authority, const std::vector<DWORD>& subAuthorities) {
  Sid sid(8 + 4 * subAuthorities.size(), '\0');
  sid[0] = SID_REVISION;
  sid[1] = static_cast<char>(subAuthorities.size());
  // The top byte goes first: authority 5 is stored as 00 00 00 00 00 05.
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<char>((authority >> (8 * (5 - i))) & 0xFF);  // big-endian
  // Subauthorities are little-endian, the opposite of the authority: 544 is 0x220 and becomes 20
  // 02 00 00. Shifting out each byte keeps the result independent of the host's byte order.
  for (std::size_t i = 0; i < subAuthorities.size(); ++i)
    for (int b = 0; b < 4; ++b) sid[8 + 4 * i + b] = static_cast<char>((subAuthorities[i] >> (8 * b)) & 0xFF);
  return sid;
}

// Expects at least the eight fixed bytes, which a Sid from readSid or makeSid has.
std::uint64_t sidAuthority(const Sid& sid) {
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | static_cast<BYTE>(sid[2 + i]);
  return authority;
}

// Takes the number of subauthorities from the size of the Sid, not from its count byte. The two
// agree for values made by readSid and makeSid.
std::vector<DWORD> sidSubAuthorities(const Sid& sid) {
  std::vector<DWORD> out;
  for (std::size_t i = 8; i + 4 <= sid.size(); i += 4) {
    DWORD value = 0;
    // Starts at the highest byte and shifts it up, so 20 02 00 00 reads back as 0x220, or 544.
    for (int b = 3; b >= 0; --b) value = (value << 8) | static_cast<BYTE>(sid[i + b]);
    out.push_back(value);
  }
  return out;
}

// The revision is written as a fixed 1, the only one that sidLength and sidFromText let through.
std::wstring sidText(const Sid& sid) {
  std::wstring text = L"S-1-";
  std::uint64_t authority = sidAuthority(sid);
  // An authority of 2^32 or more is written in hexadecimal with 12 digits, which sidFromText can
  // read back. The text takes 14 characters plus the terminator, so it fits the buffer.
  if (authority >> 32) {
    wchar_t buffer[20];
    std::swprintf(buffer, 20, L"0x%012llX", static_cast<unsigned long long>(authority));
    text += buffer;
  } else {
    text += std::to_wstring(authority);
  }
  for (DWORD sub : sidSubAuthorities(sid)) text += L"-" + std::to_wstring(sub);
  return text;
}

namespace {
// Reads an unsigned decimal (or, with allowHex, 0x-prefixed hexadecimal) number no
// larger than `limit`; no sign, no blanks, no empty digits.
bool readNumber(std::wstring_view text, std::size_t& at, std::uint64_t limit, bool allowHex, std::uint64_t& value) {
  unsigned base = 10;
  if (allowHex && at + 1 < text.size() && text[at] == L'0' && (text[at + 1] == L'x' || text[at + 1] == L'X')) {
    base = 16;
    at += 2;
  }
  // Taken after the prefix is skipped, so a bare "0x" counts as having no digits and fails.
  std::size_t start = at;
  value = 0;
  while (at < text.size()) {
    wchar_t c = text[at];
    unsigned digit;
    if (c >= L'0' && c <= L'9') digit = static_cast<unsigned>(c - L'0');
    else if (base == 16 && c >= L'a' && c <= L'f') digit = static_cast<unsigned>(c - L'a' + 10);
    else if (base == 16 && c >= L'A' && c <= L'F') digit = static_cast<unsigned>(c - L'A' + 10);
    else break;
    // Checks before multiplying, so the value can neither pass the limit nor wrap. With limit 255
    // and value 25, a digit 5 gives (255 - 5) / 10 = 25 and is accepted, while a digit 6 gives 24
    // and is refused.
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
    ++at;
  }
  // On success the position rests on the first character that is not a digit; the caller decides
  // whether that character may follow.
  return at > start;
}
}  // namespace

// Parses the numeric form only, with either case of the leading S; aliases are left to
// ConvertStringSidToSidW. The whole text must be consumed, since each remaining piece has to be a
// dash followed by a number.
std::optional<Sid> sidFromText(std::wstring_view text) {
  if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-') return std::nullopt;
  std::size_t at = 2;
  std::uint64_t revision = 0, authority = 0;
  if (!readNumber(text, at, 0xFF, false, revision) || revision != SID_REVISION) return std::nullopt;
  if (at >= text.size() || text[at] != L'-') return std::nullopt;
  ++at;
  // The authority has six bytes, hence the 48-bit limit. It is the only part that may be
  // hexadecimal.
  if (!readNumber(text, at, 0xFFFFFFFFFFFFull, true, authority)) return std::nullopt;
  std::vector<DWORD> subs;
  // May run zero times, so "S-1-5" is a valid SID without subauthorities. "S-1-5-" is refused
  // because no digits follow its last dash.
  while (at < text.size()) {
    if (text[at] != L'-') return std::nullopt;
    ++at;
    std::uint64_t sub = 0;
    if (!readNumber(text, at, 0xFFFFFFFFull, false, sub)) return std::nullopt;
    subs.push_back(static_cast<DWORD>(sub));
    // Refuses the text as soon as there is one subauthority too many, which keeps makeSid's
    // precondition.
    if (subs.size() > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  }
  return makeSid(authority, subs);
}

namespace {
struct WellKnown {
  WELL_KNOWN_SID_TYPE type;
  std::uint64_t authority;
  std::vector<DWORD> subs;
};

// The table is built on the first call and then shared, which the language makes thread-safe for a
// local static.
const std::vector<WellKnown>& wellKnownTable() {
  static const std::vector<WellKnown> table = {
      {WinNullSid, 0, {0}},
      {WinWorldSid, 1, {0}},
      {WinLocalSid, 2, {0}},
      {WinCreatorOwnerSid, 3, {0}},
      {WinCreatorGroupSid, 3, {1}},
      {WinCreatorOwnerServerSid, 3, {2}},
      {WinCreatorGroupServerSid, 3, {3}},
      {WinCreatorOwnerRightsSid, 3, {4}},
      {WinNtAuthoritySid, 5, {}},
      {WinDialupSid, 5, {1}},
      {WinNetworkSid, 5, {2}},
      {WinBatchSid, 5, {3}},
      {WinInteractiveSid, 5, {4}},
      {WinServiceSid, 5, {6}},
      {WinAnonymousSid, 5, {7}},
      {WinProxySid, 5, {8}},
      {WinEnterpriseControllersSid, 5, {9}},
      {WinSelfSid, 5, {10}},
      {WinAuthenticatedUserSid, 5, {11}},
      {WinRestrictedCodeSid, 5, {12}},
      {WinTerminalServerSid, 5, {13}},
      {WinRemoteLogonIdSid, 5, {14}},
      {WinLocalSystemSid, 5, {18}},
      {WinLocalServiceSid, 5, {19}},
      {WinNetworkServiceSid, 5, {20}},
      {WinBuiltinDomainSid, 5, {32}},
      {WinBuiltinAdministratorsSid, 5, {32, 544}},
      {WinBuiltinUsersSid, 5, {32, 545}},
      {WinBuiltinGuestsSid, 5, {32, 546}},
      {WinBuiltinPowerUsersSid, 5, {32, 547}},
      {WinThisOrganizationCertificateSid, 5, {65, 1}},
      {WinUntrustedLabelSid, 16, {0}},
      {WinLowLabelSid, 16, {4096}},
      {WinMediumLabelSid, 16, {8192}},
      {WinMediumPlusLabelSid, 16, {8448}},
      {WinHighLabelSid, 16, {12288}},
      {WinSystemLabelSid, 16, {16384}},
      {WinConsoleLogonSid, 2, {1}},
      {WinApplicationPackageAuthoritySid, 15, {2}},
      {WinBuiltinAnyPackageSid, 15, {2, 1}},
  };
  return table;
}
}  // namespace

// Returns nothing for a type that is not in the table; CreateWellKnownSid turns that into
// ERROR_INVALID_PARAMETER.
std::optional<Sid> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  for (const auto& entry : wellKnownTable())
    if (entry.type == type) return makeSid(entry.authority, entry.subs);
  return std::nullopt;
}

// Derives the SID from the name alone: S-1-5-80 followed by the SHA-1 digest of the upper-cased
// UTF-16LE name as five numbers. Upper-casing makes the result independent of the case the caller
// used, and changing the encoding would change each service's SID.
Sid serviceSid(std::wstring_view serviceName) {
  std::wstring upper;
  for (wchar_t c : serviceName) upper += standin::upcase(c);
  std::string bytes = standin::toUtf16le(upper);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  std::vector<DWORD> subs = {80};
  // Five words of four bytes use up the 20 bytes of a SHA-1 digest. Each is read little-endian, so
  // makeSid writes the digest bytes back in their original order.
  for (int word = 0; word < 5; ++word) {
    DWORD value = 0;
    for (int b = 3; b >= 0; --b) value = (value << 8) | digest[4 * word + b];
    subs.push_back(value);
  }
  return makeSid(5, subs);
}

// These shortcuts repeat values from wellKnownTable, here S-1-5-18. Keep both in step, or
// IsWellKnownSid will no longer recognise what they return.
Sid systemSid() { return makeSid(5, {18}); }
Sid administratorsSid() { return makeSid(5, {32, 544}); }
Sid usersSid() { return makeSid(5, {32, 545}); }
Sid everyoneSid() { return makeSid(1, {0}); }
Sid creatorOwnerSid() { return makeSid(3, {0}); }
Sid creatorGroupSid() { return makeSid(3, {1}); }
Sid ownerRightsSid() { return makeSid(3, {4}); }

// Returns a LocalAlloc block that the receiver releases with LocalFree, or null when the
// allocation fails.
void* localCopy(const std::string& bytes) {
  void* block = LocalAlloc(LMEM_FIXED, bytes.size());
  if (block == nullptr) return nullptr;
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

}  // namespace standin::sec

using standin::sec::Sid;

// The domain argument is ignored, as the table holds complete SIDs.
extern "C" BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID, PSID pSid, DWORD* cbSid) {
  if (cbSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto sid = standin::sec::wellKnownSid(WellKnownSidType);
  if (!sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A missing or short buffer gets the required size, such as 16 bytes for the administrators
  // group, so the caller can retry.
  if (pSid == nullptr || *cbSid < sid->size()) {
    *cbSid = static_cast<DWORD>(sid->size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(pSid, sid->data(), sid->size());
  *cbSid = static_cast<DWORD>(sid->size());
  return TRUE;
}

extern "C" BOOL WINAPI IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE WellKnownSidType) {
  auto sid = standin::sec::readSid(pSid);
  auto known = standin::sec::wellKnownSid(WellKnownSidType);
  // Both must be present before they are compared; otherwise an invalid SID and an unknown type,
  // both empty, would count as a match.
  return sid && known && *sid == *known ? TRUE : FALSE;
}

extern "C" BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
  if (StringSid == nullptr || Sid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring_view text = StringSid;
  auto sid = standin::sec::sidFromText(text);
  // Aliases are tried only after the numeric form has failed, so text that parses as a SID is
  // never looked up as an alias.
  if (!sid) sid = standin::sec::sidFromAlias(text);
  if (!sid) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  *Sid = standin::sec::localCopy(*sid);
  return *Sid != nullptr ? TRUE : FALSE;
}

extern "C" BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
  if (StringSid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null SID also ends up here as invalid, since sidLength returns 0 for it.
  auto sid = standin::sec::readSid(Sid);
  if (!sid) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::wstring text = standin::sec::sidText(*sid);
  // The caller releases the string with LocalFree.
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return FALSE;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *StringSid = out;
  return TRUE;
}

extern "C" BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
  auto a = standin::sec::readSid(pSid1);
  auto b = standin::sec::readSid(pSid2);
  if (!a || !b) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Clears the last error so that a FALSE for two valid but different SIDs can be told apart from
  // a FALSE for an invalid one.
  SetLastError(ERROR_SUCCESS);
  return *a == *b ? TRUE : FALSE;
}

extern "C" BOOL WINAPI IsValidSid(PSID pSid) { return standin::sec::sidLength(pSid) != 0 ? TRUE : FALSE; }

// Computes the length from the count byte alone, without checking revision or count, so the caller
// must pass a valid SID. A count of 5 gives 28.
extern "C" DWORD WINAPI GetLengthSid(PSID pSid) {
  return pSid == nullptr ? 0 : 8 + 4 * static_cast<DWORD>(static_cast<const BYTE*>(pSid)[1]);
}

// The source is checked before the destination, so an invalid SID is reported even when the buffer
// is too small as well.
extern "C" BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  auto sid = standin::sec::readSid(pSourceSid);
  if (!sid) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  if (pDestinationSid == nullptr || nDestinationSidLength < sid->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(pDestinationSid, sid->data(), sid->size());
  return TRUE;
}

// This and the next two functions return pointers into the caller's SID, not copies. They last
// only as long as that SID, and writing through them changes it.
extern "C" PSID_IDENTIFIER_AUTHORITY WINAPI GetSidIdentifierAuthority(PSID pSid) {
  return &static_cast<PISID>(pSid)->IdentifierAuthority;
}

extern "C" PUCHAR WINAPI GetSidSubAuthorityCount(PSID pSid) { return &static_cast<PISID>(pSid)->SubAuthorityCount; }

// The index is not compared with the count, so the caller must keep it below that. Index 1 lies at
// byte 8 + 4 = 12.
extern "C" PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
  // SubAuthority is declared with one element; the SID's real count follows it in memory.
  auto* bytes = static_cast<BYTE*>(pSid) + offsetof(SID, SubAuthority) + sizeof(DWORD) * nSubAuthority;
  return reinterpret_cast<PDWORD>(bytes);
}
