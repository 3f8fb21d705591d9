// The backend's file-removing steps on a sealed machine: the quarantine, the erase of every
// root (the product without its reservations first, then the reservations), the readback of
// each, the authorisation that binds an erase to one machine root's sealed inventory, an
// object swapped after the inventory that survives a failed erase, and an erase cut short at
// each mutating call and finished by the next run.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>
#include <aclapi.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/accounts.h"
#include "internal/security.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/purge_registration.h"
#include "purge_roots_fixture.h"
#include "src/client/launcherhandle.h"
#include "support/check_sites.h"
#include "support/crash_run.h"
#include "support/installation_cache.h"

namespace {
namespace fs = std::filesystem;
using QuenfoldFullPurge::Journal;
using QuenfoldFullPurge::Outcome;
using QuenfoldFullPurge::ScopeObject;
using QuenfoldFullPurgeNative::Portion;
using QuenfoldFullPurgeNative::PredicateFailure;
using QuenfoldSetupMaintenance::Detail::AdmissionFailure;
using quenfold::testing::CheckSite;
using quenfold::testing::checkSite;
using quenfold::testing::purgeFailureSite;

const std::string kUnit = "setup/launcher/NativeHost/uninstall/purge_revalidation.cpp";

ScopeObject object(const char* alias) { return ScopeObject{alias, 0, {}, true}; }

Journal pendingStep(const std::string& step) {
  Journal journal;
  journal.completed = {"quiesce", "quarantine", "service-QuenfoldBroker", "service-QuenfoldWorldLocal",
                       "service-QuenfoldWorldLocalTls", "registration"};
  journal.pending = step;
  return journal;
}

class EraseSteps : public quenfold::testing::SealedPurgeTest {
 public:
  // What is left under a root, as '/'-separated paths relative to it ("" for the root itself).
  std::set<std::string> left(const std::wstring& root) const {
    std::set<std::string> out;
    const fs::path base = host(root);
    if (!fs::exists(base)) return out;
    out.insert("");
    for (const auto& entry : fs::recursive_directory_iterator(base)) out.insert(fs::relative(entry.path(), base).generic_string());
    return out;
  }
  // Seals the machine and revalidates it as a fresh run does.
  void sealAndRevalidate() {
    seal();
    backend().preflight(backend().scope, Journal{});
  }
};

TEST_F(EraseSteps, EveryRootIsErasedAndReadBackTheProductsReservationsLast) {
  sealAndRevalidate();
  const Journal journal;
  EXPECT_EQ(backend().quarantine(backend().scope, journal), Outcome::Done);
  EXPECT_TRUE(backend().quarantined);
  EXPECT_FALSE(backend().objectAbsent(object("product")));

  EXPECT_EQ(backend().erase(object("product"), journal), Outcome::Done);
  EXPECT_EQ(left(kProduct), (std::set<std::string>{"", "broker", "broker/identity-provision-v1",
                                                   "broker/identity-provision-v1/failure.json"}));
  EXPECT_TRUE(backend().objectAbsent(object("product")));
  EXPECT_FALSE(backend().objectAbsent(object("reservations")));
  EXPECT_FALSE(backend().root("product").retained.has_value());
  // Only the reserved set may remain: anything else there fails the product's readback.
  quenfold::testing::writeSealed(std::wstring(kProduct) + L"\\broker\\late.txt", "late");
  EXPECT_FALSE(backend().objectAbsent(object("product")));
  fs::remove(host(kProduct) / "broker" / "late.txt");

  for (const char* alias : {"setup-cache", "maintenance", "maintenance-workers", "local-profile", "roaming-profile",
                            "start-menu", "reservations"}) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(backend().erase(object(alias), journal), Outcome::Done);
    EXPECT_TRUE(backend().objectAbsent(object(alias)));
    EXPECT_FALSE(backend().root(alias).retained.has_value());
  }
  for (const auto& root : backend().roots) EXPECT_TRUE(left(root.directory).empty()) << root.alias;

  // Repeated after it completed: the root is absent and nothing is opened.
  EXPECT_EQ(backend().erase(object("setup-cache"), journal), Outcome::Done);
}

