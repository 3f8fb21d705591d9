// Erasing admitted objects on a sealed product tree: the portions and the reserved set, the
// lease index, child-first deletion through re-opened handles, a swapped object that survives
// a failed erase, a tree that no longer matches its inventory, and an erase cut short at each
// mutating call and finished by a rerun.
#include "launcher/NativeHost/uninstall/purge_erase.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/uninstall/purge_authority.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "setup/launcher/NativeHost/inventory_fixture.h"
#include "support/crash_run.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldFullPurgeNative;
using QuenfoldSetupMaintenance::ObjectMap;
using QuenfoldSetupMaintenance::ProductionAuthority;
using QuenfoldSetupMaintenance::Tree;
using quenfold::testing::checkSite;
using quenfold::testing::CheckSite;

const std::string kUnit = "setup/launcher/NativeHost/uninstall/purge_erase.cpp";
const std::string kHeader = "setup/launcher/NativeHost/uninstall/purge_erase.h";

// The backend as the erase sees it: its authorisation, which may refuse.
struct Authorizer {
  int calls = 0;
  bool refuse = false;
  void authorize(const std::wstring&, const ObjectMap&, Portion) {
    ++calls;
    if (refuse) throw std::runtime_error("not authorised");
  }
};

CheckSite predicateSite(const std::function<void()>& call) {
  return quenfold::testing::failureSite<PredicateFailure>(call);
}

TEST(ErasePortions, TheReservedSetIsTheRootBrokerAndTheReservationFolders) {
  struct Case {
    const char* key;
    bool reserved;
  } cases[] = {
      {"", true},
      {"broker", true},
      {"Broker", true},
      {"broker/identity-provision-v1", true},
      {"broker/identity-provision-v2/attempt.txt", true},
      {"BROKER/Identity-Provision-V1/failure.json", true},
      {"broker/quenfoldbroker.exe", false},
      {"broker/identity-provision-v3", false},
      {"broker/identity-provision-v1x", false},
      {"brokers", false},
      {"app/broker", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(reserved(c.key), c.reserved);
    EXPECT_EQ(takes(Portion::WithoutReservations, c.key), !c.reserved);
    EXPECT_EQ(takes(Portion::Reservations, c.key), c.reserved);
    EXPECT_TRUE(takes(Portion::Whole, c.key));
  }
  EXPECT_EQ(portionOf("product"), Portion::WithoutReservations);
  EXPECT_EQ(portionOf("reservations"), Portion::Reservations);
  for (const char* alias : {"setup-cache", "maintenance", "maintenance-workers", "Product"})
    EXPECT_EQ(portionOf(alias), Portion::Whole) << alias;
}

class Erase : public quenfold::testing::InventoryTest {
 protected:
  void SetUp() override {
    InventoryTest::SetUp();
    tree()
        .file("top.txt", "top")
        .file("app/a.txt", "a")
        .file("app/sub/b.txt", "b")
        .file("broker/QuenfoldBroker.exe", "image")
        .directory("broker/identity-provision-v1", quenfold::testing::reservationSddl(true))
        .file("broker/identity-provision-v1/failure.json", "{}", quenfold::testing::reservationSddl(false));
  }
  static Tree capture() { return QuenfoldSetupMaintenance::scan<ProductionAuthority>(kRoot, false); }
  // What is left under the root, as '/'-separated host paths.
  std::set<std::string> left() const {
    std::set<std::string> out;
    if (!fs::exists(host())) return out;
    out.insert("");
    for (const auto& entry : fs::recursive_directory_iterator(host()))
      out.insert(fs::relative(entry.path(), host()).generic_string());
    return out;
  }
 public:
  // Renames the file to "moved.txt" through a handle, as any caller may while the leases share
  // delete access.
  void moveAway(const std::string& relative) {
    QuenfoldLauncher::Handle mover = QuenfoldSetupMaintenance::Detail::open(
        tree().path(relative), false, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE);
    QuenfoldSetupMaintenance::Detail::rename(mover.get(), tree().path("moved.txt"), false);
  }

 protected:
  Authorizer backend;
};

TEST_F(Erase, TheProductPortionThenTheReservationsRemoveTheRootChildFirst) {
  Tree retained = capture();
  const ObjectMap sealed = retained.objects;
  eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::WithoutReservations, true, backend, &retained);
  EXPECT_EQ(backend.calls, 1);
  EXPECT_TRUE(retained.handles.empty());
  EXPECT_TRUE(retained.objects.empty());
  EXPECT_EQ(left(), (std::set<std::string>{"", "broker", "broker/identity-provision-v1",
                                           "broker/identity-provision-v1/failure.json"}));
  EXPECT_TRUE(onlyReservedRemain(kRoot));
  EXPECT_EQ(extraHandles(), 0u);

  // Repeated: walked again, matched partially, nothing more deleted.
  eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::WithoutReservations, true, backend, nullptr);
  EXPECT_EQ(left().size(), 4u);

  eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::Reservations, true, backend, nullptr);
  EXPECT_TRUE(left().empty());
  EXPECT_TRUE(QuenfoldSetupMaintenance::Detail::absent(kRoot));
  // Absent: finished without opening anything.
  eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::Whole, true, backend, nullptr);
  EXPECT_EQ(backend.calls, 4);
  EXPECT_EQ(extraHandles(), 0u);
}

