// An inventory taken again against a recorded one: equal object for object by identity and
// content, or refused.
#include "launcher/NativeHost/setupmaintenancepredicates.h"

#include <gtest/gtest.h>

#include <functional>

#include "inventory_fixture.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::checkSite;
using quenfold::testing::inventorySite;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenancepredicates.cpp";

class Matches : public quenfold::testing::InventoryTest {
 public:
  void SetUp() override {
    InventoryTest::SetUp();
    tree().file("broker/QuenfoldBroker.exe", "image").file("state.json", "{}");
  }
  Tree scanRoot() { return scan<ProductionAuthority>(kRoot, false); }
};

TEST_F(Matches, RecordedObjectsTable) {
  const auto complete = checkSite(kUnit, "Complete maintenance recovery inventory");
  const auto object = checkSite(kUnit, "Maintenance recovery object identity/content kind");
  const Tree taken = scanRoot();
  struct Case {
    const char* name;
    std::function<void(ObjectMap&)> change;
    bool partial;
    quenfold::testing::CheckSite expected;
  };
  const std::vector<Case> cases = {
      {"Same", [](ObjectMap&) {}, false, {}},
      {"RecordHasMore", [](ObjectMap& m) { m["extra"] = m.at("state.json"); }, false, complete},
      {"RecordHasMorePartial", [](ObjectMap& m) { m["extra"] = m.at("state.json"); }, true, {}},
      {"RecordHasFewer", [](ObjectMap& m) { m.erase("state.json"); }, false, complete},
      {"RecordHasFewerPartial", [](ObjectMap& m) { m.erase("state.json"); }, true, object},
      {"OtherIdentity", [](ObjectMap& m) { m.at("state.json").identity.fileIndexLow ^= 1; }, false, object},
      {"OtherVolume", [](ObjectMap& m) { m.at("state.json").identity.volumeSerial ^= 1; }, false, object},
      {"OtherSize", [](ObjectMap& m) { m.at("state.json").size = 3; }, false, object},
      {"OtherDigest", [](ObjectMap& m) { m.at("state.json").digest[0] ^= 1; }, false, object},
      {"OtherKind", [](ObjectMap& m) { m.at("broker").directory = false; }, false, object},
      {"VersionDigest", [](ObjectMap& m) { m.at("state.json").hashed = false; }, false, object},
  };
  for (const auto& c : cases) {
    ObjectMap expected = taken.objects;
    c.change(expected);
    EXPECT_EQ(inventorySite([&] { matches(taken, expected, c.partial); }), c.expected) << c.name;
  }
}

TEST_F(Matches, ACopyInTheObjectsPlaceIsAnotherObject) {
  const ObjectMap recorded = scanRoot().objects;
  ASSERT_TRUE(DeleteFileW(tree().path("state.json").c_str()));
  tree().file("state.json", "{}");
  const Tree again = scanRoot();
  EXPECT_EQ(again.at("state.json").digest, recorded.at("state.json").digest);
  EXPECT_EQ(inventorySite([&] { matches(again, recorded, false); }),
            checkSite(kUnit, "Maintenance recovery object identity/content kind"));
}

}  // namespace
