// An inventory taken again on real objects: an object recreated in place, with the same bytes,
// is another object.
#include "launcher/NativeHost/setupmaintenancepredicates.h"

#include <gtest/gtest.h>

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