TEST_F(Erase, NothingIsTouchedWithoutConfirmationOrAuthorisation) {
  Tree retained = capture();
  const ObjectMap sealed = retained.objects;
  EXPECT_EQ(predicateSite([&] { eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::Whole, false, backend, &retained); }),
            checkSite(kHeader, "Confirmed purge erase"));
  EXPECT_EQ(backend.calls, 0);
  backend.refuse = true;
  EXPECT_THROW(eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::Whole, true, backend, &retained), std::runtime_error);
  backend.refuse = false;
  // A root whose inert inventory was dropped is never walked afresh for its erase.
  using Inert = InertScanAuthority<CacheAuthority>;
  EXPECT_EQ(predicateSite([&] { eraseAdmitted<Inert>(kRoot, sealed, Portion::Whole, true, backend, nullptr); }),
            checkSite(kHeader, "Inert root erased only from its capture"));
  EXPECT_EQ(left().size(), 10u);
  EXPECT_EQ(retained.objects.size(), 10u);
}

TEST_F(Erase, AFileAddedOrReplacedAfterTheCaptureStopsTheEraseBeforeAnythingIsDeleted) {
  struct Case {
    const char* name;
    std::function<void(Erase&)> change;
  } cases[] = {
      {"added", [](Erase& t) { t.tree().file("app/new.txt", "new"); }},
      {"replaced", [](Erase& t) {
         t.moveAway("app/a.txt");
         t.tree().file("app/a.txt", "a");
       }},
  };
  for (const auto& c : cases) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (keep ? ", retained" : ", walked afresh"));
      TearDown();
      SetUp();
      std::optional<Tree> retained;
      ASSERT_NO_THROW(retained = capture());
      const ObjectMap sealed = retained->objects;
      if (!keep) retained.reset();
      ASSERT_NO_THROW(c.change(*this));
      const auto before = left();
      EXPECT_ANY_THROW(eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::Whole, true, backend,
                                                          retained ? &*retained : nullptr));
      EXPECT_EQ(left(), before);
    }
  }
}

TEST_F(Erase, AnObjectSwappedAfterTheAcquisitionIsNotDeletedAndTheEraseFails) {
  Tree current = QuenfoldSetupMaintenance::scan<ProductionAuthority>(kRoot, true);
  // The leases share delete access: the file can be moved away and another put in its place.
  moveAway("app/a.txt");
  tree().file("app/a.txt", "swapped");
  EXPECT_EQ(predicateSite([&] { Detail::eraseTree(kRoot, current, Portion::Whole); }),
            checkSite(kUnit, "Re-opened purge object is the inventoried one"));
  std::ifstream swapped(host("app/a.txt"));
  std::string bytes;
  std::getline(swapped, bytes);
  EXPECT_EQ(bytes, "swapped");
  // Deleted before it, children first: top.txt, the broker folder, app/sub.
  EXPECT_EQ(left(), (std::set<std::string>{"", "app", "app/a.txt", "moved.txt"}));
}

