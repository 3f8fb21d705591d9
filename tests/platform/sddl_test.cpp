// SIDs, security descriptors and SDDL: binary layouts, text forms and the calls that
// walk descriptors and ACLs.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/machine_fixture.h"

namespace {
std::string hex(const void* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<const unsigned char*>(p)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::wstring sidString(PSID sid) {
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(sid, &text));
  std::wstring out = text != nullptr ? text : L"";
  LocalFree(text);
  return out;
}

struct Converted {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  explicit Converted(const wchar_t* sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &size)) << sddl;
  }
  ~Converted() { LocalFree(sd); }
  std::wstring text(SECURITY_INFORMATION which = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                 DACL_SECURITY_INFORMATION) const {
    LPWSTR out = nullptr;
    EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, which, &out, nullptr));
    std::wstring s = out != nullptr ? out : L"";
    LocalFree(out);
    return s;
  }
};

using SidLookup = quenfold::testing::MachineTest;

TEST_F(SidLookup, PerServiceSidsDeriveFromTheUpperCasedName) {
  struct Case {
    const wchar_t* account;
    const wchar_t* sid;
  };
  const Case cases[] = {
      {L"NT SERVICE\\TrustedInstaller", L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      {L"NT SERVICE\\trustedinstaller", L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
  };
  for (const auto& c : cases) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    WCHAR domain[64];
    DWORD domainSize = 64;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountNameW(nullptr, c.account, sid, &sidSize, domain, &domainSize, &use)) << c.account;
    EXPECT_EQ(sidString(sid), c.sid);
    EXPECT_EQ(std::wstring(domain), L"NT SERVICE");
    EXPECT_EQ(use, SidTypeWellKnownGroup);
  }
}

TEST(Sids, StringFormsRoundTripAndRejectMalformedText) {
  const wchar_t* good[] = {L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-21-1-2-3-1001", L"S-1-16-12288", L"S-1-5",
                           L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
  for (auto text : good) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(text, &sid)) << text;
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_EQ(sidString(sid), text);
    LocalFree(sid);
  }
  const wchar_t* bad[] = {L"", L"S-", L"S-2-5-18", L"S-1-5-", L"S-1--5", L"S-1-5-18x", L"S-1-5-4294967296",
                          L"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", L"X-1-5-18", L"S-1-+5"};
  for (auto text : bad) {
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid)) << text;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID)) << text;
  }
  // Aliases are accepted as SID text too.
  PSID system = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"SY", &system));
  EXPECT_TRUE(IsWellKnownSid(system, WinLocalSystemSid));
  LocalFree(system);
}

TEST(Sids, WellKnownSidsHaveTheirBinaryLayout) {
  struct Case {
    WELL_KNOWN_SID_TYPE type;
    const char* bytes;
  };
  const Case cases[] = {
      {WinLocalSystemSid, "010100000000000512000000"},
      {WinBuiltinAdministratorsSid, "01020000000000052000000020020000"},
      {WinBuiltinUsersSid, "01020000000000052000000021020000"},
      {WinWorldSid, "010100000000000100000000"},
      {WinBuiltinAnyPackageSid, "010200000000000f0200000001000000"},
  };
  for (const auto& c : cases) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    EXPECT_FALSE(CreateWellKnownSid(c.type, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size * 2, std::strlen(c.bytes));
    ASSERT_TRUE(CreateWellKnownSid(c.type, nullptr, sid, &size));
    EXPECT_EQ(hex(sid, size), c.bytes);
    EXPECT_EQ(GetLengthSid(sid), size);
    EXPECT_TRUE(IsWellKnownSid(sid, c.type));
    BYTE copy[SECURITY_MAX_SID_SIZE];
    EXPECT_FALSE(CopySid(size - 1, copy, sid));
    ASSERT_TRUE(CopySid(sizeof copy, copy, sid));
    EXPECT_TRUE(EqualSid(copy, sid));
  }
  BYTE broken[12] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // revision 2
  EXPECT_FALSE(IsValidSid(broken));
  broken[0] = 1;
  broken[1] = 16;  // more sub-authorities than a SID may have
  EXPECT_FALSE(IsValidSid(broken));
}

