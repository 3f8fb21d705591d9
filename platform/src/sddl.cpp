// SDDL: the text form of security descriptors, both ways. Descriptors converted from text
// are laid out exactly as the binary form prescribes, and text written from a descriptor
// uses the aliases and the order of rights, flags and parts that the format defines.
#include <sddl.h>

#include <cstring>

#include "internal/security.h"

namespace standin::sec {
namespace {
struct SidAlias {
  const wchar_t* alias;
  std::uint64_t authority;
  std::vector<DWORD> subs;
};

const std::vector<SidAlias>& sidAliases() {
  static const std::vector<SidAlias> table = {
      {L"WD", 1, {0}},           {L"CO", 3, {0}},           {L"CG", 3, {1}},           {L"OW", 3, {4}},
      {L"NU", 5, {2}},           {L"IU", 5, {4}},           {L"SU", 5, {6}},           {L"AN", 5, {7}},
      {L"ED", 5, {9}},           {L"PS", 5, {10}},          {L"AU", 5, {11}},          {L"RC", 5, {12}},
      {L"SY", 5, {18}},          {L"LS", 5, {19}},          {L"NS", 5, {20}},          {L"WR", 5, {33}},
      {L"BA", 5, {32, 544}},     {L"BU", 5, {32, 545}},     {L"BG", 5, {32, 546}},     {L"PU", 5, {32, 547}},
      {L"AO", 5, {32, 548}},     {L"SO", 5, {32, 549}},     {L"PO", 5, {32, 550}},     {L"BO", 5, {32, 551}},
      {L"RE", 5, {32, 552}},     {L"RU", 5, {32, 554}},     {L"RD", 5, {32, 555}},     {L"NO", 5, {32, 556}},
      {L"MU", 5, {32, 558}},     {L"LU", 5, {32, 559}},     {L"IS", 5, {32, 568}},     {L"CY", 5, {32, 569}},
      {L"ER", 5, {32, 573}},     {L"CD", 5, {32, 574}},     {L"RA", 5, {32, 575}},     {L"ES", 5, {32, 576}},
      {L"MS", 5, {32, 577}},     {L"HA", 5, {32, 578}},     {L"AA", 5, {32, 579}},     {L"RM", 5, {32, 580}},
      {L"LW", 16, {4096}},       {L"ME", 16, {8192}},       {L"MP", 16, {8448}},       {L"HI", 16, {12288}},
      {L"SI", 16, {16384}},      {L"AC", 15, {2, 1}},
  };
  return table;
}

struct Right {
  const wchar_t* name;
  ACCESS_MASK mask;
};

// Whole masks with a name of their own, tried before a mask is spelled bit by bit.
const Right kWholeRights[] = {
    {L"FA", 0x1F01FF}, {L"FR", 0x120089}, {L"FW", 0x120116}, {L"FX", 0x1200A0},
    {L"KA", 0xF003F},  {L"KR", 0x20019},  {L"KW", 0x20006},  {L"KX", 0x20019},
};

// Single rights, in the order text is written: lowest bit first.
const Right kBitRights[] = {
    {L"CC", 0x1},        {L"DC", 0x2},        {L"LC", 0x4},        {L"SW", 0x8},        {L"RP", 0x10},
    {L"WP", 0x20},       {L"DT", 0x40},       {L"LO", 0x80},       {L"CR", 0x100},      {L"SD", 0x10000},
    {L"RC", 0x20000},    {L"WD", 0x40000},    {L"WO", 0x80000},    {L"GA", 0x10000000}, {L"GX", 0x20000000},
    {L"GW", 0x40000000}, {L"GR", 0x80000000},
};

struct Flag {
  const wchar_t* name;
  BYTE bit;
};
const Flag kAceFlags[] = {{L"OI", OBJECT_INHERIT_ACE},
                          {L"CI", CONTAINER_INHERIT_ACE},
                          {L"NP", NO_PROPAGATE_INHERIT_ACE},
                          {L"IO", INHERIT_ONLY_ACE},
                          {L"ID", INHERITED_ACE}};

std::optional<Sid> sidField(std::wstring_view text) {
  if (auto sid = sidFromAlias(text)) return sid;
  return sidFromText(text);
}

std::optional<ACCESS_MASK> rightsField(std::wstring_view text) {
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    ACCESS_MASK mask = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
      wchar_t c = text[i];
      unsigned digit;
      if (c >= L'0' && c <= L'9') digit = static_cast<unsigned>(c - L'0');
      else if (c >= L'a' && c <= L'f') digit = static_cast<unsigned>(c - L'a' + 10);
      else if (c >= L'A' && c <= L'F') digit = static_cast<unsigned>(c - L'A' + 10);
      else return std::nullopt;
      if (mask >> 28) return std::nullopt;
      mask = (mask << 4) | digit;
    }
    return mask;
  }
  if (!text.empty() && text[0] >= L'0' && text[0] <= L'9') {
    std::uint64_t mask = 0;
    for (wchar_t c : text) {
      if (c < L'0' || c > L'9') return std::nullopt;
      mask = mask * 10 + static_cast<unsigned>(c - L'0');
      if (mask > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<ACCESS_MASK>(mask);
  }
  if (text.size() % 2 != 0) return std::nullopt;
  ACCESS_MASK mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::wstring_view token = text.substr(i, 2);
    bool found = false;
    for (const auto& right : kWholeRights)
      if (token == right.name) mask |= right.mask, found = true;
    for (const auto& right : kBitRights)
      if (!found && token == right.name) mask |= right.mask, found = true;
    if (!found) return std::nullopt;
  }
  return mask;
}

std::wstring rightsText(ACCESS_MASK mask) {
  for (const auto& right : kWholeRights)
    if (mask == right.mask) return right.name;
  std::wstring text;
  ACCESS_MASK named = 0;
  for (const auto& right : kBitRights) {
    if (mask & right.mask) {
      text += right.name;
      named |= right.mask;
    }
  }
  if (mask != 0 && named == mask) return text;
  wchar_t buffer[16];
  std::swprintf(buffer, 16, L"0x%x", mask);
  return buffer;
}

std::wstring sidOrAlias(const Sid& sid) {
  if (auto alias = aliasOfSid(sid)) return *alias;
  return sidText(sid);
}

// One ACE "(type;flags;rights;object;inherited object;sid)".
DWORD parseAce(std::wstring_view body, Ace& ace) {
  std::vector<std::wstring_view> fields;
  std::size_t start = 0;
  for (;;) {
    auto semi = body.find(L';', start);
    fields.push_back(body.substr(start, semi == std::wstring_view::npos ? std::wstring_view::npos : semi - start));
    if (semi == std::wstring_view::npos) break;
    start = semi + 1;
  }
  if (fields.size() != 6) return ERROR_INVALID_PARAMETER;
  if (fields[0] == L"A") ace.type = ACCESS_ALLOWED_ACE_TYPE;
  else if (fields[0] == L"D") ace.type = ACCESS_DENIED_ACE_TYPE;
  else return ERROR_INVALID_PARAMETER;
  std::wstring_view flags = fields[1];
  if (flags.size() % 2 != 0) return ERROR_INVALID_PARAMETER;
  for (std::size_t i = 0; i < flags.size(); i += 2) {
    bool found = false;
    for (const auto& flag : kAceFlags)
      if (flags.substr(i, 2) == flag.name) ace.flags |= flag.bit, found = true;
    if (!found) return ERROR_INVALID_PARAMETER;
  }
  auto mask = rightsField(fields[2]);
  if (!mask) return ERROR_INVALID_PARAMETER;
  ace.mask = *mask;
  if (!fields[3].empty() || !fields[4].empty()) return ERROR_INVALID_PARAMETER;
  auto sid = sidField(fields[5]);
  if (!sid) return ERROR_INVALID_SID;
  ace.sid = *sid;
  return ERROR_SUCCESS;
}

DWORD parseDacl(std::wstring_view text, Descriptor& out) {
  out.control |= SE_DACL_PRESENT;
  std::size_t at = 0;
  bool noAccessControl = false;
  while (at < text.size() && text[at] != L'(') {
    std::wstring_view rest = text.substr(at);
    if (rest.starts_with(L"NO_ACCESS_CONTROL")) {
      noAccessControl = true;
      at += 17;
    } else if (rest.starts_with(L"P")) {
      out.control |= SE_DACL_PROTECTED;
      at += 1;
    } else if (rest.starts_with(L"AI")) {
      out.control |= SE_DACL_AUTO_INHERITED;
      at += 2;
    } else if (rest.starts_with(L"AR")) {
      out.control |= SE_DACL_AUTO_INHERIT_REQ;
      at += 2;
    } else {
      return ERROR_INVALID_PARAMETER;
    }
  }
  Acl acl;
  while (at < text.size()) {
    if (text[at] != L'(') return ERROR_INVALID_PARAMETER;
    auto close = text.find(L')', at);
    if (close == std::wstring_view::npos) return ERROR_INVALID_PARAMETER;
    Ace ace;
    if (DWORD error = parseAce(text.substr(at + 1, close - at - 1), ace)) return error;
    acl.aces.push_back(std::move(ace));
    at = close + 1;
  }
  if (noAccessControl) {
    if (!acl.aces.empty()) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;  // a NULL DACL: present, without an ACL
  }
  if (aclBytes(acl).size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
  out.dacl = std::move(acl);
  return ERROR_SUCCESS;
}
}  // namespace

std::optional<Sid> sidFromAlias(std::wstring_view alias) {
  for (const auto& entry : sidAliases())
    if (alias == entry.alias) return makeSid(entry.authority, entry.subs);
  return std::nullopt;
}

std::optional<std::wstring> aliasOfSid(const Sid& sid) {
  for (const auto& entry : sidAliases())
    if (makeSid(entry.authority, entry.subs) == sid) return std::wstring(entry.alias);
  return std::nullopt;
}

DWORD parseSddl(std::wstring_view text, Descriptor& out) {
  out = Descriptor{};
  std::size_t at = 0;
  bool seen[4] = {false, false, false, false};
  while (at < text.size()) {
    if (at + 1 >= text.size() || text[at + 1] != L':') return ERROR_INVALID_PARAMETER;
    wchar_t part = text[at];
    // The part runs to the next "X:" outside parentheses.
    std::size_t end = at + 2;
    int depth = 0;
    for (; end < text.size(); ++end) {
      if (text[end] == L'(') ++depth;
      else if (text[end] == L')') --depth;
      else if (depth == 0 && end + 1 < text.size() && text[end + 1] == L':' &&
               (text[end] == L'O' || text[end] == L'G' || text[end] == L'D' || text[end] == L'S'))
        break;
    }
    std::wstring_view value = text.substr(at + 2, end - at - 2);
    int index = part == L'O' ? 0 : part == L'G' ? 1 : part == L'D' ? 2 : part == L'S' ? 3 : -1;
    if (index < 0 || seen[index]) return ERROR_INVALID_PARAMETER;
    seen[index] = true;
    if (index == 0 || index == 1) {
      auto sid = sidField(value);
      if (!sid) return ERROR_INVALID_SID;
      (index == 0 ? out.owner : out.group) = *sid;
    } else if (index == 2) {
      if (DWORD error = parseDacl(value, out)) return error;
    } else {
      return ERROR_INVALID_PARAMETER;  // audit ACLs are not modelled
    }
    at = end;
  }
  return ERROR_SUCCESS;
}

std::optional<std::wstring> formatSddl(const Descriptor& d, SECURITY_INFORMATION which) {
  std::wstring text;
  if ((which & OWNER_SECURITY_INFORMATION) && d.owner) text += L"O:" + sidOrAlias(*d.owner);
  if ((which & GROUP_SECURITY_INFORMATION) && d.group) text += L"G:" + sidOrAlias(*d.group);
  if ((which & DACL_SECURITY_INFORMATION) && d.daclPresent()) {
    text += L"D:";
    if (d.control & SE_DACL_PROTECTED) text += L"P";
    if (d.control & SE_DACL_AUTO_INHERIT_REQ) text += L"AR";
    if (d.control & SE_DACL_AUTO_INHERITED) text += L"AI";
    if (!d.dacl) {
      text += L"NO_ACCESS_CONTROL";
    } else {
      for (const auto& ace : d.dacl->aces) {
        if (!ace.basic()) return std::nullopt;
        text += ace.type == ACCESS_ALLOWED_ACE_TYPE ? L"(A;" : L"(D;";
        for (const auto& flag : kAceFlags)
          if (ace.flags & flag.bit) text += flag.name;
        text += L";" + rightsText(ace.mask) + L";;;" + sidOrAlias(ace.sid) + L")";
      }
    }
  }
  return text;
}

}  // namespace standin::sec

