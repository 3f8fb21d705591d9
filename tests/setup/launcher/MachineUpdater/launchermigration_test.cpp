// The launcher seed migration against a sealed product tree with an installed launcher at
// sequence 12 and the seed at 13: the real helper stand-in runs in a real job and commits the
// seed, and every refusal stops the step at its own check, before the helper runs where the
// seed or the presence test refuses. The test runs as LocalSystem in session 0.
#include "launcher/MachineUpdater/launchermigration.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../../tools/state_writer.h"
#include "launcher/MachineBroker/storage.h"
#include "launcher/MachineUpdater/updateresults.h"
#include "src/client/launchertext.h"
#include "support/identity.h"
#include "support/installation_state.h"
#include "support/machine_fixture.h"
#include "support/probe_process.h"
#include "support/release_bundles.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::LauncherBundle;
using quenfold::testing::versionId;

const std::wstring kRoot = L"C:\\Program Files\\Quenfold";

// How the step ended: "ok", a system error's message (its code is whatever the thread last
// recorded for checks that follow no failed call), the helper's exit code, or any other
// failure's text.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const QuenfoldBroker::Windows::MachineUpdaterFailure& failure) {
    return "helper exited " + std::to_string(failure.exitCode);
  } catch (const std::system_error& failure) {
    const std::string text = failure.what();
    EXPECT_EQ(failure.code().category(), std::system_category());
    return text.substr(0, text.find(':'));
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "ok";
}

class LauncherMigration : public quenfold::testing::SealedProductTest {
 protected:
  void SetUp() override {
    SealedProductTest::SetUp();
    seed_ = quenfold::testing::writeLauncherBundle(tree(), "bootstrap/launcher", {});
    scenario({{"mode", "migrate"}});
  }

  // The launcher as installed before the migration: version `installed_` at sequence 12.
  void installLauncher() {
    LauncherBundle bundle;
    bundle.sequence = 12;
    quenfold::testing::writeLauncherBundle(tree(), "launcher/versions/" + installed_, bundle);
    quenfold::testing::writeState(machine(), kRoot + L"\\launcher\\current.json",
                                  quenfold::statewriter::installStateRecord(installed_, installed_));
  }

  void scenario(const nlohmann::json& plan) {
    std::ofstream(machine() / "machine" / "settings" / "update-helper") << plan.dump();
  }
  std::size_t helperRuns() {
    std::ifstream in(machine() / "machine" / "update-helper-runs.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  std::string migrate(HANDLE parent = GetCurrentProcess()) {
    return outcome([&] { QuenfoldBroker::Windows::migrateLauncherSeed(policy_, pins(), parent); });
  }
  QuenfoldBroker::InstalledRelease readBack() {
    return QuenfoldBroker::readBackLauncher(policy_, pins(), GetCurrentProcess());
  }

  QuenfoldLauncher::ReleasePolicy policy_ = launcherReleasePolicy();
  quenfold::testing::SignedManifest seed_;
  std::string installed_ = versionId('a');
};

TEST_F(LauncherMigration, InstalledLauncherIsMigratedToTheSeedAndReadBack) {
  installLauncher();
  ASSERT_EQ(readBack().releaseSequence, 12);
  EXPECT_EQ(migrate(), "ok");
  EXPECT_EQ(helperRuns(), 1u);
  const auto committed = readBack();
  EXPECT_EQ(committed.releaseSequence, 13);
  EXPECT_EQ(committed.versionId, quenfold::testing::sha256Hex(seed_.text).substr(0, 32));
  EXPECT_EQ(quenfold::testing::sha256Hex(seed_.text), QuenfoldLauncher::hexLower(committed.manifestSha256.data(), 32));
  EXPECT_FALSE(fs::exists(machine() / "machine" / "jobs") && !fs::is_empty(machine() / "machine" / "jobs"));
}

TEST_F(LauncherMigration, WithoutAnInstalledLauncherNothingRuns) {
  EXPECT_EQ(migrate(), "ok");  // no launcher folder
  tree().directory("launcher");
  EXPECT_EQ(migrate(), "ok");  // a launcher folder without current.json
  // Nothing was pinned or run: even a seed that would be refused is not looked at.
  tree().file("bootstrap/launcher/notes.txt", "x");
  EXPECT_EQ(migrate(), "ok");
  EXPECT_EQ(helperRuns(), 0u);
}

TEST_F(LauncherMigration, RefusalsBeforeTheHelperRuns) {
  installLauncher();
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a stray file beside the seed", [&] { tree().file("bootstrap/launcher/notes.txt", "x"); },
       "Exact setup migration seed metadata"},
      {"a payload stream",
       [&] {
         HANDLE marker = CreateFileW((kRoot + L"\\bootstrap\\launcher\\payload\\Quenfold.UpdateHelper.exe:Zone.Identifier").c_str(),
                                     GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
         ASSERT_NE(marker, INVALID_HANDLE_VALUE) << GetLastError();
         CloseHandle(marker);
       },
       "Storage alternate stream refused"},
      {"current.json replaced by a folder",
       [&] {
         fs::remove(host("launcher/current.json"));
         fs::create_directory(host("launcher/current.json"));
       },
       "Physical existing launcher commit"},
      {"current.json replaced by a link",
       [&] {
         fs::remove(host("launcher/current.json"));
         fs::create_symlink(host("launcher/elsewhere.json"), host("launcher/current.json"));
       },
       "Physical existing launcher commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(migrate(), c.expected);
    // Undo the damage for the next case.
    fs::remove_all(host("bootstrap"));
    fs::remove_all(host("launcher/current.json"));
    seed_ = quenfold::testing::writeLauncherBundle(tree(), "bootstrap/launcher", {});
    quenfold::testing::writeState(machine(), kRoot + L"\\launcher\\current.json",
                                  quenfold::statewriter::installStateRecord(installed_, installed_));
  }
  HANDLE parent = quenfold::testing::exitedProbe();
  EXPECT_EQ(migrate(parent), "Live authenticated setup parent");
  CloseHandle(parent);
  EXPECT_EQ(migrate(nullptr), "Live authenticated setup parent");
  EXPECT_EQ(helperRuns(), 0u);
  EXPECT_EQ(readBack().versionId, installed_);
}

TEST_F(LauncherMigration, HelperResultsThatAreNotTheSeedAreRefused) {
  installLauncher();
  struct Case {
    const char* name;
    nlohmann::json plan;
    std::string expected;
  };
  const Case cases[] = {
      {"a wrong digest", {{"mode", "migrate"}, {"manifestSha256", std::string(64, 'A')}},
       "Migration result matches the exact authenticated seed"},
      {"current.json naming another version", {{"mode", "migrate"}, {"active", installed_}},
       "Migration committed readback differs"},
      {"a helper failure", {{"mode", "exit"}, {"exitCode", 5}}, "helper exited 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.plan);
    EXPECT_EQ(migrate(), c.expected);
  }
  EXPECT_EQ(helperRuns(), 3u);
}

TEST_F(LauncherMigration, ParentExitingDuringTheRunCancelsIt) {
  installLauncher();
  scenario({{"mode", "hang"}});
  HANDLE parent = quenfold::testing::startProbe(L"sleep 3000");
  ASSERT_NE(parent, nullptr);
  const std::string result = migrate(parent);
  // Which handle wakes first decides the message.
  EXPECT_TRUE(result.starts_with("Machine update cancelled") || result.starts_with("Worker wait cancelled or failed"))
      << result;
  CloseHandle(parent);
  EXPECT_EQ(helperRuns(), 1u);
  EXPECT_EQ(readBack().versionId, installed_);
}

}  // namespace
