// The machine's powershell.exe: exactly the retirement start's options, the header by its
// grammar, and a script parsed whole before it runs, where an unknown statement or condition
// stops the run with exit code 1 and nothing of the script carried out.
#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/NativeHost/uninstall/purge_retirement.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/secured_objects.h"

namespace fs = std::filesystem;

namespace {
constexpr const wchar_t* kStage = L"C:\\Program Files\\QuenfoldUninstall-{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

std::wstring encoded(const std::wstring& script) {
  std::vector<std::uint8_t> bytes;
  for (wchar_t c : script) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((c >> 8) & 0xFF));
  }
  return QuenfoldIntegratedPurgeRetirement::base64(bytes);
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

class PowerShellStandIn : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
    ASSERT_TRUE(quenfold::testing::createSecured(kStage, L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true).valid());
  }
  // Runs powershell.exe with these arguments; its exit code and why it stopped.
  std::pair<std::uint32_t, std::string> run(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {
        quenfold::testing::onDriveC(machine(), "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = quenfold::testing::runInMachine(machine(), argv);
    std::ifstream in(machine() / "machine" / "powershell" / "runs.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return {result.exitCode, last.empty() ? "no run" : nlohmann::json::parse(last).at("stopped").get<std::string>()};
  }
  std::vector<std::string> options(const std::wstring& script) {
    return {"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand", narrow(encoded(script))};
  }
};

TEST_F(PowerShellStandIn, RefusesOtherOptionsAndHeadersOutsideTheirGrammar) {
  // The controller id names this test process, which is not the controller: a script that got
  // past its header and statements stops at its controller binding.
  const std::wstring script = QuenfoldIntegratedPurgeRetirement::script(kStage, GetCurrentProcessId(), 1, std::string(64, 'a'));
  auto replaced = [&](const std::wstring& from, const std::wstring& to) {
    std::wstring text = script;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto without = [&](const std::string& option) {
    auto args = options(script);
    std::erase(args, option);
    return args;
  };
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string stopped;
  } cases[] = {
      {"the product's options and script", options(script), "controller-binding"},
      {"no -NoProfile", without("-NoProfile"), "unexpected options"},
      {"a command that is not Base64", {"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand", "a*b="},
       "undecodable command"},
      {"controller id not decimal", options(replaced(L"$controllerId=", L"$controllerId=0x")), "header: controller"},
      {"image hash in upper case", options(replaced(std::wstring(64, L'a'), std::wstring(64, L'A'))), "header: image"},
      {"error preference not Stop", options(replaced(L"'Stop'", L"'Continue'")), "header: error preference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [code, stopped] = run(c.arguments);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(stopped, c.stopped);
  }
}

TEST_F(PowerShellStandIn, AnUnknownStatementStopsTheScriptBeforeAnyStatementRuns) {
  // The product's script, which alone would stop at its controller binding, with one statement
  // this PowerShell does not know at its end: the run stops for that statement, so none of the
  // statements before it ran.
  const std::wstring script = QuenfoldIntegratedPurgeRetirement::script(kStage, GetCurrentProcessId(), 1, std::string(64, 'a'));
  const struct {
    const char* name;
    std::wstring extra;
    std::string stopped;
  } cases[] = {
      {"recursive removal", L"Remove-Item -LiteralPath $stage -Recurse -Force\n",
       "unknown statement: Remove-Item -LiteralPath $stage -Recurse -Force"},
      {"unknown condition", L"if ($true) { throw 'x' }\n", "unknown condition: $true"},
      {"unknown if body", L"if ($children.Count -ne $expected.Count) { Remove-Item -LiteralPath $stage }\n",
       "unknown statement: Remove-Item -LiteralPath $stage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [code, stopped] = run(options(script + c.extra));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_TRUE(fs::is_empty(quenfold::testing::onDriveC(machine(), narrow(kStage))));
  }
}

}  // namespace
