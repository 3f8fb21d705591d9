// The component rules of base maintenance: which products an uninstall or a local-component
// run may touch, and what an install-mode replacement must carry over of the world and tools.
#include "launcher/NativeHost/setupmaintenancecomponents.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/check_sites.h"
#include "support/maintenance_journal.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using QuenfoldSetupComponents::Scope;
using quenfold::testing::addJournalObject;
using quenfold::testing::checkSite;
using quenfold::testing::CheckSite;
using quenfold::testing::journalObject;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenancecomponents.cpp";

CheckSite siteOf(const std::function<void()>& call) {
  return quenfold::testing::failureSite<Detail::AdmissionFailure>(call);
}

// A product with the base objects, and the world and tools when asked.
Tree product(bool world, bool tools) {
  Tree tree;
  addJournalObject(tree.objects, journalObject("", true, 1));
  addJournalObject(tree.objects, journalObject("broker", true, 2));
  addJournalObject(tree.objects, journalObject("broker/QuenfoldBroker.exe", false, 3, 5));
  if (world) {
    addJournalObject(tree.objects, journalObject("worlds", true, 4));
    addJournalObject(tree.objects, journalObject("worlds/drune-local-test", true, 5));
    addJournalObject(tree.objects, journalObject("worlds/drune-local-test/Release-Manifest.json", false, 6, 10, 'b'));
    addJournalObject(tree.objects, journalObject("worlds/drune-local-test/data/map.bin", false, 7, 10, 'c'));
  }
  if (tools) {
    addJournalObject(tree.objects, journalObject("tools", true, 8));
    addJournalObject(tree.objects, journalObject("tools/release-manifest.json", false, 9, 10, 'd'));
  }
  return tree;
}

TEST(ComponentContext, WhoMayMaintainWhat) {
  const auto uninstall = checkSite(kUnit, "Player uninstall cannot remove separately maintained local components");
  const auto local = checkSite(kUnit, "Local maintenance requires an existing admitted local environment and broker");
  struct Case {
    const char* name;
    bool world, tools;
    Mode mode;
    Scope scope;
    bool broker;
    CheckSite expected;
  };
  const std::vector<Case> cases = {
      {"BaseUninstallOfBaseProduct", false, false, Mode::Uninstall, Scope::Base, true, {}},
      {"BaseUninstallWithWorld", true, false, Mode::Uninstall, Scope::Base, true, uninstall},
      {"BaseUninstallWithTools", false, true, Mode::Uninstall, Scope::Base, false, uninstall},
      {"BaseInstallWithBoth", true, true, Mode::Install, Scope::Base, false, {}},
      {"LocalInstallWithBoth", true, true, Mode::Install, Scope::Components, true, {}},
      {"LocalInstallWithoutBroker", true, true, Mode::Install, Scope::Components, false, local},
      {"LocalInstallWithoutTools", true, false, Mode::Install, Scope::Components, true, local},
      {"LocalUninstall", true, true, Mode::Uninstall, Scope::Components, true, local},
  };
  for (const auto& c : cases)
    EXPECT_EQ(siteOf([&] { requireComponentContext(product(c.world, c.tools), c.mode, c.scope, c.broker); }), c.expected)
        << c.name;
}

TEST(ComponentTransition, ReplacementCarriesTheComponentsOver) {
  const auto preserves = checkSite(kUnit, "Component maintenance preserves every unrelated byte");
  const auto introduces = checkSite(kUnit, "Component cannot introduce unrelated objects");
  struct Case {
    const char* name;
    std::function<void(ObjectMap&)> change;
    CheckSite expected;
  };
  const std::vector<Case> cases = {
      {"Copied", [](ObjectMap& m) { m.at("worlds/drune-local-test/data/map.bin").identity.fileIndexLow = 90; }, {}},
      {"BaseObjectsMayChange", [](ObjectMap& m) { m.at("broker/quenfoldbroker.exe").digest = std::string(64, 'e'); }, {}},
      {"DataFileLeftOut", [](ObjectMap& m) { m.erase("worlds/drune-local-test/data/map.bin"); },
       checkSite("setup/launcher/NativeHost/setupmaintenancetree.cpp", "Required maintenance inventory object")},
      {"DataFileChanged", [](ObjectMap& m) { m.at("worlds/drune-local-test/data/map.bin").digest = std::string(64, 'e'); },
       preserves},
      {"DataFileResized", [](ObjectMap& m) { m.at("worlds/drune-local-test/data/map.bin").size = 11; }, preserves},
      {"FolderBecameFile", [](ObjectMap& m) { m.at("tools").directory = false; }, preserves},
      {"ToolAdded", [](ObjectMap& m) { addJournalObject(m, journalObject("tools/extra.exe", false, 91, 1)); }, introduces},
      {"WorldsFolderAdded", [](ObjectMap& m) { addJournalObject(m, journalObject("Worlds2", true, 92)); }, {}},
  };
  const Tree installed = product(true, true);
  for (const auto& c : cases) {
    Tree staged = product(true, true);
    c.change(staged.objects);
    EXPECT_EQ(siteOf([&] { requireComponentTransition(installed, staged, Scope::Base); }), c.expected) << c.name;
  }
  // A replacement that adds a world to a product without one.
  EXPECT_EQ(siteOf([&] { requireComponentTransition(product(false, false), product(true, false), Scope::Base); }),
            introduces);
  EXPECT_EQ(siteOf([&] { requireComponentTransition(installed, installed, Scope::Components); }),
            checkSite(kUnit, "Component transition of the base scope only"));
}

}  // namespace
