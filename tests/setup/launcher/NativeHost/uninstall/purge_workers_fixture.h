// The maintenance-workers root of a fresh machine, for the tests of the layouts, the cached
// workers' publishers and the preserved evidence: the test runs as LocalSystem, builds the root
// sealed, and inventories it as the purge does (content digests under the cache authority).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <unistd.h>

#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/sealed_tree.h"
#include "support/signing.h"

namespace quenfold::testing {

inline constexpr const char* kWorkerGuid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
inline constexpr const char* kOtherWorkerGuid = "{7C3A0D51-DB58-4178-A42E-11EE121773EB}";
inline constexpr const char* kFixtureGuid = "{BA2D8160-1FBA-42F3-A235-F6D5626B5686}";

// The bytes of a small stand-in program stamped with `productName` and signed by `signer`
// ("" leaves it unsigned); made once per variant.
inline const std::string& workerImage(const std::string& productName = "Quenfold.Setup", const std::string& signer = "publisher") {
  static std::map<std::string, std::string> images;
  const std::string key = productName + "|" + signer;
  if (const auto found = images.find(key); found != images.end()) return found->second;
  const auto scratch = std::filesystem::temp_directory_path() / ("quenfold-worker-image-" + std::to_string(::getpid()) + "-" + std::to_string(images.size()));
  std::filesystem::create_directories(scratch);
  const auto image = scratch / "Quenfold.Setup.exe";
  std::filesystem::copy_file(buildTool("QuenfoldLauncher"), image, std::filesystem::copy_options::overwrite_existing);
  stripSignature(image);
  EXPECT_EQ(stampImage(image, {"--string", "ProductName=" + productName}), 0);
  if (!signer.empty()) signImage(image, signer);
  std::string bytes = readBytes(image);
  std::filesystem::remove_all(scratch);
  return images.emplace(key, std::move(bytes)).first->second;
}

class WorkersTest : public MachineTest {
 public:
  static constexpr const wchar_t* kWorkers = L"C:\\Program Files\\QuenfoldMaintenanceWorkers";

  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system");
    workers_.emplace(kWorkers);
  }
  void TearDown() override {
    workers_.reset();
    MachineTest::TearDown();
  }
  SealedTree& workers() { return *workers_; }
  SealedTree& worker(const std::string& guid, const std::string& image = workerImage()) {
    return workers().directory(guid).file(guid + "/Quenfold.Setup.exe", image);
  }
  std::filesystem::path host(const std::string& windowsPath) const { return onDriveC(machine(), windowsPath); }
  // The root as the purge inventories it.
  QuenfoldSetupMaintenance::Tree inventory() const {
    return QuenfoldSetupMaintenance::scan<QuenfoldFullPurgeNative::CacheAuthority>(kWorkers, false);
  }
  static std::span<const std::string_view> pins() { return QuenfoldSetupPins::publisherPins(); }

 private:
  std::optional<SealedTree> workers_;
};

}  // namespace quenfold::testing
