// Admission of the product root for its removal: every object is accounted for by the signed
// envelopes of its bundles or by a bounded class of inert objects, or the removal refuses and
// preserves everything. Writer temporaries and unpublished intents are not accounted for, by
// design: they stop an uninstall.
#include "launcher/NativeHost/setupmaintenanceremoval.h"

#include <functional>
#include <string>
#include <vector>

#include "admission_fixture.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::AdmissionTest;
using quenfold::testing::admissionSite;
using quenfold::testing::Bundle;
using quenfold::testing::gameBundle;
using quenfold::testing::installedSeed;
using quenfold::testing::kTreeUnit;
using quenfold::testing::launcherBundle;
using quenfold::testing::ProductTree;
using quenfold::testing::refusal;
using quenfold::testing::stagePath;
using quenfold::testing::upperCase;
using quenfold::testing::versionPath;

constexpr const char* kRemovalUnit = "setup/launcher/NativeHost/setupmaintenanceremoval.cpp";
const std::string kA(32, 'a');
const std::string kB(32, 'b');

std::optional<AdmissionSite> refusedAt(const char* check) { return refusal(kRemovalUnit, check); }

class Removal : public AdmissionTest {
 public:
  // Everything a removable product root may hold, with the world given.
  void full(const Bundle& world = quenfold::testing::worldRelease(), const Bundle& seed = installedSeed()) {
    product()
        .base(seed)
        .world(world)
        .tools()
        .committed("launcher", launcherBundle(13))
        .committed("game", gameBundle(2))
        .bundle(stagePath("game", kA), gameBundle(3))
        .intent("game", kA, gameBundle(3))
        .bundle(versionPath("launcher", kB), launcherBundle(14))
        .journal("launcher", "preparing", kB)
        .marker("launcher", kB);
    product().files().directory("state");
  }

  std::optional<AdmissionSite> removal(const std::function<void(Tree&)>& edit = {}, const Bundle& seed = installedSeed()) {
    Tree tree = inventory();
    if (edit) edit(tree);
    return admissionSite([&] {
      const auto admitted = admitRemoval(tree, launcherReleasePolicy(), setupReleasePolicy(), pins());
      EXPECT_EQ(admitted.buildId, seed.release().buildId);
    });
  }
};

TEST_F(Removal, EveryObjectOfAnInstalledProductIsAccountedFor) {
  full();
  EXPECT_EQ(removal(), std::nullopt);
  // Payload bytes are not proved again: a missing payload file is no error, and state files up
  // to their bound are inert.
  product().remove("bootstrap/launcher/payload/data/build.txt").rewrite("launcher/update.lock", std::string(16384, 'x'));
  EXPECT_EQ(removal(), std::nullopt);
}

