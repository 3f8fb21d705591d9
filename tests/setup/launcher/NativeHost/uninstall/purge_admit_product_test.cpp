// The admission of the installed product for its removal, as the purge asks it of the root it
// captured: nothing to admit without a capture, a product of the base installation admitted,
// and a product carrying separately maintained local components refused.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "support/check_sites.h"
#include "setup/launcher/NativeHost/admission_fixture.h"

namespace {
using quenfold::testing::AdmissionSite;
using quenfold::testing::ProductTree;

class AdmitProduct : public quenfold::testing::AdmissionTest {
 public:
  // A backend whose product root holds what the capture took: the inventory and its tree.
  std::optional<AdmissionSite> admit(bool captured) {
    QuenfoldFullPurgeNative::Backend backend;
    fill(backend, captured, true);
    return quenfold::testing::admissionSite([&] {
      backend.admitProduct(launcherReleasePolicy(), setupReleasePolicy());
    });
  }
  // `held`: the capture's tree is still held open.
  void fill(QuenfoldFullPurgeNative::Backend& backend, bool captured, bool held) {
    backend.pins = pins();
    QuenfoldFullPurgeNative::Backend::Root root;
    root.alias = "product";
    root.directory = kRoot;
    if (captured) {
      root.retained = inventory();
      root.inventory = root.retained->objects;
      if (!held) root.retained.reset();
    }
    backend.roots.push_back(std::move(root));
  }
};

TEST_F(AdmitProduct, OnlyTheBaseProductIsAdmittedForRemoval) {
  const auto components = quenfold::testing::refusal("setup/launcher/NativeHost/setupmaintenancecomponents.cpp",
                                                     "Player uninstall cannot remove separately maintained local components");
  const struct {
    const char* name;
    std::function<void(ProductTree&)> build;
    std::optional<AdmissionSite> refusal;
  } cases[] = {
      {"the installed seed", [](ProductTree& p) { p.base(quenfold::testing::installedSeed()); }, std::nullopt},
      {"with the tools", [](ProductTree& p) { p.base(quenfold::testing::installedSeed()).tools(); }, components},
      {"with the local world", [](ProductTree& p) { p.base(quenfold::testing::installedSeed()).world(); }, components},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    c.build(product());
    EXPECT_EQ(admit(true), c.refusal);
    // A product root that was not captured has nothing to admit.
    EXPECT_EQ(admit(false), std::nullopt);
  }
}

// The admission reads the captured objects through the handles the capture holds, never
// through paths: an inventory whose tree was let go is not admitted.
TEST_F(AdmitProduct, AnInventoryWithoutItsHeldTreeIsRefused) {
  product().base(quenfold::testing::installedSeed());
  QuenfoldFullPurgeNative::Backend backend;
  fill(backend, true, false);
  EXPECT_EQ(quenfold::testing::failureSite<QuenfoldFullPurgeNative::PredicateFailure>(
                [&] { backend.admitProduct(launcherReleasePolicy(), setupReleasePolicy()); }),
            quenfold::testing::checkSite("setup/launcher/NativeHost/uninstall/purge_registration.cpp",
                                         "Captured product tree held for its admission"));
}

}  // namespace
