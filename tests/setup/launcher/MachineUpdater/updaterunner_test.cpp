// The update helper runner against the real helper stand-in in a real job: what the helper
// is given, its results and failures, the bounds, the deadline, the cancellation by the
// parent and the containment of anything it tries to start.
#include "launcher/MachineUpdater/updaterunner.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/probe_process.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldBroker::Windows;

const std::wstring kPayload = L"C:\\Program Files\\Quenfold\\bootstrap\\launcher\\payload";
const std::string kResult =
    R"({"schemaVersion":1,"status":"installed","versionId":"0123456789abcdef0123456789abcdef",)"
    R"("releaseSequence":13,"manifestSha256":"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"})";

// The failure's check: a system error whose text starts with it.
std::string checkOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::system_error& e) {
    const std::string text = e.what();
    return text.substr(0, text.find(':'));
  }
  return "<no system error>";
}

class UpdateRunnerTest : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    const fs::path payload = machine() / "c" / "Program Files" / "Quenfold" / "bootstrap" / "launcher" / "payload";
    fs::create_directories(payload);
    fs::copy_file(fs::path(QUENFOLD_BUILD_DIR) / "QuenfoldUpdateHelper", payload / "Quenfold.UpdateHelper.exe");
    quenfold::testing::assumeIdentity("system", 0);
  }

  void scenario(const nlohmann::json& plan) {
    std::ofstream(machine() / "machine" / "settings" / "update-helper") << plan.dump();
  }

  std::vector<nlohmann::json> runs() {
    std::vector<nlohmann::json> seen;
    std::ifstream in(machine() / "machine" / "update-helper-runs.jsonl");
    for (std::string line; std::getline(in, line);) seen.push_back(nlohmann::json::parse(line));
    return seen;
  }

  std::size_t jobsLeft() {
    std::error_code ignored;
    const fs::path jobs = machine() / "machine" / "jobs";
    if (!fs::exists(jobs)) return 0;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(jobs, ignored); it != fs::directory_iterator(); ++it) ++count;
    return count;
  }

  // The helper of the last run has ended.
  void expectHelperGone() {
    const auto seen = runs();
    ASSERT_FALSE(seen.empty());
    HANDLE helper = OpenProcess(SYNCHRONIZE, FALSE, seen.back()["pid"].get<DWORD>());
    if (helper == nullptr) return;
    EXPECT_EQ(WaitForSingleObject(helper, 0), WAIT_OBJECT_0);
    CloseHandle(helper);
  }

  Detail::UpdateResult run(HANDLE parent = nullptr) {
    return runUpdater(kPayload, L"C:\\Program Files", UpdateOperation::MigrateLauncherSeed, parent);
  }
};

TEST_F(UpdateRunnerTest, HelperGetsTheFixedStartAndItsResultIsRead) {
  scenario({{"mode", "exit"}, {"stdout", kResult}});
  const auto result = run(GetCurrentProcess());
  EXPECT_EQ(result.versionId, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(result.releaseSequence, 13);

  const auto seen = runs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["commandLine"],
            "\"C:\\Program Files\\Quenfold\\bootstrap\\launcher\\payload\\Quenfold.UpdateHelper.exe\" "
            "--machine-migrate-launcher-seed");
  const std::string profile = "C:\\Windows\\system32\\config\\systemprofile";
  const std::vector<std::string> environment = {
      "APPDATA=" + profile + "\\AppData\\Roaming",
      "DOTNET_EnableDiagnostics=0",
      "DOTNET_MULTILEVEL_LOOKUP=0",
      "LOCALAPPDATA=" + profile + "\\AppData\\Local",
      "PATH=C:\\Windows\\System32;C:\\Windows",
      "ProgramFiles=C:\\Program Files",
      "SystemRoot=C:\\Windows",
      "TEMP=" + profile + "\\AppData\\Local\\Temp",
      "TMP=" + profile + "\\AppData\\Local\\Temp",
      "USERPROFILE=" + profile,
      "windir=C:\\Windows",
  };
  EXPECT_EQ(seen[0]["environment"].get<std::vector<std::string>>(), environment);
  EXPECT_EQ(seen[0]["currentDirectory"], "C:\\Program Files\\Quenfold\\bootstrap\\launcher\\payload");
  EXPECT_EQ(seen[0]["stdinReadable"], true);
  EXPECT_EQ(seen[0]["stdinBytes"], 0);
  EXPECT_EQ(jobsLeft(), 0u);
}

