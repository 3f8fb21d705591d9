// The controller's hold on its retirement script, run from a staged probe: the script must still
// be alive at each of the three points where the controller goes on (before the preflight, before
// the product is touched, before it records what the script may delete). The test ends the
// script just before each point: the controller stops there, with nothing recorded.
#include "launcher/NativeHost/uninstall/integratedcontroller.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "src/client/launcherhandle.h"
#include "uninstall_staging_fixture.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using quenfold::testing::siteOf;

constexpr const char* kController = "setup/launcher/NativeHost/uninstall/integratedcontroller.cpp";

class IntegratedController : public quenfold::testing::UninstallStagingTest {
 protected:
  void TearDown() override {
    if (bootstrap_.valid()) TerminateProcess(bootstrap_.get(), 1);
    bootstrap_.reset();
    UninstallStagingTest::TearDown();
  }
  void engine(const std::string& choice) { std::ofstream(host("probe-engine.txt")) << choice; }
  void openGate() { stageFile("probe-gate.txt", ""); }

  // The controller for a bootstrap of the same staged image, which the test ends once the
  // controller has acknowledged it.
  std::future<quenfold::testing::RunResult> startController() {
    bootstrap_ = startAsElevatedPlayer(L"\"" + staging() + L"\\Quenfold.Setup.exe\" idle");
    if (!bootstrap_.valid()) return {};
    const std::string parent = std::to_string(GetProcessId(bootstrap_.get()));
    auto run = std::async(std::launch::async, [this, parent] { return probe({"uninstall-controller", parent}); });
    EXPECT_TRUE(await([&] { return fs::exists(host("bootstrap.ack")); })) << "no acknowledgement";
    TerminateProcess(bootstrap_.get(), 0);
    return run;
  }
  // Waits (bounded, real time) until `done` holds.
  static bool await(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // True once a worker's report shows `phase`.
  bool workerAt(const std::string& phase) const {
    for (const auto& entry : fs::directory_iterator(host())) {
      if (entry.path().filename().string().rfind("purge-result-", 0) != 0) continue;
      const json report = json::parse(std::ifstream(entry.path()), nullptr, false);
      if (report.is_object() && report.value("phase", "") == phase) return true;
    }
    return false;
  }
  // Ends the machine's one PowerShell process, the retirement script, and waits for its end.
  void endScript() {
    QuenfoldLauncher::Handle script;
    for (const auto& entry : fs::directory_iterator(machine() / "machine" / "processes")) {
      const json record = json::parse(std::ifstream(entry.path()), nullptr, false);
      if (!record.is_object() || !record.contains("image")) continue;
      const std::string image = record["image"].get<std::string>();
      if (image.size() < 14 || image.compare(image.size() - 14, 14, "powershell.exe") != 0) continue;
      const auto pid = static_cast<DWORD>(std::stoul(entry.path().filename().string()));
      script.reset(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
      if (script.valid() && WaitForSingleObject(script.get(), 0) == WAIT_TIMEOUT) break;
      script.reset();
    }
    ASSERT_TRUE(script.valid()) << "no running retirement script";
    ASSERT_TRUE(TerminateProcess(script.get(), 1));
    ASSERT_EQ(WaitForSingleObject(script.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  }

  QuenfoldLauncher::Handle bootstrap_;
};

TEST_F(IntegratedController, StopsWhereverItsRetirementScriptIsNoLongerAlive) {
  struct Case {
    const char* name;
    const char* engine;
    std::vector<std::string> files;
    bool clockStopped;  // the controller then waits for the script's readiness until the clock runs
    // Brings the run to the point just before the check, ends the script and lets the run go on.
    std::function<void()> endScriptThere;
    const char* check;
  };
  const std::vector<Case> cases = {
      {"before the preflight", "pass", {}, true,
       [this] {
         EXPECT_TRUE(await([&] { return fs::exists(host("gc.ready")); }));
         endScript();
         fs::remove(machine() / "machine" / "settings" / "clock-frozen");
       },
       "Retirement remains live before preflight"},
      {"before the product is touched", "gate-preflight", {}, false,
       [this] {
         EXPECT_TRUE(await([&] { return workerAt("probe-measuring"); }));
         endScript();
         openGate();
       },
       "Retirement remains live before product mutation"},
      {"before completion", "gate-purge", {"scope-index.bin"}, false,
       [this] {
         EXPECT_TRUE(await([&] { return workerAt("probe-erasing"); }));
         endScript();
         openGate();
       },
       "Retirement remains live before completion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    engine(c.engine);
    for (const auto& file : c.files) stageFile(file, "sealed");
    if (c.clockStopped) quenfold::testing::setMachineSetting(machine(), "clock-frozen", "1000");
    auto run = startController();
    c.endScriptThere();
    const auto result = run.get();
    EXPECT_EQ(siteOf(failureOf(result)), siteOf(kController, c.check, 13)) << result.err;
    EXPECT_FALSE(fs::exists(host("cleanup-manifest.json")));
  }
}

}  // namespace
