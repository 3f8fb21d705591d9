// Admission of the launcher and game installation roots: every state their writers leave,
// committed or interrupted, is admitted object for object, and what the state does not explain
// is refused at its own check. Trees come from the product tree builder.
#include "launcher/NativeHost/setupmaintenanceinstallations.h"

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
using quenfold::testing::kBundlesUnit;
using quenfold::testing::kInstallationsUnit;
using quenfold::testing::kRecordsUnit;
using quenfold::testing::launcherBundle;
using quenfold::testing::ProductTree;
using quenfold::testing::refusal;
using quenfold::testing::stagePath;
using quenfold::testing::upperCase;
using quenfold::testing::versionPath;

const std::string& kCommitted = quenfold::testing::kCommittedVersion;
const std::string kSeedId(32, '5');
const std::string kA(32, 'a');
const std::string kB(32, 'b');

const Bundle& seedBundle() {
  static const Bundle seed = launcherBundle(12);
  return seed;
}

// The i-th of many distinct temporary tokens.
std::string token(int i) {
  std::string id(32, '0');
  id[0] = "0123456789abcdef"[i / 16];
  id[1] = "0123456789abcdef"[i % 16];
  return id;
}

std::optional<AdmissionSite> refusedAt(const char* check, int occurrence = 0) {
  return refusal(kInstallationsUnit, check, occurrence);
}

struct State {
  const char* name;
  std::function<void(ProductTree&)> build;
  std::function<void(ProductTree&)> mutate;
  std::optional<AdmissionSite> refused;
};

class Installations : public AdmissionTest {
 protected:
  void SetUp() override {
    AdmissionTest::SetUp();
    product().base(seedBundle());
  }

  // Both roots admitted as the product admission does; the admitted set.
  AdmittedSet admitBoth(const Tree& tree) {
    AdmittedSet admitted;
    const auto seed = seedBundle().release();
    installed(tree, kRoot, "launcher", launcherReleasePolicy(), seed, admitted, pins());
    installed(tree, kRoot, "game", setupReleasePolicy(), seed, admitted, pins());
    return admitted;
  }

  // The inventoried paths of the two roots that were left unadmitted; a path admitted
  // outside them fails the test.
  static std::vector<std::string> unadmitted(const Tree& tree, const AdmittedSet& admitted) {
    auto inRoots = [](const std::string& key) {
      return key == "launcher" || key == "game" || key.starts_with("launcher/") || key.starts_with("game/");
    };
    std::vector<std::string> left;
    for (const auto& [key, object] : tree.objects)
      if (inRoots(key) && !admitted.contains(key)) left.push_back(key);
    for (const auto& path : admitted) {
      EXPECT_TRUE(inRoots(path) && tree.objects.contains(path)) << path << " was admitted";
    }
    return left;
  }

  std::optional<AdmissionSite> outcome() {
    const Tree tree = inventory();
    return admissionSite([&] { admitBoth(tree); });
  }

  // Each case on a product of its own.
  void expectRefusals(const std::vector<State>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      renew();
      c.build(product());
      EXPECT_EQ(outcome(), c.refused);
    }
  }
};

