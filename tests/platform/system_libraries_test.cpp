// The system's libraries in a fresh machine's System32: icu.dll and its upper-casing export,
// and the setting that makes a library's load fail.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using Upper = std::int32_t (*)(std::int32_t);

class SystemLibraries : public quenfold::testing::MachineTest {};

TEST_F(SystemLibraries, IcuFromSystem32UpperCasesCodePoints) {
  quenfold::testing::assumeIdentity("system");
  HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(icu, nullptr) << GetLastError();
  auto upper = reinterpret_cast<Upper>(reinterpret_cast<void*>(GetProcAddress(icu, "u_toupper")));
  ASSERT_NE(upper, nullptr) << GetLastError();
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {'a', 'A'},         {'Z', 'Z'},         {0xE9, 0xC9},       {0xDF, 0xDF},  // sharp s has no simple upper case
      {0x131, 'I'},       {0x3C2, 0x3A3},     {0x1F80, 0x1F88},   {0x10428, 0x10400},
      {0x1E922, 0x1E900}, {0x2C65, 0x23A},    {'1', '1'},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(upper(in), out) << std::hex << in;
  EXPECT_TRUE(FreeLibrary(icu));
}

TEST_F(SystemLibraries, SettingMakesNamedLoadsFailAsAbsent) {
  quenfold::testing::setMachineSetting(machine(), "unloadable-libraries", "other.dll ICU.DLL");
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryExW(L"C:\\Windows\\System32\\icu.dll", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  quenfold::testing::setMachineSetting(machine(), "unloadable-libraries", "other.dll");
  HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  EXPECT_NE(icu, nullptr) << GetLastError();
  FreeLibrary(icu);
}

}  // namespace
