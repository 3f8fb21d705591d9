// The transaction's predicates on an admitted product: an unchanged installation (repaired in
// place), an allowed upgrade of the launcher seed, an intact completed upgrade found in
// recovery, and an inventory taken again that equals the recorded one.
#include "launcher/NativeHost/setupmaintenancepredicates.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "admission_fixture.h"
#include "launcher/NativeHost/setupreservations.h"
#include "support/images.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::AdmissionTest;
using quenfold::testing::admissionSite;
using quenfold::testing::Bundle;
using quenfold::testing::gameBundle;
using quenfold::testing::kTreeUnit;
using quenfold::testing::launcherBundle;
using quenfold::testing::ProductTree;
using quenfold::testing::refusal;

constexpr const char* kPredicatesUnit = "setup/launcher/NativeHost/setupmaintenancepredicates.cpp";
constexpr const char* kSeedManifestPath = "bootstrap/launcher/release-manifest.json";

std::optional<AdmissionSite> refusedAt(const char* check) { return refusal(kPredicatesUnit, check); }

const Bundle& seedBundle() {
  static const Bundle seed = launcherBundle(12);
  return seed;
}

// An archive whose "installation/" entries are given by name and bytes; the bytes live as long
// as the payload.
struct Payload {
  std::deque<std::string> bytes;
  QuenfoldSetupArchive::Archive archive;