extern "C" BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                            DWORD StringSDRevision,
                                                                            PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                            PULONG SecurityDescriptorSize) {
  if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (StringSDRevision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  standin::sec::Descriptor descriptor;
  if (DWORD error = standin::sec::parseSddl(StringSecurityDescriptor, descriptor)) {
    SetLastError(error);
    return FALSE;
  }
  std::string bytes = standin::sec::descriptorBytes(descriptor);
  void* block = standin::sec::localCopy(bytes);
  if (block == nullptr) return FALSE;
  *SecurityDescriptor = block;
  if (SecurityDescriptorSize != nullptr) *SecurityDescriptorSize = static_cast<ULONG>(bytes.size());
  return TRUE;
}

extern "C" BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                                            DWORD RequestedStringSDRevision,
                                                                            SECURITY_INFORMATION SecurityInformation,
                                                                            LPWSTR* StringSecurityDescriptor,
                                                                            PULONG StringSecurityDescriptorLen) {
  if (StringSecurityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (RequestedStringSDRevision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  auto descriptor = standin::sec::readDescriptor(SecurityDescriptor);
  if (!descriptor) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  auto text = standin::sec::formatSddl(*descriptor, SecurityInformation);
  if (!text) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text->size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return FALSE;
  std::memcpy(out, text->c_str(), (text->size() + 1) * sizeof(WCHAR));
  *StringSecurityDescriptor = out;
  if (StringSecurityDescriptorLen != nullptr) *StringSecurityDescriptorLen = static_cast<ULONG>(text->size() + 1);
  return TRUE;
}
