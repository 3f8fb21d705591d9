// Both worker runs of the controller over an installed product, with the real purge backend:
// the preflight seals the plan, the purge removes the product, each worker confirmed gone and
// its service deleted; and a controller killed while the purge waits in a step, which ends the
// worker with that step still pending in its journal and nothing more deleted.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/service_database.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "launcher/NativeHost/uninstall/purge_model.h"
#include "launcher/NativeHost/uninstall/purge_services.h"
#include "launcher/NativeHost/uninstall/worker_supervision.h"
#include "purge_engine_fixture.h"
#include "support/service_entry.h"

namespace {
using nlohmann::json;

// The uninstall probe with the version resource of the Setup image, signed by the publisher.
const std::string& probeImage() {
  static const std::string bytes = [] {
    char pattern[] = "/tmp/quenfold-worker-probe-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path image = std::filesystem::path(pattern) / "Quenfold.Setup.exe";
    std::filesystem::copy_file(std::filesystem::path(QUENFOLD_BUILD_DIR) / "uninstall_probe", image);
    std::vector<std::string> options;
    std::ifstream list(std::filesystem::path(QUENFOLD_BUILD_DIR) / "setup-version.options");
    for (std::string option; std::getline(list, option);) options.push_back(option);
    EXPECT_EQ(quenfold::testing::stampImage(image, options), 0);
    quenfold::testing::signImage(image, "publisher");
    std::string read = quenfold::testing::readBytes(image);
    std::filesystem::remove_all(pattern);
    return read;
  }();
  return bytes;
}

class ProductWorkers : public quenfold::testing::PurgeEngineTest {
 protected:
  void SetUp() override {
    PurgeEngineTest::SetUp();
    // The engine helper's controller runs from the staged image: end it before its bytes change.
    const QuenfoldLauncher::Handle running{OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, controllerId())};
    ASSERT_TRUE(running.valid());
    TerminateProcess(running.get(), 0);
    ASSERT_EQ(WaitForSingleObject(running.get(), 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    replaceController(QuenfoldLauncher::Handle{});
    const std::wstring image = std::wstring(kStaging) + L"\\Quenfold.Setup.exe";
    std::ofstream(host(image), std::ios::binary | std::ios::trunc) << probeImage();
    std::ofstream(host(std::wstring(kStaging) + L"\\probe-engine.txt")) << "real";
  }
  quenfold::testing::RunResult controller(const char* mode) {
    quenfold::testing::RunOptions options;
    options.identity = "elevated-player";
    return quenfold::testing::runInMachine(
        machine(), {host(std::wstring(kStaging) + L"\\Quenfold.Setup.exe").string(), "controller", mode}, options);
  }
};

// Everything of the product a removal could delete: each path under the seven roots, the
// uninstall registration and the product's services.
std::set<std::string> productLeft(const ProductWorkers& test) {
  std::set<std::string> left;
  std::vector<std::wstring> roots = test.machineRoots();
  for (const auto& root : test.personalRoots()) roots.push_back(root);
  for (const auto& root : roots) {
    const std::filesystem::path top = test.host(root);
    if (!std::filesystem::exists(top)) continue;
    left.insert(top.string());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) left.insert(entry.path().string());
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    left.insert("registration");
    RegCloseKey(key);
  }
  for (const char* name : QuenfoldFullPurge::kServiceNames)
    if (!QuenfoldFullPurgeNative::serviceGone(QuenfoldLauncher::widen(name))) left.insert(std::string("service ") + name);
  return left;
}

// The uninstall's worker service of the run, once the controller has made it.
std::optional<standin::scm::ServiceRecord> workerService() {
  std::optional<standin::scm::ServiceRecord> found;
  standin::scm::withDatabase([&] {
    for (auto& record : standin::scm::allServices())
      if (record.name.rfind(PrivateProbe::kServicePrefix, 0) == 0 && record.status.process.pid > 0) found = record;
  });
  return found;
}

TEST_F(ProductWorkers, PreflightThenPurgeRemoveTheInstalledProduct) {
  const auto preflight = controller("0");
  ASSERT_EQ(preflight.exitCode, 0u) << preflight.out << preflight.err;
  const json checked = json::parse(preflight.out);
  EXPECT_EQ(checked["passed"], true);
  EXPECT_EQ(checked["complete"], true);
  EXPECT_EQ(checked["phase"], "preflight-complete");
  EXPECT_EQ(checked["workerExit"], 0);
  EXPECT_TRUE(std::filesystem::exists(host(std::wstring(kStaging) + L"\\scope-index.bin")));
  EXPECT_TRUE(std::filesystem::exists(host(kProduct))) << "the preflight changes nothing";

  const auto purge = controller("1");
  ASSERT_EQ(purge.exitCode, 0u) << purge.out << purge.err;
  const json removed = json::parse(purge.out);
  EXPECT_EQ(removed["passed"], true);
  EXPECT_EQ(removed["phase"], "removal-complete");
  EXPECT_EQ(removed["absenceVerified"], (json{{"fixedRoots", 7}, {"productServices", 3}, {"registration", true}}));
  EXPECT_EQ(removed["serviceRemoved"], true);
  EXPECT_EQ(removed["workerExitedConfirmed"], true);
  EXPECT_FALSE(std::filesystem::exists(host(kProduct)));
}

TEST_F(ProductWorkers, AControllerKilledMidRemovalLeavesItsStepPendingAndDeletesNothingMore) {
  const auto preflight = controller("0");
  ASSERT_EQ(preflight.exitCode, 0u) << preflight.out << preflight.err;
  // A broker that answers the quiescence control and never stops holds the removal in its first
  // step, waiting on the controller; at a quarter of the host's rate the step's 10 s leave the
  // test 40 real ones to end the controller first.
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "1/4");
  quenfold::testing::restartBroker(machine(), "stop-pending");
  const std::set<std::string> before = productLeft(*this);
  ASSERT_TRUE(before.contains("registration"));

  auto run = std::async(std::launch::async, [&] { return controller("1"); });
  // The broker logs the control when it takes it: the worker now waits for its stop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto controlled = [&] {
    std::ifstream log(machine() / "machine" / "broker" / "log");
    for (std::string line; std::getline(log, line);)
      if (line == "control 200") return true;
    return false;
  };
  while (!controlled() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(controlled()) << "the removal never asked the broker to stop";
  const auto service = workerService();
  ASSERT_TRUE(service.has_value());
  const std::wstring& line = service->binaryPath;
  const QuenfoldLauncher::Handle controller{
      OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(line.substr(line.rfind(L' ') + 1))))};
  const QuenfoldLauncher::Handle worker{
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(service->status.process.pid))};
  ASSERT_TRUE(controller.valid() && worker.valid());
  ASSERT_TRUE(TerminateProcess(controller.get(), 1));
  ASSERT_EQ(WaitForSingleObject(worker.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  run.get();
  // The watchdog's cancel code, or the failure the removal itself reports when its own check of
  // the controller comes first.
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(worker.get(), &code));
  EXPECT_TRUE(code == ERROR_CANCELLED || code == 13u) << code;

  const auto journal = QuenfoldFullPurgeNative::openPrivate(kStaging)->load();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->pending, "quiesce");
  EXPECT_TRUE(journal->completed.empty());
  EXPECT_EQ(journal->phase, 0u);
  const std::set<std::string> after = productLeft(*this);
  for (const auto& path : before) EXPECT_TRUE(after.contains(path)) << path << " was deleted";
}

}  // namespace
