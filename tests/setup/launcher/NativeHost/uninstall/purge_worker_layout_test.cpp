// The setup cache and maintenance-workers layouts, each shape refused at its own check, and
// the cached workers proved signed product images that are still the inventoried files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "launcher/NativeHost/uninstall/purge_maintenance_authority.h"
#include "launcher/NativeHost/uninstall/purge_version_inventory.h"
#include "launcher/NativeHost/uninstall/purge_worker_publisher.h"
#include "purge_workers_fixture.h"
#include "src/client/launchertext.h"

namespace {
using namespace QuenfoldFullPurgeNative;
using QuenfoldSetupMaintenance::Object;
using QuenfoldSetupMaintenance::ObjectMap;
using quenfold::testing::CheckSite;
using quenfold::testing::checkSite;
using quenfold::testing::kOtherWorkerGuid;
using quenfold::testing::kWorkerGuid;
namespace fs = std::filesystem;

constexpr const char* kCacheUnit = "setup/launcher/NativeHost/uninstall/purge_cache_authority.cpp";
constexpr const char* kWorkersUnit = "setup/launcher/NativeHost/uninstall/purge_maintenance_authority.cpp";
constexpr const char* kPublisherUnit = "setup/launcher/NativeHost/uninstall/purge_worker_publisher.cpp";

// A map of objects: a name ending in '/' is a directory (the slash dropped, so "/" is the root
// folder), any other a file.
ObjectMap objects(const std::vector<std::string>& names) {
  ObjectMap map;
  for (std::string name : names) {
    Object object;
    object.directory = !name.empty() && name.back() == '/';
    if (!name.empty() && name.back() == '/') name.pop_back();
    object.name = name;
    object.size = object.directory ? 0 : 10;
    object.digest = object.directory ? "" : std::string(64, 'a');
    map.emplace(name, object);
  }
  return map;
}

template <class F>
CheckSite refusal(F&& f) {
  return quenfold::testing::failureSite<PredicateFailure>(std::forward<F>(f));
}

struct LayoutCase {
  const char* name;
  std::vector<std::string> objects;
  const char* check;  // nullptr: accepted
};

TEST(PurgeLayouts, SetupCacheShapes) {
  const std::string g = kWorkerGuid;
  const std::vector<LayoutCase> cases = {
      {"an empty root", {"/"}, nullptr},
      {"a runtime tree", {"/", "runtime/", "runtime/" + g + "/", "runtime/" + g + "/a/b/c/d.dll"}, nullptr},
      {"the root a file", {""}, "Setup cache root and runtime are folders"},
      {"runtime a file", {"/", "runtime"}, "Setup cache root and runtime are folders"},
      {"Runtime with a capital R", {"/", "Runtime/"}, "Setup cache holds runtime only"},
      {"a file in the root", {"/", "setup.log"}, "Setup cache holds runtime only"},
      {"an extra file beside runtime", {"/", "runtime/", "runtime.bak"}, "Setup cache holds runtime only"},
      {"a lower-case GUID", {"/", "runtime/", "runtime/{6b29fc40-ca47-1067-b31d-00dd010662da}/"},
       "Setup cache runtime folder is a canonical GUID"},
      {"the null GUID", {"/", "runtime/", "runtime/{00000000-0000-0000-0000-000000000000}/"},
       "Setup cache runtime folder is a canonical GUID"},
      {"runtime/G a file", {"/", "runtime/", "runtime/" + g}, "Setup cache runtime GUID is a folder"},
  };
  for (const LayoutCase& c : cases)
    EXPECT_EQ(refusal([&] { validateSetupCacheLayout(objects(c.objects)); }), c.check ? checkSite(kCacheUnit, c.check) : CheckSite{})
        << c.name;
}

TEST(PurgeLayouts, MaintenanceWorkersShapes) {
  const std::string g = kWorkerGuid;
  const std::vector<LayoutCase> cases = {
      {"an empty root", {"/"}, nullptr},
      {"two workers", {"/", g + "/", g + "/Quenfold.Setup.exe", std::string(kOtherWorkerGuid) + "/"}, nullptr},
      {"a worker named in lower case", {"/", g + "/", g + "/quenfold.setup.exe"}, nullptr},
      {"the root a file", {""}, "Workers root is a folder"},
      {"a lower-case folder", {"/", "{6b29fc40-ca47-1067-b31d-00dd010662da}/"}, "Worker folder is a canonical GUID"},
      {"a file in the root", {"/", "worker.exe"}, "Worker folder is a canonical GUID"},
      {"a file named G", {"/", g}, "Worker GUID is a folder"},
      {"a configuration beside the worker", {"/", g + "/", g + "/Quenfold.Setup.exe.config"}, "Only the cached worker below its folder"},
      {"a worker one folder deeper", {"/", g + "/", g + "/x/", g + "/x/Quenfold.Setup.exe"}, "Only the cached worker below its folder"},
      {"a directory named like the worker", {"/", g + "/", g + "/Quenfold.Setup.exe/"}, "Only the cached worker below its folder"},
  };
  for (const LayoutCase& c : cases)
    EXPECT_EQ(refusal([&] { validateMaintenanceWorkersLayout(objects(c.objects), nullptr); }),
              c.check ? checkSite(kWorkersUnit, c.check) : CheckSite{})
        << c.name;
}

TEST(PurgeLayouts, EvidenceKindOfASealedRoot) {
  ObjectMap map = objects({"/", "runtime/", "a.bin"});
  EXPECT_NO_THROW(requireEvidenceKind(map, false)) << "content digests in a content root";
  const auto kind = checkSite("setup/launcher/NativeHost/uninstall/purge_version_inventory.cpp", "Inventory evidence kind of its root");
  EXPECT_EQ(refusal([&] { requireEvidenceKind(map, true); }), kind) << "a content digest in a versioned root";
  map.at("a.bin").hashed = false;
  EXPECT_NO_THROW(requireEvidenceKind(map, true));
  EXPECT_EQ(refusal([&] { requireEvidenceKind(map, false); }), kind) << "a version digest in a content root";
}

TEST(PurgeLayouts, PublisherKindsByMessage) {
  const std::vector<std::pair<const char*, int>> kinds = {
      {"Launcher publisher policy is not configured.", 1}, {"Invalid launcher publisher policy.", 2},
      {"Cannot pin launcher executable.", 3},              {"Launcher code signature is not trusted.", 4},
      {"Launcher signing evidence is incomplete.", 5},     {"Launcher publisher is not authorized.", 6},
      {"Launcher publisher is not authorized", 7},         {"", 7}};
  for (const auto& [message, kind] : kinds) EXPECT_EQ(workerPublisherKind(message), kind) << message;
}

class Workers : public quenfold::testing::WorkersTest {
 protected:
  // The WorkerPublisherFailure of a check of the whole root; fails the test when it passes.
  WorkerPublisherFailure publisherRefusal() {
    auto tree = inventory();
    std::vector<QuenfoldLauncher::Handle> retained;
    try {
      verifyMaintenanceWorkers(tree, pins(), &retained);
    } catch (const WorkerPublisherFailure& failure) {
      EXPECT_TRUE(retained.empty());
      return failure;
    }
    ADD_FAILURE() << "the root passed";
    return WorkerPublisherFailure(0, 0, 0, 0);
  }
};

TEST_F(Workers, SignedWorkersPassAndOpenNoEvidence) {
  std::vector<QuenfoldLauncher::Handle> retained;
  EXPECT_NO_THROW(verifyMaintenanceWorkers(inventory(), pins(), &retained)) << "an empty root";
  worker(kWorkerGuid);
  worker(kOtherWorkerGuid);
  EXPECT_NO_THROW(verifyMaintenanceWorkers(inventory(), pins(), &retained));
  EXPECT_TRUE(retained.empty()) << "no evidence folder is opened";
}

TEST_F(Workers, EachWorkerRefusedAtItsOwnCheck) {
  worker(kWorkerGuid, quenfold::testing::workerImage("Quenfold.Setup "));
  std::vector<QuenfoldLauncher::Handle> retained;
  const auto role = checkSite("setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Exact maintenance product role");
  EXPECT_EQ(quenfold::testing::failureSite<QuenfoldSetupMaintenance::Detail::AdmissionFailure>(
                [&] { verifyMaintenanceWorkers(inventory(), pins(), &retained); }),
            role)
      << "another product name";

  fs::remove_all(host("C:\\Program Files\\QuenfoldMaintenanceWorkers\\" + std::string(kWorkerGuid)));
  workers().directory(kOtherWorkerGuid).file(std::string(kOtherWorkerGuid) + "/quenfold.setup.exe", quenfold::testing::workerImage());
  EXPECT_EQ(refusal([&] { verifyMaintenanceWorkers(inventory(), pins(), &retained); }),
            checkSite(kPublisherUnit, "Cached worker lies at its fixed path"))
      << "a worker named in lower case";
  fs::remove_all(host("C:\\Program Files\\QuenfoldMaintenanceWorkers\\" + std::string(kOtherWorkerGuid)));

  workers().directory("{6b29fc40-ca47-1067-b31d-00dd010662da}");
  EXPECT_EQ(refusal([&] { verifyMaintenanceWorkers(inventory(), pins(), &retained); }),
            checkSite(kWorkersUnit, "Worker folder is a canonical GUID"))
      << "a lower-case folder name";
  EXPECT_TRUE(retained.empty());
}

TEST_F(Workers, PublisherRefusalsKeepOrdinalAndKind) {
  worker(kWorkerGuid);
  worker(kOtherWorkerGuid, quenfold::testing::workerImage("Quenfold.Setup", "unpinned"));
  auto unpinned = publisherRefusal();
  EXPECT_EQ(unpinned.workerOrdinal, 2u) << "the second worker in inventory order";
  EXPECT_EQ(unpinned.publisherFailureKind, 6);
  EXPECT_EQ(unpinned.publisherErrorDomain, 0u);
  EXPECT_EQ((CheckSite{unpinned.file, unpinned.line}),
            quenfold::testing::sourceSite(kPublisherUnit, "throw WorkerPublisherFailure("));

  fs::remove(host("C:\\Program Files\\QuenfoldMaintenanceWorkers\\" + std::string(kOtherWorkerGuid) + "\\Quenfold.Setup.exe"));
  workers().file(std::string(kOtherWorkerGuid) + "/Quenfold.Setup.exe", quenfold::testing::workerImage("Quenfold.Setup", ""));
  auto unsigned_ = publisherRefusal();
  EXPECT_EQ(unsigned_.workerOrdinal, 2u);
  EXPECT_EQ(unsigned_.publisherFailureKind, 4);
  EXPECT_EQ(unsigned_.publisherErrorDomain, 2u);
  EXPECT_NE(unsigned_.publisherOriginalError, 0u);
}

TEST_F(Workers, CachedWorkerPinIsAlwaysAdded) {
  worker(kWorkerGuid);
  const std::wstring path = std::wstring(kWorkers) + L"\\" + QuenfoldLauncher::widen(kWorkerGuid) + L"\\Quenfold.Setup.exe";
  EXPECT_NO_THROW(verifyCachedWorkerPublisher(path, pins(), 1));
  try {
    verifyCachedWorkerPublisher(path, {}, 1);
    ADD_FAILURE() << "passed without the host's pin";
  } catch (const WorkerPublisherFailure& failure) {
    EXPECT_EQ(failure.publisherFailureKind, 6) << "the cached-worker pin stands even without the host's pins";
  }
  EXPECT_EQ(kCachedWorkerPin.size(), 64u);
  EXPECT_EQ(std::find(pins().begin(), pins().end(), kCachedWorkerPin), pins().end()) << "distinct from the host's own pin";
}

TEST_F(Workers, AWorkerReplacedAfterTheInventoryIsRefused) {
  worker(kWorkerGuid);
  auto tree = inventory();
  const auto live = host("C:\\Program Files\\QuenfoldMaintenanceWorkers\\" + std::string(kWorkerGuid) + "\\Quenfold.Setup.exe");
  fs::copy_file(live, live.string() + ".new");
  fs::rename(live.string() + ".new", live);
  std::vector<QuenfoldLauncher::Handle> retained;
  EXPECT_EQ(refusal([&] { verifyMaintenanceWorkers(tree, pins(), &retained); }),
            checkSite(kWorkersUnit, "Cached worker is the inventoried file"));
}

}  // namespace
