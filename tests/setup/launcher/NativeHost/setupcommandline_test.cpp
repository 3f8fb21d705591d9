#include "launcher/NativeHost/setupcommandline.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "src/client/launcherfailure.h"
#include "support/machine_fixture.h"

namespace {
const std::wstring kNonce = L"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct ParseCase {
  const char* name;
  std::vector<std::wstring> args;
  const char* failure;  // null: parses
};

std::wstring own() { return std::to_wstring(GetCurrentProcessId()); }

class SetupParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SetupParse, AcceptsOrRefusesWithItsMessage) {
  const auto& c = GetParam();
  std::vector<std::wstring_view> views(c.args.begin(), c.args.end());
  if (c.failure == nullptr) {
    EXPECT_NO_THROW(QuenfoldSetupBootstrap::parse(views));
    return;
  }
  try {
    QuenfoldSetupBootstrap::parse(views);
    FAIL() << "accepted";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 13);
    EXPECT_EQ(e.code().category(), std::system_category());
    // The whole text: one check's message is the start of another's ("Setup parent PID").
    EXPECT_STREQ(e.what(), std::system_error(ERROR_INVALID_DATA, std::system_category(), c.failure).what());
  }
}

std::vector<ParseCase> parseCases() {
  const std::wstring exe = L"C:\\Quenfold.Setup.exe";
  auto staged = [&](std::wstring mode, std::wstring pid, std::wstring nonce) {
    return std::vector<std::wstring>{exe, L"--stage-runtime", std::move(mode), std::move(pid), std::move(nonce)};
  };
  std::wstring upper = kNonce;
  upper[10] = L'A';
  return {
      {"NoArgument", {exe}, nullptr},
      {"Staged", staged(L"install", L"4242", kNonce), nullptr},
      {"StagedUninstallWord", staged(L"uninstall", L"4294967295", kNonce), nullptr},
      {"EmptyProgram", {L""}, "Setup command line"},
      {"NoArguments", {}, "Setup command line"},
      {"PidZero", staged(L"install", L"0", kNonce), "Setup parent PID"},
      {"PidLeadingZero", staged(L"install", L"0123", kNonce), "Setup parent PID"},
      {"PidElevenDigits", staged(L"install", L"12345678901", kNonce), "Setup parent PID"},
      {"PidEmpty", staged(L"install", L"", kNonce), "Setup parent PID"},
      {"PidLetter", staged(L"install", L"12a4", kNonce), "Setup parent PID digits"},
      {"PidTooLarge", staged(L"install", L"4294967296", kNonce), "Setup parent PID range"},
      {"PidOwn", staged(L"install", own(), kNonce), "Setup parent PID range"},
      {"Nonce63", staged(L"install", L"4242", kNonce.substr(1)), "Setup channel nonce length"},
      {"Nonce65", staged(L"install", L"4242", kNonce + L"0"), "Setup channel nonce length"},
      {"NonceUpperCase", staged(L"install", L"4242", upper), "Setup channel nonce encoding"},
      {"NonceAllZero", staged(L"install", L"4242", std::wstring(64, L'0')), "Setup channel nonce must be random"},
      {"ModeWrongCase", staged(L"Install", L"4242", kNonce), "Unsupported Setup command"},
      {"TwoArguments", {exe, L"--stage-runtime"}, "Unsupported Setup command"},
      {"ThreeArguments", {exe, L"--stage-runtime", L"install"}, "Unsupported Setup command"},
      {"FourArguments", {exe, L"--stage-runtime", L"install", L"4242"}, "Unsupported Setup command"},
      {"SixArguments", {exe, L"--stage-runtime", L"install", L"4242", kNonce, L"x"}, "Unsupported Setup command"},
      {"OtherWord", {exe, L"--install"}, "Unsupported Setup command"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, SetupParse, ::testing::ValuesIn(parseCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetupParseResult, DecodesNonceHighHalfFirstAndKeepsParent) {
  std::vector<std::wstring> args{L"x", L"--stage-runtime", L"uninstall", L"4294967295", kNonce};
  std::vector<std::wstring_view> views(args.begin(), args.end());
  auto invocation = QuenfoldSetupBootstrap::parse(views);
  EXPECT_TRUE(invocation.staged);
  EXPECT_EQ(invocation.parentPid, 4294967295u);
  EXPECT_EQ(invocation.mode, 2);
  EXPECT_EQ(invocation.nonce[0], 0x00);
  EXPECT_EQ(invocation.nonce[1], 0x11);
  EXPECT_EQ(invocation.nonce[15], 0xff);

  std::vector<std::wstring_view> plain{L"x"};
  auto original = QuenfoldSetupBootstrap::parse(plain);
  EXPECT_FALSE(original.staged);
  EXPECT_EQ(original.parentPid, 0u);
  EXPECT_EQ(original.mode, 1);
  EXPECT_EQ(original.nonce, (std::array<std::uint8_t, 32>{}));
}

// The sanitiser works on the real process environment of this test.
class Sanitizer : public quenfold::testing::MachineTest {};

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[256];
  DWORD n = GetEnvironmentVariableW(name, buffer, 256);
  return n == 0 ? L"<unset>" : std::wstring(buffer, n);
}

TEST_F(Sanitizer, RemovesSteeringVariablesInAnyCaseAndPinsDiagnosticsOff) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"dotnet_root", true},       {"DOTNET_", true},          {"CompLus_Foo", true},
      {"coreclr_x", true},          {"COREHOST_TRACE", true},   {"cor_enable_profiling", true},
      {"OpenSSL_CONF", true},       {"DevPath", true},
      {"DEVPATHX", false},          {"XDOTNET_ROOT", false},    {"MY_OPENSSL_CONF", false},
      {"CORE_HOST", false},         {"PATH_EXTRA", false},
  };
  for (const auto& [name, _] : cases) setenv(name, "steer", 1);
  setenv("DOTNET_EnableDiagnostics", "1", 1);
  setenv("DOTNET_MULTILEVEL_LOOKUP", "1", 1);
  static char drive[] = "=C:=C:\\Users";
  putenv(drive);

  sanitizeEnvironment();

  for (const auto& [name, removed] : cases) {
    EXPECT_EQ(std::getenv(name) == nullptr, removed) << name;
  }
  for (const wchar_t* name : {L"DOTNET_EnableDiagnostics", L"COMPlus_EnableDiagnostics", L"DOTNET_EnableDiagnostics_IPC",
                              L"DOTNET_EnableDiagnostics_Debugger", L"DOTNET_EnableDiagnostics_Profiler",
                              L"DOTNET_MULTILEVEL_LOOKUP"})
    EXPECT_EQ(variable(name), L"0");
  bool driveKept = false;
  LPWCH block = GetEnvironmentStringsW();
  for (const WCHAR* e = block; *e != L'\0'; e += std::wstring_view(e).size() + 1)
    driveKept = driveKept || std::wstring_view(e) == L"=C:=C:\\Users";
  FreeEnvironmentStringsW(block);
  EXPECT_TRUE(driveKept);
  for (const auto& [name, _] : cases) unsetenv(name);
}
}  // namespace
