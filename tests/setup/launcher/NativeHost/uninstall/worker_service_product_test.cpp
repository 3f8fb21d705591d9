// Both worker runs of the controller over an installed product, with the real purge backend:
// the preflight seals the plan, the purge removes the product, each worker confirmed gone and
// its service deleted.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "purge_engine_fixture.h"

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

}  // namespace
