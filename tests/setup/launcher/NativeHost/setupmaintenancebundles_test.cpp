// Signed bundles inside an inventory: the admitted set, version ids, version containers, the
// publisher check and the verification of a whole bundle directory, on trees built by the
// product tree builder.
#include "launcher/NativeHost/setupmaintenancebundles.h"

#include <functional>
#include <stdexcept>
#include <vector>

#include "admission_fixture.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::AdmissionTest;
using quenfold::testing::admissionSite;
using quenfold::testing::Bundle;
using quenfold::testing::kBundlesUnit;
using quenfold::testing::kTreeUnit;
using quenfold::testing::ProductTree;
using quenfold::testing::refusal;

constexpr const char* kSeed = "bootstrap/launcher/";

// Every inventoried path except the root is in the admitted set, and nothing else is.
void expectAdmitsAllButRoot(const Tree& tree, const AdmittedSet& admitted) {
  for (const auto& [key, object] : tree.objects) {
    if (key.empty()) continue;
    EXPECT_TRUE(admitted.contains(key)) << key << " was not admitted";
  }
  EXPECT_EQ(admitted.size(), tree.objects.size() - 1);
}

Bundle adding(Bundle bundle, const std::string& path, const std::string& bytes) {
  bundle.files[path] = bytes;
  return quenfold::testing::withManifest(
      bundle, [&](nlohmann::ordered_json& document) { document["files"].push_back(quenfold::testing::releaseFileFor(path, bytes)); });
}

TEST(MaintenanceBundles, AddPathAddsEveryEnclosingDirectory) {
  AdmittedSet admitted;
  addPath(admitted, "");
  EXPECT_EQ(admitted, AdmittedSet{""});
  addPath(admitted, "a/B/c.txt");
  addPath(admitted, "A/b/d.txt");
  EXPECT_EQ(admitted, (AdmittedSet{"", "a", "a/B", "a/B/c.txt", "A/b/d.txt"}));
  EXPECT_TRUE(admitted.contains("a/b/C.TXT"));
}

TEST(MaintenanceBundles, VersionIdIsThirtyTwoLowerHexDigits) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(versionId(good));
  for (const std::string& bad : {good.substr(1), good + "0", std::string("0123456789ABCDEF0123456789abcdef"),
                                std::string("g123456789abcdef0123456789abcdef"), std::string()})
    EXPECT_FALSE(versionId(bad)) << bad;
}

class Bundles : public AdmissionTest {};

TEST_F(Bundles, AdmitsEveryObjectOfASignedBundle) {
  const Bundle seed = quenfold::testing::launcherBundle(12);
  product().seed(seed).bundle("game/versions/" + std::string(32, '1'), quenfold::testing::gameBundle(3));
  const Tree tree = inventory();

  AdmittedSet admitted;
  const auto release = bundle(tree, kSeed, launcherReleasePolicy(), admitted, pins(), true);
  EXPECT_EQ(release.entrypoint, "Quenfold.Launcher.exe");
  EXPECT_EQ(release.releaseSequence, 12);
  const auto game = bundle(tree, "game/versions/" + std::string(32, '1') + "/", setupReleasePolicy(), admitted, pins(), true);
  EXPECT_EQ(game.entrypoint, "Quenfold.exe");
  expectAdmitsAllButRoot(tree, admitted);
}

TEST_F(Bundles, AnInstalledBundleBelowTheCompiledMinimumIsRecognised) {
  product().seed(quenfold::testing::launcherBundle(1));
  const Tree tree = inventory();
  AdmittedSet admitted;
  EXPECT_EQ(bundle(tree, kSeed, launcherReleasePolicy(), admitted, pins(), true).releaseSequence, 1);
  EXPECT_THROW(bundle(tree, kSeed, launcherReleasePolicy(), admitted, pins(), false), QuenfoldLauncher::ReleasePredicateFailure);
}

// The children of a version container, on walked trees: the walk folds the keys to lower case,
// so the name rule must judge the name as found on disk.
TEST_F(Bundles, ChildrenAreVersionDirectoriesOnly) {
  const std::string a(32, 'a'), b(32, 'b');
  product().files().directory("launcher/versions/" + a).file("launcher/versions/" + a + "/release-manifest.json", "x");
  product().files().directory("launcher/versions/" + b).file("launcher/versionsx", "x");
  {
    const Tree tree = inventory();
    EXPECT_EQ(children(tree, "launcher/versions"), (std::vector<std::string>{"launcher/versions/" + a, "launcher/versions/" + b}));
    EXPECT_TRUE(children(tree, "game/versions").empty());
  }

  const auto refused = refusal(kBundlesUnit, "Canonical installation child directory");
  for (const auto& [name, directory] : {std::pair{std::string(32, 'c'), false}, std::pair{std::string(32, 'C'), true},
                                        std::pair{"0123456789ABCDEF" + std::string(16, 'd'), true},
                                        std::pair{std::string("partial"), true}}) {
    SCOPED_TRACE(name);
    renew();
    if (directory)
      product().files().directory("game/versions/" + name);
    else
      product().files().file("game/versions/" + name, "x");
    const Tree tree = inventory();
    EXPECT_EQ(admissionSite([&] { children(tree, "game/versions"); }), refused);
  }
}

