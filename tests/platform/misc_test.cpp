// GUIDs, known folders, the random generator and ordinal comparison.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <bcrypt.h>

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "internal/machine.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
std::wstring text(const GUID& guid) {
  wchar_t buffer[40] = {};
  EXPECT_EQ(StringFromGUID2(guid, buffer, 40), 39);
  return buffer;
}

TEST(Guids, TextRoundTripAndParsing) {
  const GUID known = {0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
  EXPECT_EQ(text(known), L"{905E63B6-C1BF-494E-B29C-65B732D3D21A}");
  wchar_t small[38];
  EXPECT_EQ(StringFromGUID2(known, small, 38), 0);

  const std::pair<const wchar_t*, bool> cases[] = {
      {L"{905E63B6-C1BF-494E-B29C-65B732D3D21A}", true},
      {L"{905e63b6-c1bf-494e-b29c-65b732d3d21a}", true},  // accepted, but not the canonical text
      {L"905E63B6-C1BF-494E-B29C-65B732D3D21A", false},
      {L"{905E63B6-C1BF-494E-B29C-65B732D3D21}", false},
      {L"{905E63B6+C1BF-494E-B29C-65B732D3D21A}", false},
      {L"{905E63B6-C1BF-494E-B29C-65B732D3D2XA}", false},
  };
  for (const auto& [candidate, accepted] : cases) {
    CLSID parsed{};
    EXPECT_EQ(CLSIDFromString(candidate, &parsed) == NOERROR, accepted) << std::wstring(candidate).size();
    if (accepted) {
      EXPECT_EQ(text(parsed), L"{905E63B6-C1BF-494E-B29C-65B732D3D21A}");
    }
  }
}

class Misc : public quenfold::testing::MachineTest {};

TEST_F(Misc, NewGuidsDifferAndAreVersionFour) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_NE(text(a), text(b));
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

TEST_F(Misc, RandomCanBeForcedToZeroForTests) {
  BYTE bytes[32] = {};
  ASSERT_EQ(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  EXPECT_NE(std::count(std::begin(bytes), std::end(bytes), 0), 32);
  EXPECT_NE(BCryptGenRandom(nullptr, bytes, sizeof bytes, 0), STATUS_SUCCESS);
  quenfold::testing::setMachineSetting(machine(), "random-zero", "1");
  ASSERT_EQ(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  EXPECT_EQ(std::count(std::begin(bytes), std::end(bytes), 0), 32);
}

std::wstring known(REFKNOWNFOLDERID id, HRESULT expected = S_OK) {
  PWSTR path = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(id, 0, nullptr, &path), expected);
  std::wstring result = path != nullptr ? path : L"<null>";
  CoTaskMemFree(path);
  return result;
}

TEST_F(Misc, KnownFoldersFollowTheAccountAndSettings) {
  quenfold::testing::assumeIdentity("player");
  EXPECT_EQ(known(FOLDERID_ProgramFiles), L"C:\\Program Files");
  EXPECT_EQ(known(FOLDERID_System), L"C:\\Windows\\System32");
  EXPECT_EQ(known(FOLDERID_LocalAppData), L"C:\\Users\\player\\AppData\\Local");
  EXPECT_EQ(known(FOLDERID_Downloads), L"C:\\Users\\player\\Downloads");
  quenfold::testing::setMachineSetting(machine(), "known-folder-ProgramFiles", "fail");
  EXPECT_EQ(known(FOLDERID_ProgramFiles, E_FAIL), L"<null>");
  quenfold::testing::setMachineSetting(machine(), "known-folder-ProgramFiles", "Program Files");
  EXPECT_EQ(known(FOLDERID_ProgramFiles), L"Program Files");
}

TEST_F(Misc, SystemProfileForLocalSystem) {
  quenfold::testing::assumeIdentity("system");
  EXPECT_EQ(known(FOLDERID_Profile), L"C:\\Windows\\system32\\config\\systemprofile");
}

TEST(CompareStringOrdinal, CaseFoldingOnlyWhenAsked) {
  const std::tuple<const wchar_t*, const wchar_t*, BOOL, int> cases[] = {
      {L"C:\\A", L"c:\\a", TRUE, CSTR_EQUAL},      {L"C:\\A", L"c:\\a", FALSE, CSTR_LESS_THAN},
      {L"C:\\a", L"C:\\a\\", TRUE, CSTR_LESS_THAN}, {L"C:\\a", L"C:/a", TRUE, CSTR_GREATER_THAN},
      {L"\u00e9", L"\u00c9", TRUE, CSTR_EQUAL},     {L"", L"", TRUE, CSTR_EQUAL},
  };
  for (const auto& [a, b, fold, expected] : cases) EXPECT_EQ(CompareStringOrdinal(a, -1, b, -1, fold), expected);
}
// A process of the machine may hold as many descriptors as it may raise its limit to:
// the soft limit is lifted to the hard one (itself raised to the system's maximum where
// the process may).
TEST_F(Misc, DescriptorLimitIsRaisedToTheMost) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);  // done at the first look at the machine
  rlimit lowered{1024, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  standin::raiseDescriptorLimit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  EXPECT_GE(limit.rlim_max, lowered.rlim_max);
}
}  // namespace