TEST_F(EraseSteps, AnEraseIsAuthorisedOnlyForOneMachineRootsSealedInventory) {
  sealAndRevalidate();
  const auto& product = backend().root("product").inventory;
  const auto& cache = backend().root("setup-cache").inventory;
  const auto& local = backend().root("local-profile");
  const CheckSite refused = checkSite(kUnit, "Erase of exactly one machine root's sealed inventory");
  const struct {
    const char* name;
    std::wstring directory;
    const QuenfoldSetupMaintenance::ObjectMap* objects;
    CheckSite site;
  } cases[] = {
      {"the product", kProduct, &product, {}},
      {"the product in other letter case", L"c:\\PROGRAM FILES\\quenfold", &product, {}},
      {"the product under the cache's inventory", kProduct, &cache, refused},
      {"the cache under the product's inventory", kCache, &product, refused},
      {"a personal root with its own inventory", local.directory, &local.inventory, refused},
      {"a folder that is no root", L"C:\\Program Files\\Other", &product, refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(purgeFailureSite([&] { backend().authorize(c.directory, *c.objects, Portion::Whole); }), c.site) << c.name;

  // Never while a product service exists, and only for the machine writer.
  const QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  QuenfoldLauncher::ServiceHandle world{CreateServiceW(manager.get(), L"QuenfoldWorldLocal", L"World", SERVICE_ALL_ACCESS,
                                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                                       L"C:\\x.exe", nullptr, nullptr, nullptr, L"LocalSystem", nullptr)};
  ASSERT_TRUE(world.valid());
  EXPECT_EQ(purgeFailureSite([&] { backend().authorize(kProduct, product, Portion::Whole); }),
            checkSite("setup/launcher/NativeHost/uninstall/purge_services.cpp", "All purge services absent"));
  EXPECT_EQ(purgeFailureSite([&] { backend().erase(object("setup-cache"), Journal{}); }),
            checkSite("setup/launcher/NativeHost/uninstall/purge_services.cpp", "All purge services absent"));
  EXPECT_EQ(left(kCache).size(), 5u);
  ASSERT_TRUE(DeleteService(world.get()));
  world.reset();
  quenfold::testing::assumeIdentity("elevated-player");
  EXPECT_ANY_THROW(backend().authorize(kProduct, product, Portion::Whole));
}

TEST_F(EraseSteps, AnObjectSwappedAfterTheInventoryIsNotDeletedAndTheEraseFails) {
  sealAndRevalidate();
  const std::string file = std::string(kRuntime) + "/installation/setup.bin";
  // The held tree shares delete access: the file can be moved away and another put in its place.
  const std::wstring path = std::wstring(kCache) + L"\\runtime\\{6B29FC40-CA47-1067-B31D-00DD010662DA}\\installation\\";
  {
    QuenfoldLauncher::Handle mover = QuenfoldSetupMaintenance::Detail::open(
        path + L"setup.bin", false, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE);
    QuenfoldSetupMaintenance::Detail::rename(mover.get(), path + L"moved.bin", false);
  }
  quenfold::testing::writeSealed(path + L"setup.bin", "swapped");
  const auto before = left(kCache);
  EXPECT_ANY_THROW(backend().erase(object("setup-cache"), Journal{}));
  EXPECT_EQ(left(kCache), before);
  std::ifstream swapped(host(kCache) / file);
  std::string bytes;
  std::getline(swapped, bytes);
  EXPECT_EQ(bytes, "swapped");
  EXPECT_FALSE(backend().objectAbsent(object("setup-cache")));
  // Given up with the failed erase, the held tree is not what a later erase starts from.
  EXPECT_FALSE(backend().root("setup-cache").retained.has_value());
}

TEST_F(EraseSteps, APersonalRootChangedAfterItsCaptureIsNotErased) {
  const CheckSite changed =
      checkSite("setup/launcher/NativeHost/setupmaintenancepredicates.cpp", "Maintenance recovery object identity/content kind");
  const struct {
    const char* name;
    std::function<void(EraseSteps&)> change;
  } cases[] = {
      {"a file added",
       [](EraseSteps&) {
         quenfold::testing::SealedTree::existing(kLocal).file("logs/new.log", "new", quenfold::testing::playerSddl());
       }},
      {"a file replaced by another with the same name and bytes",
       [](EraseSteps& t) {
         fs::remove(t.host(kLocal) / "logs" / "launcher.log");
         quenfold::testing::SealedTree::existing(kLocal).file("logs/launcher.log", "log", quenfold::testing::playerSddl());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sealAndRevalidate();
    c.change(*this);
    const auto before = left(kLocal);
    EXPECT_EQ(purgeFailureSite([&] { backend().erase(object("local-profile"), Journal{}); }), changed);
    EXPECT_EQ(left(kLocal), before);
    EXPECT_FALSE(backend().objectAbsent(object("local-profile")));
  }
}

// The player's root is erased through handles opened as the player: a root that grants nothing
// to LocalSystem, which this process is, goes all the same.
TEST_F(EraseSteps, APersonalRootIsErasedAsThePlayer) {
  const std::wstring player = standin::sec::sidText(*standin::accountSid("player"));
  const std::wstring playerOnlySddl = L"D:P(A;OICI;FA;;;" + player + L")";
  const QuenfoldSetupStorage::Descriptor playerOnly(playerOnlySddl.c_str());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(playerOnly.get(), &present, &dacl, &defaulted));
  const std::wstring file = std::wstring(kLocal) + L"\\logs\\launcher.log";
  for (std::wstring path : {file, std::wstring(kLocal) + L"\\logs", std::wstring(kLocal)})
    ASSERT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
  // LocalSystem itself may not delete it.
  {
    QuenfoldLauncher::Handle denied{CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    EXPECT_FALSE(denied.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  sealAndRevalidate();
  EXPECT_EQ(backend().erase(object("local-profile"), Journal{}), Outcome::Done);
  EXPECT_TRUE(left(kLocal).empty());
  EXPECT_TRUE(backend().objectAbsent(object("local-profile")));
}

TEST_F(EraseSteps, AnEraseCutAtEachMutatingCallIsFinishedByTheNextRun) {
  for (std::uint64_t crashAt = 1;; ++crashAt) {
    SCOPED_TRACE(crashAt);
    TearDown();
    SetUp();
    seal();
    // As the run leaves the machine by then: the registration removed by its step.
    QuenfoldFullPurgeNative::removeRegistration(pins());
    const Journal journal = pendingStep("object-maintenance");
    const auto run = quenfold::testing::runCrashing(machine(), "system", crashAt, [&] {
      quenfold::testing::assumeIdentity("system", 0);
      backend().preflight(backend().scope, journal);
      backend().erase(object("maintenance"), journal);
    });
    if (!run.killed) {
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_TRUE(left(kMaintenanceRoot).empty());
      EXPECT_GT(crashAt, backend().root("maintenance").inventory.size());  // one delete per object
      break;
    }
    // The next run revalidates the partly erased root against the same sealed inventory and
    // finishes it.
    backend().preflight(backend().scope, journal);
    EXPECT_EQ(backend().erase(object("maintenance"), journal), Outcome::Done);
    EXPECT_TRUE(backend().objectAbsent(object("maintenance")));
    ASSERT_LT(crashAt, 50u);
  }
}

}  // namespace