// Each broken bundle is refused at its own check.
TEST_F(Bundles, BrokenBundlesAreRefusedAtTheirCheck) {
  const Bundle seed = quenfold::testing::launcherBundle(12);
  auto editHelper = [&](std::function<void(nlohmann::ordered_json&)> edit) {
    return quenfold::testing::withManifest(seed, [&](nlohmann::ordered_json& document) {
      for (auto& listed : document["files"])
        if (listed["path"] == "Quenfold.UpdateHelper.exe") edit(listed);
    });
  };
  // The seed's objects written one by one, with `skip` left out.
  auto manual = [seed](ProductTree& p, const std::string& skip) {
    p.files()
        .file("bootstrap/launcher/release-manifest.json", seed.manifest.text)
        .file("bootstrap/launcher/release-manifest.sig", std::string(seed.manifest.signature.begin(), seed.manifest.signature.end()));
    for (const auto& [listed, bytes] : seed.files)
      if (listed != skip) p.files().file("bootstrap/launcher/payload/" + listed, bytes);
  };
  struct Case {
    const char* name;
    std::function<void(ProductTree&)> arrange;
    std::function<void(ProductTree&, Tree&)> afterInventory;
    std::optional<AdmissionSite> expected;
  };
  const auto noChange = [](ProductTree&, Tree&) {};
  const std::vector<Case> cases = {
      {"PayloadDigest",
       [&](ProductTree& p) {
         p.seed(seed).rewrite("bootstrap/launcher/payload/data/build.txt",
                              std::string(seed.files.at("data/build.txt").size(), '?'));
       },
       noChange, refusal(kBundlesUnit, "Authenticated maintenance payload bytes")},
      {"DirectoryAtListedFile",
       [&](ProductTree& p) {
         manual(p, "data/build.txt");
         p.files().directory("bootstrap/launcher/payload/data/build.txt");
       },
       noChange, refusal(kBundlesUnit, "Authenticated maintenance payload bytes")},
      {"MissingListedFile", [&](ProductTree& p) { manual(p, "data/build.txt"); }, noChange,
       refusal(kTreeUnit, "Required maintenance inventory object")},
      {"HelperNotCritical", [&](ProductTree& p) { p.seed(editHelper([](auto& f) { f["critical"] = false; })); }, noChange,
       refusal(kBundlesUnit, "Maintenance launcher helper inventory")},
      {"HelperEmpty",
       [&](ProductTree& p) {
         p.seed(editHelper([](auto& f) {
           f["size"] = 0;
           f["sha256"] = quenfold::testing::sha256Hex("");
         }));
       },
       noChange, refusal(kBundlesUnit, "Maintenance launcher helper inventory")},
      {"EntrypointOfAnotherRole",
       [&](ProductTree& p) {
         p.seed(quenfold::testing::withManifest(seed, [](auto& d) { d["entrypoint"] = "Quenfold.UpdateHelper.exe"; }));
       },
       noChange, refusal(kBundlesUnit, "Maintenance channel and role")},
      {"ExecutableReplacedAfterInventory", [&](ProductTree& p) { p.seed(seed); },
       [](ProductTree& p, Tree&) { p.newIdentity("bootstrap/launcher/payload/Quenfold.Launcher.exe"); },
       refusal(kBundlesUnit, "Maintenance signed executable identity")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    c.arrange(product());
    Tree tree = inventory();
    c.afterInventory(product(), tree);
    AdmittedSet admitted;
    EXPECT_EQ(admissionSite([&] { bundle(tree, kSeed, launcherReleasePolicy(), admitted, pins(), true); }), c.expected);
  }
}

// The publisher check takes every listed name that ends in ".exe" in any letter case, and no other.
TEST_F(Bundles, PublisherCheckFollowsTheExecutableSuffix) {
  const Bundle seed = quenfold::testing::launcherBundle(12);
  product()
      .seed(adding(seed, "tools/Tool.EXE", "not a signed image"))
      .bundle("other", adding(seed, "tools/tool.exe.txt", "not a signed image"));
  const Tree tree = inventory();
  AdmittedSet admitted;
  EXPECT_NO_THROW(bundle(tree, "other/", launcherReleasePolicy(), admitted, pins(), true));
  try {
    bundle(tree, kSeed, launcherReleasePolicy(), admitted, pins(), true);
    ADD_FAILURE() << "an unsigned .EXE passed";
  } catch (const std::system_error& e) {
    ADD_FAILURE() << "refused by another check: " << e.what();
  } catch (const std::runtime_error&) {
    // the publisher pin refused it
  }
}

TEST_F(Bundles, PublisherCheckNeedsContentDigestAndBrokerName) {
  product().broker().seed(quenfold::testing::launcherBundle(12));
  Tree tree = inventory();
  const std::string launcher = "bootstrap/launcher/payload/Quenfold.Launcher.exe";
  EXPECT_NO_THROW(ProductionPublisher::verify(tree, "broker/QuenfoldBroker.exe", pins(), true));
  EXPECT_NO_THROW(ProductionPublisher::verify(tree, launcher, pins(), false));
  EXPECT_EQ(admissionSite([&] { ProductionPublisher::verify(tree, launcher, pins(), true); }),
            refusal("setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Maintenance executable role metadata"));
  tree.objects.find("broker/quenfoldbroker.exe")->second.hashed = false;
  EXPECT_EQ(admissionSite([&] { ProductionPublisher::verify(tree, "broker/QuenfoldBroker.exe", pins(), true); }),
            refusal(kBundlesUnit, "Publisher admission requires content inventory"));
}

}  // namespace