// Each writer state is admitted completely; one change its state cannot explain is refused at
// its own check.
TEST_F(Installations, EveryWriterStateIsAdmittedAndItsBreachRefused) {
  const std::vector<State> states = {
      {"CommittedLauncher", [](ProductTree& p) { p.committed("launcher", launcherBundle(13)); },
       [](ProductTree& p) { p.rewrite("launcher/update.lock", "x"); },
       refusal(kBundlesUnit, "Authenticated maintenance payload bytes")},
      {"CommittedWithHistoryAndStaleRecords",
       [](ProductTree& p) {
         p.committed("launcher", launcherBundle(13))
             .bundle(versionPath("launcher", kA), launcherBundle(14))
             .state("launcher", kA, kA, kCommitted)
             .marker("launcher", kCommitted)
             .journal("launcher", "rollback", kCommitted);
         for (int i = 0; i < 16; ++i)
           p.temporary("launcher", i % 2 ? "journal.json" : "current.json", token(i));
       },
       [](ProductTree& p) { p.marker("launcher", kB); }, refusedAt("Stale initial marker binds authenticated history")},
      {"CommittedGameWithInterruptedWork",
       [](ProductTree& p) { p.committed("game", gameBundle(2)).interrupted("game", gameBundle(3), kA); },
       [](ProductTree& p) { p.journal("game", "preparing", kB); },
       refusedAt("Stale installation journal binds authenticated history")},
      {"FirstLauncherUnpublished", [](ProductTree& p) { p.firstLauncherUnpublished(); },
       [](ProductTree& p) { p.temporary("launcher", "initial-install.json", kA); },
       refusedAt("Sole canonical unpublished initial marker")},
      {"FirstLauncherStaged", [](ProductTree& p) { p.firstLauncherStaged(seedBundle(), kSeedId); },
       [](ProductTree& p) { p.journal("launcher", "activating", kSeedId); }, refusedAt("Initial stage agrees with marker")},
      {"FirstLauncherMoved", [](ProductTree& p) { p.firstLauncherMoved(seedBundle(), kSeedId); },
       [](ProductTree& p) { p.journal("launcher", "preparing", kSeedId); },
       refusedAt("Initial moved bundle agrees with prepared marker")},
      {"FirstGame", [](ProductTree& p) { p.firstGame(gameBundle(2), kA); },
       [](ProductTree& p) { p.marker("game", kB); }, refusedAt("Initial game marker binds protected signed intent")},
      {"FirstGameUnpublished",
       [](ProductTree& p) { p.root("game").temporary("game", "initial-install.json", kA); },
       [](ProductTree& p) { p.temporary("game", "journal.json", kA); },
       refusedAt("Only unpublished initial game marker before stage")},
  };
  for (const auto& s : states) {
    SCOPED_TRACE(s.name);
    renew();
    s.build(product());
    {
      const Tree tree = inventory();
      const AdmittedSet admitted = admitBoth(tree);
      EXPECT_EQ(unadmitted(tree, admitted), std::vector<std::string>{});
    }
    s.mutate(product());
    EXPECT_EQ(outcome(), s.refused);
  }
}

TEST_F(Installations, AbsentRootsAdmitNothing) {
  const Tree tree = inventory();
  EXPECT_EQ(admitBoth(tree), AdmittedSet{});
}

TEST_F(Installations, QuarantineIsNeverAdmitted) {
  product().committed("game", gameBundle(2)).stray("game/quarantine/old.bin");
  const Tree tree = inventory();
  EXPECT_EQ(unadmitted(tree, admitBoth(tree)), std::vector<std::string>{"game/quarantine/old.bin"});
}