TEST(Sddl, ConvertsToTheSelfRelativeLayout) {
  struct Case {
    const wchar_t* sddl;
    const char* bytes;
  };
  const Case cases[] = {
      // header (control 0x9004), DACL, owner, group
      {L"O:SYG:SYD:P(A;;FA;;;SY)",
       "01000490300000003c00000000000000140000000200"
       "1c000100000000001400ff011f00010100000000000512000000"
       "010100000000000512000000010100000000000512000000"},
      // the two ACE types, inheritance flags and a hex mask
      {L"D:(D;OICI;GA;;;AN)(A;IO;0x100183;;;BA)",
       "010004800000000000000000000000001400000002003400020000000103140000000010010100000000000507000000"
       "0008180083011000010200000000000520000000200200 00"},
      // an empty DACL and a NULL DACL
      {L"O:BAD:", "010004801c000000000000000000000014000000020008000000000001020000000000052000000020020000"},
      {L"D:NO_ACCESS_CONTROL", "0100048000000000000000000000000000000000"},
      {L"", "0100008000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    Converted converted(c.sddl);
    std::string expected;
    for (const char* p = c.bytes; *p; ++p)
      if (*p != ' ') expected += *p;
    EXPECT_EQ(hex(converted.sd, converted.size), expected) << c.sddl;
    EXPECT_EQ(GetSecurityDescriptorLength(converted.sd), converted.size);
    EXPECT_TRUE(IsValidSecurityDescriptor(converted.sd));
  }
}

TEST(Sddl, TextRoundTripsExactly) {
  const wchar_t* texts[] = {
      L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)",
      L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)",
      L"D:P(D;;GA;;;AN)(D;;GA;;;NU)(A;;0x100183;;;BA)(A;;0x100183;;;S-1-5-5-0-123456)",
      L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;S-1-5-80-1-2-3-4-5)(A;;GA;;;BA)(A;;0x2008d;;;BU)",
      L"D:PAI(A;OICIIO;GA;;;CO)(A;OICINPID;FR;;;AU)(A;;SDRCWDWO;;;IU)(A;;FW;;;SU)(A;;FX;;;WD)(A;;GRGWGX;;;AC)",
      L"D:NO_ACCESS_CONTROL",
      L"O:S-1-5-21-1-2-3-1001D:",
  };
  for (auto text : texts) {
    Converted converted(text);
    std::wstring expected = text;
    // Rights are written in their canonical form: whole names first, else bit by bit, else hex.
    if (expected.find(L"FRFX") != std::wstring::npos) expected.replace(expected.find(L"FRFX"), 4, L"0x1200a9");
    while (expected.find(L"FRFX") != std::wstring::npos) expected.replace(expected.find(L"FRFX"), 4, L"0x1200a9");
    if (expected.find(L"0x2008d") != std::wstring::npos) expected.replace(expected.find(L"0x2008d"), 7, L"CCLCSWLORC");
    if (expected.find(L"GRGWGX") != std::wstring::npos) expected.replace(expected.find(L"GRGWGX"), 6, L"GXGWGR");
    EXPECT_EQ(converted.text(), expected);
  }
}

TEST(Sddl, WritesOnlyTheRequestedParts) {
  Converted converted(L"O:BAG:SYD:P(A;;FA;;;SY)");
  EXPECT_EQ(converted.text(OWNER_SECURITY_INFORMATION), L"O:BA");
  EXPECT_EQ(converted.text(DACL_SECURITY_INFORMATION), L"D:P(A;;FA;;;SY)");
  EXPECT_EQ(converted.text(GROUP_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION), L"O:BAG:SY");
}

TEST(Sddl, RefusesMalformedText) {
  const wchar_t* bad[] = {L"O:", L"O:XX", L"X:SY", L"O:SYO:SY", L"D:(A;;FA;;;SY", L"D:(A;;FA;;SY)", L"D:(Q;;FA;;;SY)",
                          L"D:(A;ZZ;FA;;;SY)", L"D:(A;;QQ;;;SY)", L"D:(A;;FA;;;S-1-5-)", L"D:X(A;;FA;;;SY)",
                          L"D:(A;;FA;1234;;SY)", L"D:NO_ACCESS_CONTROL(A;;FA;;;SY)", L"D:(A;;0xZ;;;SY)"};
  for (auto text : bad) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, nullptr)) << text;
    EXPECT_EQ(sd, nullptr);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", 2, &sd, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
}