  void add(const std::string& name, std::string data) {
    const std::string& kept = bytes.emplace_back(std::move(data));
    archive.entries.push_back({"installation/" + name,
                               {reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()}});
  }
  std::size_t index(const std::string& name) const {
    for (std::size_t i = 0; i < archive.entries.size(); ++i)
      if (archive.entries[i].name == "installation/" + name) return i;
    ADD_FAILURE() << name << " is not in the payload";
    return 0;
  }
  std::string& at(const std::string& name) { return bytes[index(name)]; }
  void drop(const std::string& name) {
    const std::size_t i = index(name);
    archive.entries.erase(archive.entries.begin() + static_cast<std::ptrdiff_t>(i));
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

class Predicates : public AdmissionTest {
 public:
  // The product with its world and tools, and committed launcher and game roots.
  void installed() {
    product().base(seedBundle()).world().tools().committed("launcher", launcherBundle(13)).committed("game", gameBundle(2));
  }

  // The payload that installs exactly the product's fixed files (as they are named on disk).
  std::unique_ptr<Payload> samePayload() {
    auto payload = std::make_unique<Payload>();
    const Tree tree = inventory();
    for (const auto& [path, object] : tree.objects) {
      const bool fixed = path.starts_with("broker/") || path.starts_with("bootstrap/") ||
                         path.starts_with("worlds/") || path.starts_with("tools/");
      if (object.directory || !fixed || underReservation(path)) continue;
      payload->add(object.name, quenfold::testing::readBytes(product().host(object.name)));
    }
    return payload;
  }
};

TEST_F(Predicates, UnchangedOnlyWhenTheProductIsThePayloadAndQuiet) {
  const std::string id(32, 'a');
  struct Case {
    const char* name;
    std::function<void(ProductTree&, Payload&)> change;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"SamePayload", [](ProductTree&, Payload&) {}, true},
      {"ReservationRecordAdded",
       [](ProductTree& p, Payload&) { p.reservation("broker/identity-provision-v1", "failure.json"); }, true},
      {"BrokerNameInOtherCase",
       [](ProductTree&, Payload& payload) {
         payload.archive.entries[payload.index("broker/QuenfoldBroker.exe")].name =
             "installation/BROKER/quenfoldbroker.EXE";
       },
       true},
      {"OneByteChanged", [](ProductTree&, Payload& payload) { payload.at("tools/Quenfold.Lot1.Provisioner.dll")[0] ^= 1; },
       false},
      {"ProductLacksAPayloadFile", [](ProductTree& p, Payload&) { p.remove("worlds/drune-local-test/data/world.xml"); },
       false},
      {"ExtraFixedFile", [](ProductTree& p, Payload&) { p.stray("bootstrap/launcher/payload/extra.txt"); }, false},
      {"PayloadWithoutBrokerImage",
       [](ProductTree& p, Payload& payload) {
         payload.drop("broker/QuenfoldBroker.exe");
         p.remove("broker/QuenfoldBroker.exe");
       },
       false},
      {"PendingIntent", [&](ProductTree& p, Payload&) { p.intent("game", id, gameBundle(3)); }, false},
      {"LauncherJournal",
       [](ProductTree& p, Payload&) { p.journal("launcher", "rollback", quenfold::testing::kCommittedVersion); }, false},
      {"GameNotCommitted", [](ProductTree& p, Payload&) { p.remove("game/current.json"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    installed();
    const auto payload = samePayload();
    c.change(product(), *payload);
    const Tree tree = inventory();
    EXPECT_EQ(unchangedInstallation(tree, payload->archive), c.unchanged);
  }
}

TEST_F(Predicates, MalformedPayloadIsRefused) {
  installed();
  const Tree tree = inventory();
  struct Case {
    const char* name;
    const char* entry;
    std::optional<AdmissionSite> refused;
  };
  const std::vector<Case> cases = {
      {"LauncherRootFile", "launcher/update.lock", refusedAt("Fixed unchanged installation scope")},
      {"ToolsFileInOtherCase", "tools/quenfold.lot1.provisioner.dll", refusedAt("Fixed unchanged installation scope")},
      {"Duplicate", "Broker/QuenfoldBroker.exe", refusedAt("Distinct unchanged installation input")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = samePayload();
    payload->add(c.entry, "x");
    EXPECT_EQ(admissionSite([&] { unchangedInstallation(tree, payload->archive); }), c.refused);
  }
}

// The installed side as the transaction recorded it: only its seed manifest's digest counts.
Tree installedSeedRecord(const std::string& digest) {
  Tree tree;
  Object manifest;
  manifest.digest = digest;
  tree.objects.emplace(kSeedManifestPath, manifest);
  return tree;
}

TEST_F(Predicates, UpgradeNeverRollsTheSeedBackNorReusesItsSequence) {
  product().base(seedBundle());
  const Tree staged = inventory();
  const auto stagedSeed = seedBundle().release();
  const std::string same = staged.at(kSeedManifestPath).digest;
  const std::string other(64, '0');
  struct Case {
    const char* name;
    std::int64_t installedSequence;
    std::string installedDigest;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"Newer", 11, other, false},
      {"SameSequenceSameBytes", 12, same, false},
      {"SameSequenceOtherBytes", 12, other, true},
      {"Rollback", 13, same, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuenfoldLauncher::VerifiedRelease installedSeed = stagedSeed;
    installedSeed.releaseSequence = c.installedSequence;
    const Tree installed = installedSeedRecord(c.installedDigest);
    EXPECT_EQ(admissionSite([&] { requireUpgrade(installed, installedSeed, staged, stagedSeed, launcherReleasePolicy()); }),
              c.refused ? refusedAt("Maintenance seed rollback or sequence reuse refused") : std::nullopt);
  }
}

TEST_F(Predicates, UpgradeSeedMeetsTheCompiledMinimum) {
  // Admission lowers the minimum to recognise an installed seed; a new seed must meet it.
  product().base(launcherBundle(11));
  const Tree staged = inventory();
  const auto stagedSeed = launcherBundle(11).release();
  QuenfoldLauncher::VerifiedRelease installedSeed = stagedSeed;
  installedSeed.releaseSequence = 10;
  EXPECT_THROW(requireUpgrade(installedSeedRecord(std::string(64, '0')), installedSeed, staged, stagedSeed,
                              launcherReleasePolicy()),
               QuenfoldLauncher::ReleasePredicateFailure);
}

TEST_F(Predicates, CompletedUpgradeKeepsItsFixedObjectsAndAdmits) {
  installed();
  Journal recorded;
  recorded.committed = true;
  recorded.cleanupComplete = true;
  recorded.replacement = inventory().objects;
  const auto completed = [&](const Journal& journal) {
    const Tree tree = inventory();
    return admissionSite(
        [&] { completedUpgrade(tree, kRoot, journal, launcherReleasePolicy(), setupReleasePolicy(), pins()); });
  };
  EXPECT_EQ(completed(recorded), std::nullopt);

  // The writers of the launcher and game roots may have moved on since.
  Journal movedOn = recorded;
  movedOn.replacement.at("launcher/update.lock").identity.fileIndexLow ^= 1;
  movedOn.replacement.emplace("game/journal.json", Object{});
  EXPECT_EQ(completed(movedOn), std::nullopt);

  for (const auto& phase : std::vector<std::function<void(Journal&)>>{[](Journal& j) { j.committed = false; },
                                                                      [](Journal& j) { j.cleanupComplete = false; },
                                                                      [](Journal& j) { j.mode = Mode::Uninstall; }}) {
    Journal early = recorded;
    phase(early);
    EXPECT_EQ(completed(early), refusedAt("Completed upgrade recovery phase"));
  }

  product().newIdentity("tools/Quenfold.Lot1.Provisioner.dll");
  EXPECT_EQ(completed(recorded), refusedAt("Completed maintenance retains fixed original identities"));
  product().remove("tools/Quenfold.Lot1.Provisioner.dll");
  EXPECT_EQ(completed(recorded), refusal(kTreeUnit, "Required maintenance inventory object"));
}

Object recordOf(std::uint32_t index, bool directory = false) {
  Object object;
  object.directory = directory;
  object.size = directory ? 0 : index;
  object.digest = directory ? "" : std::string(64, 'a');
  object.identity = {7, 0, index};
  return object;
}

TEST(MaintenanceMatches, ATakenInventoryEqualsTheRecordedOne) {
  const ObjectMap expected = {{"", recordOf(1, true)}, {"a", recordOf(2, true)}, {"a/b.txt", recordOf(3)}};
  const auto incomplete = refusedAt("Complete maintenance recovery inventory");
  const auto differs = refusedAt("Maintenance recovery object identity/content kind");
  struct Case {
    const char* name;
    std::function<void(ObjectMap&)> change;
    bool partial;
    std::optional<AdmissionSite> refused;
  };
  const std::vector<Case> cases = {
      {"Equal", [](ObjectMap&) {}, false, std::nullopt},
      {"SubsetPartial", [](ObjectMap& m) { m.erase("a/b.txt"); }, true, std::nullopt},
      {"OneShort", [](ObjectMap& m) { m.erase("a/b.txt"); }, false, incomplete},
      {"CopyInPlace", [](ObjectMap& m) { m.at("a/b.txt").identity.fileIndexLow = 9; }, true, differs},
      {"OtherVolume", [](ObjectMap& m) { m.at("a").identity.volumeSerial = 8; }, false, differs},
      {"DigestFromVersionRecord", [](ObjectMap& m) { m.at("a/b.txt").hashed = false; }, false, differs},
      {"OtherSize", [](ObjectMap& m) { m.at("a/b.txt").size = 4; }, false, differs},
      {"OtherDigest", [](ObjectMap& m) { m.at("a/b.txt").digest = std::string(64, 'b'); }, false, differs},
      {"Unrecorded", [](ObjectMap& m) { m.emplace("a/c.txt", recordOf(4)); }, true, differs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    tree.objects = expected;
    c.change(tree.objects);
    EXPECT_EQ(admissionSite([&] { matches(tree, expected, c.partial); }), c.refused);
  }
}

}  // namespace