// A committed root whose state, history or records do not hold together.
TEST_F(Installations, CommittedRootRefusals) {
  auto committed = [](ProductTree& p) -> ProductTree& { return p.committed("launcher", launcherBundle(13)); };
  const std::vector<State> cases = {
      {"RootIsAFile", [](ProductTree& p) { p.stray("launcher"); }, {}, refusedAt("Maintenance installation root type")},
      {"ContainerIsAFile", [&](ProductTree& p) { committed(p).remove("launcher/quarantine").stray("launcher/quarantine"); },
       {}, refusedAt("Maintenance installation container type")},
      {"NoUpdateLock", [&](ProductTree& p) { committed(p).remove("launcher/update.lock"); }, {},
       refusedAt("Maintenance installation update lock")},
      {"VersionNotNamedById", [&](ProductTree& p) { committed(p).stray("launcher/versions/readme.txt"); }, {},
       refusedAt("Canonical installed maintenance version")},
      {"VersionNamedByUpperCaseId",
       [&](ProductTree& p) { committed(p).bundle(versionPath("launcher", upperCase(kA)), launcherBundle(14)); }, {},
       refusedAt("Canonical installed maintenance version")},
      {"ActiveNotInstalled", [&](ProductTree& p) { committed(p).state("launcher", kA, kCommitted); }, {},
       refusedAt("Authenticated maintenance installation history")},
      {"PreviousNotInstalled", [&](ProductTree& p) { committed(p).state("launcher", kCommitted, kCommitted, kA); }, {},
       refusedAt("Authenticated maintenance installation history")},
      {"HighestBelowActive",
       [&](ProductTree& p) {
         committed(p).bundle(versionPath("launcher", kA), launcherBundle(12)).state("launcher", kCommitted, kA);
       },
       {}, refusedAt("Maintenance high-water history")},
      {"EqualSequencesOtherManifest",
       [&](ProductTree& p) {
         committed(p).bundle(versionPath("launcher", kA), launcherBundle(13, "b")).state("launcher", kCommitted, kA);
       },
       {}, refusedAt("Maintenance high-water history")},
      {"StaleMarkerNotInitial", [&](ProductTree& p) { committed(p).marker("launcher", kCommitted, "preparing"); }, {},
       refusedAt("Stale initial marker binds authenticated history")},
      {"JournalOfUnknownOperation", [&](ProductTree& p) { committed(p).journal("launcher", "initial", kCommitted); }, {},
       refusedAt("Stale installation journal binds authenticated history")},
      {"SeventeenTemporaries",
       [&](ProductTree& p) {
         committed(p);
         for (int i = 0; i < 17; ++i) p.temporary("launcher", "current.json", token(i));
       },
       {}, refusedAt("Bounded committed installation temporary")},
      {"TemporaryWithoutToken", [&](ProductTree& p) { committed(p).stray("launcher/journal.json.tmp"); }, {},
       refusedAt("Bounded committed installation temporary")},
      {"UpperCaseTemporaryToken", [&](ProductTree& p) { committed(p).temporary("launcher", "current.json", upperCase(kA)); },
       {}, refusedAt("Bounded committed installation temporary")},
      {"UpperCaseTemporaryName", [&](ProductTree& p) { committed(p).stray("launcher/Journal.json." + kA + ".TMP"); }, {},
       refusedAt("Bounded committed installation temporary")},
      {"OversizedJournalTemporary", [&](ProductTree& p) { committed(p).temporary("launcher", "journal.json", kA, 4097); },
       {}, refusedAt("Bounded inert committed atomic temporary")},
  };
  expectRefusals(cases);
}