TEST_F(UpdateRunnerTest, ExitCodesAndDiagnosticsBecomeTheirFailures) {
  const std::string line = "QFD1|UpdateHelper|launcher-transaction|security|win32|00000005";
  struct Case {
    const char* name;
    nlohmann::json plan;
    std::string text;
    bool diagnostic;
  };
  const Case cases[] = {
      {"exit 5 with a line", {{"mode", "exit"}, {"exitCode", 5}, {"stderr", line + "\n"}},
       "Machine updater exited with code 5; " + line, true},
      {"exit 5 without a line", {{"mode", "exit"}, {"exitCode", 5}}, "Machine updater exited with code 5", false},
      {"access violation with a lower-case code",
       {{"mode", "exit"}, {"exitCode", 0xC0000005u}, {"stderr", "QFD1|UpdateHelper|launcher-transaction|io|win32|0000000a\n"}},
       "Machine updater exited with code 3221225477", false},
      {"result and diagnostic together", {{"mode", "exit"}, {"stdout", kResult}, {"stderr", line + "\n"}},
       "Machine updater reported both success and failure", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.plan);
    try {
      run();
      ADD_FAILURE() << "succeeded";
    } catch (const MachineUpdaterFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.text);
      EXPECT_EQ(failure.diagnostic.has_value(), c.diagnostic);
    } catch (const std::system_error& e) {
      ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_EQ(jobsLeft(), 0u);
}

TEST_F(UpdateRunnerTest, OutputBeyondTheBoundEndsTheRunAndTheHelper) {
  for (const unsigned chunks : {1u, 5u}) {
    SCOPED_TRACE(chunks);
    scenario({{"mode", "flood"}, {"bytes", 4097}, {"chunks", chunks}});
    EXPECT_EQ(checkOf([&] { run(); }), "Worker output exceeds bound");
    expectHelperGone();
  }
  EXPECT_EQ(jobsLeft(), 0u);
}

TEST_F(UpdateRunnerTest, DeadlineEndsAHangingHelper) {
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "300");  // 30 minutes pass in 6 s
  scenario({{"mode", "hang"}});
  EXPECT_EQ(checkOf([&] { run(); }), "Machine update deadline");
  expectHelperGone();
}

TEST_F(UpdateRunnerTest, HelperCannotStartAnyProcess) {
  scenario({{"mode", "spawn"}});
  try {
    run();
    ADD_FAILURE() << "succeeded";
  } catch (const MachineUpdaterFailure& failure) {
    EXPECT_EQ(failure.exitCode, 1);
  }
  const auto seen = runs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["createProcess"], ERROR_ACCESS_DENIED);
  EXPECT_EQ(seen[0]["fork"], EAGAIN);
}

TEST_F(UpdateRunnerTest, ExitedParentCancelsBeforeAnythingIsMade) {
  scenario({{"mode", "exit"}, {"stdout", kResult}});
  HANDLE parent = quenfold::testing::exitedProbe();
  EXPECT_EQ(checkOf([&] { run(parent); }), "Machine update cancelled");
  CloseHandle(parent);
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(fs::exists(machine() / "machine" / "jobs"));  // no job was ever made on this machine
}

TEST_F(UpdateRunnerTest, ParentExitingDuringTheRunEndsTheHelper) {
  scenario({{"mode", "hang"}});
  HANDLE parent = quenfold::testing::startProbe(L"sleep 500");
  ASSERT_NE(parent, nullptr);
  const std::string check = checkOf([&] { run(parent); });
  // Which handle wakes first decides the message.
  EXPECT_TRUE(check == "Machine update cancelled" || check == "Worker wait cancelled or failed") << check;
  CloseHandle(parent);
  expectHelperGone();
}

TEST_F(UpdateRunnerTest, AHelperImageHeldOpenForWritingFailsTheCreation) {
  scenario({{"mode", "exit"}, {"stdout", kResult}});
  const std::wstring image = kPayload + L"\\Quenfold.UpdateHelper.exe";
  HANDLE writer = CreateFileW(image.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  try {
    run();
    ADD_FAILURE() << "succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, std::string(e.what()).find(':')), "Create admitted SYSTEM updater");
    EXPECT_EQ(e.code().value(), ERROR_SHARING_VIOLATION);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();  // a helper that was created and then could not run
  }
  CloseHandle(writer);
  EXPECT_TRUE(runs().empty());  // no helper ever ran
  EXPECT_EQ(jobsLeft(), 0u);
}

// Each check made before the helper is resumed, against a start that the machine altered
// in the one respect it tests: the run stops there, and the helper never runs.
TEST_F(UpdateRunnerTest, AHelperAlteredBeforeItsResumptionIsRefusedAtItsCheck) {
  scenario({{"mode", "exit"}, {"stdout", kResult}});
  struct Case {
    const char* altered;
    const char* check;
  };
  const Case cases[] = {
      {"job", "Updater job and session binding"},
      {"session", "Updater job and session binding"},
      {"logon", "Updater inherits only admitted SYSTEM identity"},
      {"mitigations", "Effective managed worker mitigation policy"},
      {"suspend-count", "Resume admitted updater"},
  };
  // A helper left suspended would hold the run to its deadline: a faster clock makes that
  // deadline three minutes, far beyond what a refusal takes.
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "10");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.altered);
    quenfold::testing::setMachineSetting(machine(), "suspended-start-altered", c.altered);
    EXPECT_EQ(checkOf([&] { run(); }), c.check);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(jobsLeft(), 0u);
  }
}

