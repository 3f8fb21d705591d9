// The product tree builder against the inventory walk: a whole installed product inventories
// cleanly, its component releases verify under their derived policies, and each hostile change
// the builder offers stops the walk at the check that guards against it.
#include "support/product_tree.h"

#include <functional>
#include <vector>

#include "admission_fixture.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setuptools.h"
#include "src/client/launcherrelease.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::AdmissionTest;
using quenfold::testing::admissionSite;
using quenfold::testing::ProductTree;
using quenfold::testing::refusal;

// Expected refusal sites are looked up through these source paths and the text of a check, not
// through fixed line numbers. Rewording a check's message in either unit means changing the
// matching case here.
constexpr const char* kWalkUnit = "setup/launcher/NativeHost/setupmaintenancewalk.cpp";
constexpr const char* kHelpersUnit = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";

class ProductTrees : public AdmissionTest {
 protected:
  // Broker, seed, reservations, world, tools and both installation roots.
  void buildWhole() {
    // The tests below name paths that this build must create, such as launcher/current.json and
    // the bootstrap launcher image, so dropping a step here can break a case that looks unrelated.
    product()
        .base()
        .world()
        .tools()
        .committed("launcher", quenfold::testing::launcherBundle(13))
        .firstGame(quenfold::testing::gameBundle(2), std::string(32, 'a'));
  }
};

TEST_F(ProductTrees, AWholeProductInventoriesWithVerifiedComponents) {
  buildWhole();
  // The inventory keys its objects by lower-case path, which is why the list below is written in
  // lower case. Reads through the tree are given the mixed-case spelling, as with
  // broker/QuenfoldBroker.exe at the end.
  const Tree tree = inventory();
  for (const char* path : {"broker/quenfoldbroker.exe", "broker/identity-provision-v1/attempt.txt",
                           "bootstrap/launcher/payload/quenfold.updatehelper.exe", "worlds/drune-local-test/roveradavodur.exe",
                           "tools/quenfold.lot1.provisioner.exe", "launcher/current.json", "game/initial-install.json"})
    EXPECT_TRUE(tree.objects.contains(path)) << path;

  // Takes the policy by value, so lowering minimumSequence to 1 leaves the caller's policy alone.
  // The manifest is first checked for world deletes as raw bytes, then verified against its
  // signature, and both reads are limited by a size bound. The returned release lets the callers
  // check the entrypoint or the tools' shape.
  auto release = [&](const std::string& folder, QuenfoldLauncher::ReleasePolicy policy) {
    policy.minimumSequence = 1;
    const auto manifest = tree.bytes(folder + "release-manifest.json", kManifestBound);
    QuenfoldSetupComponents::requireNoWorldDeletes(manifest);
    return QuenfoldLauncher::verifyRelease(manifest, tree.bytes(folder + "release-manifest.sig", kSignatureBound), policy);
  };
  EXPECT_EQ(release("worlds/drune-local-test/", QuenfoldSetupComponents::worldPolicy(setupReleasePolicy())).entrypoint,
            "roveradavodur.exe");
  EXPECT_NO_THROW(QuenfoldSetupTools::shape(release("tools/", QuenfoldSetupComponents::toolsPolicy(setupReleasePolicy()))));
  EXPECT_NO_THROW(ProductionPublisher::verify(tree, "broker/QuenfoldBroker.exe", pins(), true));
}

// Each hostile change stops the walk at its own check.
TEST_F(ProductTrees, HostileChangesStopTheWalk) {
  const std::string image = "bootstrap/launcher/payload/Quenfold.Launcher.exe";
  struct Case {
    const char* name;
    std::function<void(ProductTree&, std::vector<QuenfoldLauncher::Handle>&)> change;
    std::optional<AdmissionSite> expected;
  };
  // Each case pairs one change with the single site expected to refuse it, so a refusal from some
  // other check fails the case too. The last three spell the site out because they also fix a
  // code: a file held open must give ERROR_SHARING_VIOLATION, and a pending delete
  // ERROR_ACCESS_DENIED.
  const std::vector<Case> cases = {
      {"HardLink", [&](ProductTree& p, auto&) { p.hardLink(image, "bootstrap/launcher/payload/second.exe"); },
       refusal(kHelpersUnit, "Physical single-link maintenance object")},
      {"SymbolicLink", [&](ProductTree& p, auto&) { p.symbolicLink("launcher/link.exe", image); },
       refusal(kWalkUnit, "Maintenance reparse entry refused")},
      {"Junction", [](ProductTree& p, auto&) { p.junction("game/elsewhere", "launcher"); },
       refusal(kWalkUnit, "Maintenance reparse entry refused")},
      {"NamedStream", [&](ProductTree& p, auto&) { p.namedStream(image); },
       refusal(kHelpersUnit, "Maintenance alternate stream refused")},
      {"CaseAlias", [](ProductTree& p, auto&) { p.caseAlias("launcher/update.lock"); },
       refusal(kWalkUnit, "Maintenance case alias refused")},
      {"UsersMayWrite",
       [](ProductTree& p, auto&) { p.descriptor("launcher/current.json", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FRFW;;;BU)"); },
       AdmissionSite{"setupmaintenanceinternal.cpp", quenfold::testing::sourceSite(kHelpersUnit, "current(), verdict").line,
                     13}},
      {"WriterHoldsFileOpen", [&](ProductTree& p, auto& held) { held.push_back(p.holdOpen(image)); },
       AdmissionSite{"setupmaintenanceinternal.cpp", quenfold::testing::checkLine(kHelpersUnit, "Open maintenance object"),
                     ERROR_SHARING_VIOLATION}},
      {"PendingDelete", [&](ProductTree& p, auto& held) { held.push_back(p.pendingDelete(image)); },
       AdmissionSite{"setupmaintenancewalk.cpp", quenfold::testing::checkLine(kWalkUnit, "Inspect maintenance tree entry"),
                     ERROR_ACCESS_DENIED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a renewed, complete product. Otherwise the change of an earlier case,
    // such as the second hard link, would still be there and could stop the walk first.
    renew();
    buildWhole();
    // Keeps the handles of a change open while inventory() runs. Closed earlier, the writer would
    // no longer block the open and the pending delete would complete. They are released at the end
    // of each pass, before the next renew().
    std::vector<QuenfoldLauncher::Handle> held;
    c.change(product(), held);
    EXPECT_EQ(admissionSite([] { inventory(); }), c.expected);
  }
}

// The changes that leave a walkable tree: the inventory sees them, and the bytes read back
// through it prove the identity and content it recorded.
TEST_F(ProductTrees, ChangesAfterTheInventoryAreSeenByItsReads) {
  buildWhole();
  product().stray("state/stray.txt");
  const Tree tree = inventory();
  EXPECT_TRUE(tree.objects.contains("state/stray.txt"));
  // The stray file was added before the inventory and is simply listed. This change comes after
  // it, so the path still exists but no longer leads to the object that was recorded, and the read
  // must refuse it.
  product().newIdentity("launcher/current.json");
  EXPECT_EQ(admissionSite([&] { tree.bytes("launcher/current.json", 16384); }),
            refusal(quenfold::testing::kTreeUnit, "Pinned metadata identity"));
}

}  // namespace