// Interrupted first installations that their marker, journal and seed do not explain.
TEST_F(Installations, FirstInstallationRefusals) {
  const std::vector<State> cases = {
      {"StageWithoutMarker", [](ProductTree& p) { p.root("launcher").partial(stagePath("launcher", kSeedId), seedBundle(), 10, 0); },
       {}, refusedAt("Initial transaction ownership required")},
      {"MarkerTemporaryWithoutLock",
       [](ProductTree& p) { p.firstLauncherUnpublished().remove("launcher/update.lock"); }, {},
       refusedAt("Sole canonical unpublished initial marker")},
      {"UpperCaseMarkerTemporary",
       [](ProductTree& p) { p.root("launcher").temporary("launcher", "initial-install.json", upperCase(kA)); }, {},
       refusedAt("Sole canonical unpublished initial marker")},
      {"OversizedMarkerTemporary",
       [](ProductTree& p) { p.root("launcher").temporary("launcher", "initial-install.json", kA, 16385); }, {},
       refusedAt("Bounded inert unpublished initial marker")},
      {"MarkerWithoutLock",
       [](ProductTree& p) { p.firstLauncherMoved(seedBundle(), kSeedId).remove("launcher/update.lock"); }, {},
       refusedAt("Initial transaction update lock")},
      {"MarkerNotInitial", [](ProductTree& p) { p.root("launcher").marker("launcher", kSeedId, "prepared"); }, {},
       refusedAt("Unambiguous initial launcher transaction")},
      {"StageAndMovedBundle",
       [](ProductTree& p) {
         p.firstLauncherMoved(seedBundle(), kSeedId).partial(stagePath("launcher", kSeedId), seedBundle(), 10, 0);
       },
       {}, refusedAt("Unambiguous initial launcher transaction")},
      {"RollbackJournal",
       [](ProductTree& p) { p.firstLauncherMoved(seedBundle(), kSeedId).journal("launcher", "rollback", kSeedId); }, {},
       refusedAt("Initial journal agrees with authenticated marker")},
      {"StagePayloadWithoutJournal",
       [](ProductTree& p) { p.firstLauncherStaged(seedBundle(), kSeedId).remove("launcher/journal.json"); }, {},
       refusedAt("Initial payload requires preparing journal")},
      {"StagedSeedDiffers",
       [](ProductTree& p) { p.firstLauncherStaged(launcherBundle(12, "b"), kSeedId); }, {},
       refusal(kRecordsUnit, "Partial metadata agrees with authenticated original seed")},
      {"ActivatingWithoutCandidate",
       [](ProductTree& p) { p.root("launcher").marker("launcher", kSeedId).journal("launcher", "activating", kSeedId); },
       {}, refusedAt("Activated initial candidate must exist")},
      {"MovedBundleIsNotTheSeed", [](ProductTree& p) { p.firstLauncherMoved(launcherBundle(13), kSeedId); }, {},
       refusedAt("Initial moved bundle equals authenticated seed")},
      {"LauncherTemporaryWithoutToken",
       [](ProductTree& p) { p.firstLauncherMoved(seedBundle(), kSeedId).stray("launcher/current.json.x.tmp"); }, {},
       refusedAt("Bounded canonical initial temporary")},
      {"OversizedLauncherTemporary",
       [](ProductTree& p) { p.firstLauncherMoved(seedBundle(), kSeedId).temporary("launcher", "current.json", kA, 16385); },
       {}, refusedAt("Bounded inert initial atomic temporary")},
      {"GameVersionWithoutMarker", [](ProductTree& p) { p.root("game").bundle(versionPath("game", kA), gameBundle(2)); },
       {}, refusedAt("Initial game payload requires published marker")},
      {"GameJournalRollback", [](ProductTree& p) { p.firstGame(gameBundle(2), kA).journal("game", "rollback", kA); }, {},
       refusedAt("Initial game journal phase")},
      {"StaleGameJournalActivating",
       [](ProductTree& p) {
         p.firstGame(gameBundle(2), kA).interrupted("game", gameBundle(3), kB).journal("game", "activating", kB);
       },
       {}, refusedAt("Stale initial game journal binds inert authenticated stage")},
      {"TwoGameCandidates",
       [](ProductTree& p) {
         p.firstGame(gameBundle(2), kA).intent("game", kB, gameBundle(3)).bundle(versionPath("game", kB), gameBundle(3));
       },
       {}, refusedAt("Single uncommitted initial game candidate")},
      {"GameCandidateWhilePreparing",
       [](ProductTree& p) { p.firstGame(gameBundle(2), kA).journal("game", "preparing", kA); }, {},
       refusedAt("Initial game moved candidate binds prepared attempt")},
      {"GameActivatingWithoutCandidate",
       [](ProductTree& p) {
         p.root("game").intent("game", kA, gameBundle(2)).marker("game", kA).journal("game", "activating", kA);
       },
       {}, refusedAt("Initial game activated candidate exists")},
      {"GameTemporaryWithoutToken", [](ProductTree& p) { p.firstGame(gameBundle(2), kA).stray("game/journal.json.x.tmp"); },
       {}, refusedAt("Bounded initial game temporary")},
      {"OversizedGameTemporary",
       [](ProductTree& p) { p.firstGame(gameBundle(2), kA).temporary("game", "journal.json", kB, 4097); }, {},
       refusedAt("Bounded inert initial game temporary")},
  };
  expectRefusals(cases);
}

// A stale journal of an earlier game attempt whose stage is still there is explained by that
// attempt's intent.
TEST_F(Installations, StaleGameJournalOfAnotherAttemptIsAdmitted) {
  product()
      .root("game")
      .intent("game", kA, gameBundle(2))
      .marker("game", kA)
      .interrupted("game", gameBundle(3), kB);
  const Tree tree = inventory();
  EXPECT_EQ(unadmitted(tree, admitBoth(tree)), std::vector<std::string>{});
}

}  // namespace