TEST(Descriptors, PartsPointIntoTheDescriptor) {
  Converted converted(L"O:BAG:SYD:P(A;OICI;FA;;;SY)(D;;WD;;;WD)");
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = TRUE, present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorOwner(converted.sd, &owner, &defaulted));
  EXPECT_FALSE(defaulted);
  EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  auto* base = static_cast<BYTE*>(converted.sd);
  EXPECT_GE(static_cast<BYTE*>(owner), base);
  EXPECT_LT(static_cast<BYTE*>(owner), base + converted.size);
  ASSERT_TRUE(GetSecurityDescriptorGroup(converted.sd, &group, &defaulted));
  EXPECT_TRUE(IsWellKnownSid(group, WinLocalSystemSid));
  ASSERT_TRUE(GetSecurityDescriptorDacl(converted.sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  EXPECT_TRUE(IsValidAcl(dacl));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(converted.sd, &control, &revision));
  EXPECT_EQ(revision, 1u);
  EXPECT_EQ(control, SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT);

  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
  EXPECT_EQ(info.AceCount, 2u);
  EXPECT_EQ(info.AclBytesInUse, dacl->AclSize);
  EXPECT_EQ(info.AclBytesFree, 0u);
  EXPECT_FALSE(GetAclInformation(dacl, &info, sizeof info - 1, AclSizeInformation));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  void* first = nullptr;
  void* second = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &first));
  ASSERT_TRUE(GetAce(dacl, 1, &second));
  EXPECT_FALSE(GetAce(dacl, 2, &second));
  auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(first);
  EXPECT_EQ(allow->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allow->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  EXPECT_EQ(allow->Mask, 0x1F01FFu);
  EXPECT_TRUE(IsWellKnownSid(&allow->SidStart, WinLocalSystemSid));
  auto* deny = static_cast<ACCESS_DENIED_ACE*>(second);
  EXPECT_EQ(deny->Header.AceType, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(deny->Mask, static_cast<ACCESS_MASK>(WRITE_DAC));
  EXPECT_TRUE(IsWellKnownSid(&deny->SidStart, WinWorldSid));
}

TEST(Descriptors, NullAndAbsentDaclsAreDistinguished) {
  BOOL present = TRUE, defaulted = FALSE;
  PACL dacl = reinterpret_cast<PACL>(1);
  Converted none(L"O:SY");
  ASSERT_TRUE(GetSecurityDescriptorDacl(none.sd, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);
  Converted null(L"O:SYD:NO_ACCESS_CONTROL");
  ASSERT_TRUE(GetSecurityDescriptorDacl(null.sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);
}

TEST(Descriptors, MalformedBinaryIsRefused) {
  Converted converted(L"O:SYD:(A;;FA;;;SY)");
  std::vector<BYTE> bytes(static_cast<BYTE*>(converted.sd), static_cast<BYTE*>(converted.sd) + converted.size);
  struct Case {
    const char* what;
    std::size_t at;
    BYTE value;
  };
  const Case cases[] = {
      {"revision", 0, 2},
      {"ACL revision", 20, 9},
      {"ACE size beyond the ACL", 20 + 8 + 2, 0x40},
      {"SID count beyond the ACE", 20 + 8 + 8 + 1, 5},
  };
  for (const auto& c : cases) {
    auto copy = bytes;
    copy[c.at] = c.value;
    EXPECT_FALSE(IsValidSecurityDescriptor(copy.data())) << c.what;
  }
  PACL acl = reinterpret_cast<PACL>(bytes.data() + 20);
  EXPECT_TRUE(IsValidAcl(acl));
  acl->AclSize = 6;
  EXPECT_FALSE(IsValidAcl(acl));
}

TEST(Descriptors, MapGenericMaskUsesTheMapping) {
  GENERIC_MAPPING files = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};
  struct Case {
    DWORD in, out;
  };
  const Case cases[] = {
      {GENERIC_READ, 0x120089},
      {GENERIC_ALL, 0x1F01FF},
      {GENERIC_READ | GENERIC_EXECUTE | DELETE, 0x1200A9 | DELETE},
      {0x2, 0x2},
      {MAXIMUM_ALLOWED | GENERIC_WRITE, MAXIMUM_ALLOWED | 0x120116},
  };
  for (const auto& c : cases) {
    DWORD mask = c.in;
    MapGenericMask(&mask, &files);
    EXPECT_EQ(mask, c.out) << std::hex << c.in;
  }
}
}  // namespace