TEST_F(Removal, ObjectsNothingAccountsForArePreserved) {
  const std::string token(32, 'c');
  const auto unknown = refusedAt("Removal unknown or wrong-type object; preserve");
  struct Case {
    const char* name;
    std::function<void(ProductTree&)> change;
    std::optional<AdmissionSite> refused;
    Bundle world = quenfold::testing::worldRelease();
    Bundle seed = installedSeed();
  };
  const auto entrypoint = [](const Bundle& bundle, const char* image) {
    return quenfold::testing::withManifest(bundle, [&](auto& d) { d["entrypoint"] = image; });
  };
  const auto tlsHost = quenfold::testing::withListed(quenfold::testing::worldRelease(), "tls/Quenfold.WorldTls.Host.exe",
                                                     "tls host");
  const std::vector<Case> cases = {
      {"WriterTemporary", [&](ProductTree& p) { p.temporary("launcher", "current.json", token); }, unknown},
      {"UnpublishedIntent", [&](ProductTree& p) { p.stray("game/staging-intents/" + kB + ".json." + token + ".tmp"); },
       refusedAt("Bounded inert removal intent")},
      {"FileUnderState", [](ProductTree& p) { p.stray("state/notes.txt"); }, unknown},
      {"StateIsAFile", [](ProductTree& p) { p.remove("state").stray("state"); }, refusedAt("Removal state directory")},
      {"StrayRootFile", [](ProductTree& p) { p.stray("readme.txt"); }, unknown},
      {"PayloadFileIsAFolder",
       [](ProductTree& p) {
         p.remove("bootstrap/launcher/payload/data/build.txt").files().directory("bootstrap/launcher/payload/data/build.txt");
       },
       unknown},
      {"PartialStage",
       [&](ProductTree& p) {
         const Bundle bundle = launcherBundle(15);
         p.partial(stagePath("launcher", token), bundle, bundle.manifest.text.size() / 2, 10);
       },
       refusal(kTreeUnit, "Required maintenance inventory object")},
      {"StateFileTooLong", [](ProductTree& p) { p.rewrite("launcher/update.lock", std::string(16385, 'x')); },
       refusedAt("Bounded inert removal state")},
      {"FileInVersions", [](ProductTree& p) { p.stray("game/versions/notes.txt"); },
       refusedAt("Removal bundle directory identity")},
      {"VersionNamedByUpperCaseId", [](ProductTree& p) { p.bundle(versionPath("game", upperCase(kB)), gameBundle(3)); },
       refusedAt("Removal bundle directory identity")},
      {"IntentNamedByUpperCaseId",
       [](ProductTree& p) { p.intent("game", upperCase(kB), quenfold::testing::intentRecord(kB, gameBundle(3))); },
       refusedAt("Bounded inert removal intent")},
      {"SeedOfAnotherRole", [](ProductTree&) {}, refusedAt("Removal seed role"), quenfold::testing::worldRelease(),
       entrypoint(installedSeed(), "Quenfold.UpdateHelper.exe")},
      {"LauncherBundleOfAnotherRole",
       [&](ProductTree& p) {
         p.bundle(versionPath("launcher", token), entrypoint(launcherBundle(14), "Quenfold.UpdateHelper.exe"));
       },
       refusedAt("Removal bundle role")},
      {"WorldOfAnotherRole", [](ProductTree&) {}, refusedAt("Removal world role"),
       entrypoint(tlsHost, "tls/Quenfold.WorldTls.Host.exe")},
      // Listed only: the object is the envelope's own signature, whose bytes removal never proves.
      {"WorldListsItsOwnSignature", [](ProductTree&) {}, refusedAt("Removal envelope cannot own itself as payload"),
       quenfold::testing::withManifest(quenfold::testing::worldRelease(),
                                       [](auto& d) {
                                         d["files"].push_back(quenfold::testing::releaseFileFor("Release-Manifest.SIG", "x"));
                                       })},
      {"WorldFileOutsideItsRules", [](ProductTree&) {}, refusedAt("Removal world scope"),
       quenfold::testing::withListed(quenfold::testing::worldRelease(), "data/logs/run.xml", "<log/>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    full(c.world, c.seed);
    c.change(product());
    EXPECT_EQ(removal({}, c.seed), c.refused);
  }
}

TEST_F(Removal, ReservationsAreBoundedPublicObjects) {
  full();
  // The walk already refuses what no reservation may be; removal judges the records it is handed.
  EXPECT_EQ(removal([](Tree& tree) {
              tree.objects.emplace("broker/identity-provision-v1/notes.txt", tree.objects.at("broker/identity-provision-v1/attempt.txt"));
            }),
            refusedAt("Removal reservation scope"));
}

TEST_F(Removal, ChannelsMustAgree) {
  product().base(installedSeed());
  auto launcher = launcherReleasePolicy();
  launcher.channel = "launcher-other";
  const Tree tree = inventory();
  EXPECT_EQ(admissionSite([&] { admitRemoval(tree, launcher, setupReleasePolicy(), pins()); }),
            refusedAt("Removal channel binding"));
}

}  // namespace