TEST_F(Erase, AnEraseCutAtEachMutatingCallIsFinishedByARerun) {
  for (std::uint64_t crashAt = 1;; ++crashAt) {
    SCOPED_TRACE(crashAt);
    TearDown();
    SetUp();
    const ObjectMap sealed = capture().objects;
    const auto run = quenfold::testing::runCrashing(machine(), "system", crashAt, [&] {
      Authorizer inner;
      Tree retained = capture();
      eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::Whole, true, inner, &retained);
    });
    if (!run.killed) {
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_TRUE(left().empty());
      EXPECT_GT(crashAt, 9u);  // at least one delete per object
      break;
    }
    // The rerun starts from the same sealed inventory and accepts what is already gone.
    eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::Whole, true, backend, nullptr);
    EXPECT_TRUE(left().empty());
    ASSERT_LT(crashAt, 200u);
  }
}

TEST_F(Erase, QuarantineTradesTheCapturedHandlesForDeleteAccessOnlyOnACompleteMatch) {
  std::optional<Tree> retained = capture();
  ObjectMap sealed = retained->objects;
  ServiceScope services;  // no broker service: stopped
  services.productRoot = kRoot;
  services.productInventory = &sealed;
  std::optional<Tree> none;
  EXPECT_EQ(predicateSite([&] { quarantineProduct(services, kRoot, sealed, none); }),
            checkSite(kUnit, "Product root retained for quarantine"));
  ObjectMap more = sealed;
  more["gone.txt"] = more["top.txt"];
  EXPECT_ANY_THROW(quarantineProduct(services, kRoot, more, retained));

  quarantineProduct(services, kRoot, sealed, retained);
  ASSERT_TRUE(retained.has_value());
  EXPECT_EQ(retained->objects.size(), sealed.size());
  // The erase proceeds from the quarantined tree.
  eraseAdmitted<ProductionAuthority>(kRoot, sealed, Portion::Whole, true, backend, &*retained);
  EXPECT_TRUE(left().empty());

  // An absent root passes only when nothing of it was sealed.
  std::optional<Tree> absent;
  EXPECT_EQ(predicateSite([&] { quarantineProduct(services, kRoot, sealed, absent); }),
            checkSite(kUnit, "Absent product root had nothing sealed"));
  EXPECT_NO_THROW(quarantineProduct(services, kRoot, ObjectMap{}, absent));
  EXPECT_FALSE(absent.has_value());
}

TEST_F(Erase, EachLeaseIsLiveDistinctAndReleasedOnce) {
  Tree current = QuenfoldSetupMaintenance::scan<ProductionAuthority>(kRoot, true);
  LeaseIndex index = indexLeases(current.handles);
  ASSERT_EQ(index.size(), current.handles.size());
  const auto first = index.begin()->first;
  releaseLease(current.handles, index, first);
  EXPECT_EQ(index.size(), current.handles.size() - 1);
  EXPECT_EQ(predicateSite([&] { releaseLease(current.handles, index, first); }), checkSite(kUnit, "Indexed purge lease"));
  // An emptied slot: no index over it, and an index entry left over it is not a held lease.
  EXPECT_EQ(predicateSite([&] { indexLeases(current.handles); }), checkSite(kUnit, "Held purge lease"));
  const auto second = index.begin();
  current.handles[second->second].reset();
  EXPECT_EQ(predicateSite([&] { releaseLease(current.handles, index, second->first); }),
            checkSite(kUnit, "Purge lease still held"));
  // Two leases on one file.
  Tree again = QuenfoldSetupMaintenance::scan<ProductionAuthority>(kRoot, true);
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), again.handles.back()->get(), GetCurrentProcess(), &duplicate, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  again.handles.push_back(std::make_unique<QuenfoldLauncher::Handle>(duplicate));
  EXPECT_EQ(predicateSite([&] { indexLeases(again.handles); }), checkSite(kUnit, "One purge lease per file"));
}

}  // namespace