TEST_F(UpdateRunnerTest, RefusesPayloadFoldersThatAreNotFixedLocalPaths) {
  scenario({{"mode", "exit"}, {"stdout", kResult}});
  for (const std::wstring folder : {L"C:\\Program Files\\Quen\"fold", L"C:\\Program Files\\..\\Quenfold", L"C:\\",
                                    L"C:\\Program Files\\.\\x", L"C:\\a\\\\b", L"C:/Program Files", L"\\\\?\\C:\\x",
                                    L"C:\\x\r\ny"}) {
    EXPECT_EQ(checkOf([&] { runUpdater(folder, L"C:\\Program Files", UpdateOperation::MigrateLauncherSeed, nullptr); }),
              "Fixed local worker path");
  }
  EXPECT_EQ(checkOf([] { Detail::updaterCommandLine(kPayload, static_cast<UpdateOperation>(2)); }),
            "Fixed worker operation");
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(jobsLeft(), 0u);
}

TEST(UpdaterEnvironment, NamesSortOrdinallyAndTheBlockIsBounded) {
  const auto block = Detail::updaterEnvironment(L"C:\\Windows", L"C:\\P", L"C:\\Program Files");
  std::vector<std::wstring> names;
  for (std::size_t at = 0; block[at] != L'\0'; at += std::wcslen(&block[at]) + 1)
    names.emplace_back(&block[at], std::wcschr(&block[at], L'=') - &block[at]);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"APPDATA", L"DOTNET_EnableDiagnostics", L"DOTNET_MULTILEVEL_LOOKUP",
                                              L"LOCALAPPDATA", L"PATH", L"ProgramFiles", L"SystemRoot", L"TEMP",
                                              L"TMP", L"USERPROFILE", L"windir"}));
  const std::wstring longFolder = L"C:\\" + std::wstring(7000, L'a');
  EXPECT_EQ(checkOf([&] { Detail::updaterEnvironment(L"C:\\Windows", longFolder, L"C:\\Program Files"); }),
            "Worker environment bound");
}

TEST(BrokerPrivateDescriptor, AcceptsOnlyBrokerPrincipalsWithJobRights) {
  const std::wstring broker = L"S-1-5-80-988563179-29107114-3867687446-968027073-942504502";
  struct Case {
    const char* name;
    std::wstring sddl;
    bool privateToBroker;
  };
  const Case cases[] = {
      {"the runner's descriptor", L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;" + broker + L")", true},
      {"owned by the broker", L"O:" + broker + L"G:SYD:P(A;;0x1F003F;;;SY)", true},
      {"a deny entry for Everyone", L"O:SYG:SYD:P(D;;GA;;;WD)(A;;GA;;;SY)", true},
      {"an empty DACL", L"O:SYG:SYD:P", true},
      {"assign right for Administrators", L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x1;;;BA)", false},
      {"inherited allow entry", L"O:SYG:SYD:P(A;ID;GA;;;SY)", false},
      {"inherit-only allow entry", L"O:SYG:SYD:P(A;IO;GA;;;SY)", false},
      {"a right outside the job rights", L"O:SYG:SYD:P(A;;0x01000000;;;SY)", false},
      {"not protected", L"O:SYG:SYD:(A;;GA;;;SY)", false},
      {"owned by Administrators", L"O:BAG:SYD:P(A;;GA;;;SY)", false},
      {"no DACL", L"O:SYG:SY", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    EXPECT_EQ(brokerPrivateDescriptor(descriptor), c.privateToBroker);
    LocalFree(descriptor);
  }
  EXPECT_FALSE(brokerPrivateDescriptor(nullptr));
}

}  // namespace
