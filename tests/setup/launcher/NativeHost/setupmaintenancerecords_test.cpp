// The records of an installation root: the strict journal reader, canonical Base64 of the
// intents, and the admission of staging intents with the stages and moved bundles they own,
// on roots built by the product tree builder.
#include "launcher/NativeHost/setupmaintenancerecords.h"

#include <functional>
#include <string>
#include <vector>

#include "admission_fixture.h"
#include "support/release_sites.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::AdmissionTest;
using quenfold::testing::admissionSite;
using quenfold::testing::Bundle;
using quenfold::testing::gameBundle;
using quenfold::testing::intentPath;
using quenfold::testing::kRecordsUnit;
using quenfold::testing::ProductTree;
using quenfold::testing::refusal;
using quenfold::testing::stagePath;
using quenfold::testing::upperCase;
using quenfold::testing::versionPath;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kC(32, 'c');

TEST(MaintenanceRecords, IntentBase64IsCanonicalAndBounded) {
  EXPECT_EQ(intentBase64("QQ==", 64), (std::vector<std::uint8_t>{0x41}));
  EXPECT_EQ(intentBase64("QUI=", 64), (std::vector<std::uint8_t>{0x41, 0x42}));
  EXPECT_EQ(intentBase64("QUJD", 3), (std::vector<std::uint8_t>{0x41, 0x42, 0x43}));

  const std::string sixtyThree(84, 'A');  // 63 bytes; with "AA==" 64, with "AAA=" 65
  struct Case {
    std::string text;
    std::uint64_t bound;
    const char* check;
  };
  const std::vector<Case> cases = {
      {"QQ=A", 64, "Canonical intent base64 padding"},
      {"====", 64, "Canonical intent base64 padding"},
      {"QQ", 64, "Bounded intent base64"},
      {"", 64, "Bounded intent base64"},
      {"QQ*=", 64, "Bounded intent base64"},
      {"QUJDREVG", 2, "Bounded intent base64"},  // longer than (4 * 2) / 3 + 4 characters
      {sixtyThree + "AAA=", 64, "Bounded decoded intent envelope"},
  };
  EXPECT_EQ(intentBase64(sixtyThree + "AA==", 64).size(), 64u);
  for (const auto& c : cases)
    EXPECT_EQ(admissionSite([&] { intentBase64(c.text, c.bound); }), refusal(kRecordsUnit, c.check)) << c.text;
}

TEST(MaintenanceRecords, JournalRecordIsExactAndFlat) {
  const std::string id = std::string(32, 'e');
  const auto journal = updateJournal(bytesOf(R"({"versionId":")" + id + R"(","operation":"anything"})"));
  EXPECT_EQ(journal.operation, "anything");
  EXPECT_EQ(journal.versionId, id);

  struct Case {
    std::string text;
    const char* check;
  };
  const std::string padded = R"({"operation":"preparing","versionId":")" + id + "\"}";
  const std::vector<Case> cases = {
      {R"({"operation":"preparing","versionId":")" + id + R"(","extra":1})", "Exact installation journal fields"},
      {R"({"operation":"preparing"})", "Exact installation journal fields"},
      {R"(["preparing",")" + id + "\"]", "Exact installation journal fields"},
      {R"({"operation":{"x":1},"versionId":")" + id + "\"}", "Flat installation maintenance metadata"},
      {R"({"operation":"a","operation":"b"})", "Distinct installation metadata fields"},
      {padded + std::string(4097 - padded.size(), ' '), "Bounded installation maintenance metadata"},
      {R"({"operation":"preparing","versionId":")" + std::string(32, 'E') + "\"}", "Canonical installation journal id"},
  };
  EXPECT_NO_THROW(updateJournal(bytesOf(padded + std::string(4096 - padded.size(), ' '))));
  for (const auto& c : cases)
    EXPECT_EQ(admissionSite([&] { updateJournal(bytesOf(c.text)); }), refusal(kRecordsUnit, c.check)) << c.text;
  EXPECT_THROW(updateJournal(bytesOf(R"({"operation":1,"versionId":")" + id + "\"}")), nlohmann::json::type_error);
  EXPECT_THROW(updateJournal(bytesOf(R"({"operation":"a",)")), nlohmann::json::parse_error);
}

class Intents : public AdmissionTest {
 protected:
  std::set<std::string> pending(const Tree& tree, AdmittedSet& admitted, const std::string& root = "game") {
    return pendingInstallations(tree, kRoot, root, root == "game" ? setupReleasePolicy() : launcherReleasePolicy(),
                                admitted);
  }
  static std::string unpublished(const std::string& id, const std::string& token) {
    return "game/staging-intents/" + id + ".json." + token + ".tmp";
  }
};

TEST_F(Intents, AdmitsIntentsWithTheStagesTheyOwn) {
  const Bundle staged = gameBundle(2), moved = gameBundle(3);
  const std::size_t half = staged.manifest.text.size() / 2;
  product()
      .root("game")
      .intent("game", kA, staged)
      .partial(stagePath("game", kA), staged, half, 10)
      .intent("game", kB, moved)
      .bundle(versionPath("game", kB), moved)
      .stray(unpublished(kC, kA), "half-written");
  const Tree tree = inventory();
  AdmittedSet admitted;
  EXPECT_EQ(pending(tree, admitted), (std::set<std::string>{kA, kB}));
  for (const auto& [key, object] : tree.objects) {
    // The intents, the stage of kA and the folders that hold them; the moved bundle is not the
    // intents' to admit.
    const bool owned = key == "game" || key == "game/staging" || key.starts_with("game/staging-intents") ||
                       key.starts_with(stagePath("game", kA));
    EXPECT_EQ(admitted.contains(key), owned) << key;
  }
}

// Each intent or stage that no authenticated attempt explains is refused at its own check.
TEST_F(Intents, UnexplainedIntentsAndStagesAreRefused) {
  const Bundle bundle = gameBundle(2);
  const std::size_t half = bundle.manifest.text.size() / 2;
  auto withIntent = [&](ProductTree& p) -> ProductTree& { return p.root("game").intent("game", kA, bundle); };
  auto record = quenfold::testing::intentRecord(kA, bundle);
  struct Case {
    const char* name;
    std::function<void(ProductTree&)> arrange;
    std::optional<AdmissionSite> expected;
    std::string root = "game";
    // Set when the release reader's own rule refuses, not a check of the intent reader.
    std::optional<quenfold::testing::ReleaseSite> releaseRule = std::nullopt;
  };
  const auto integerRule = quenfold::testing::releaseFailureSite([] { QuenfoldLauncher::releaseInteger(1.0); });
  auto withSchema = [&](const nlohmann::ordered_json& schema) {
    auto changed = record;
    changed["schemaVersion"] = schema;
    return changed;
  };
  const std::vector<Case> cases = {
      {"StagedAndMoved",
       [&](ProductTree& p) {
         withIntent(p).partial(stagePath("game", kA), bundle, half, 10).bundle(versionPath("game", kA), bundle);
       },
       refusal(kRecordsUnit, "Pending bundle cannot occupy two locations")},
      {"MovedBundleDiffersFromIntent",
       [&](ProductTree& p) { withIntent(p).bundle(versionPath("game", kA), gameBundle(2, "b")); },
       refusal(kRecordsUnit, "Moved pending bundle agrees with protected intent")},
      {"UnpublishedIntentOwnsStage",
       [&](ProductTree& p) {
         p.root("game").stray(unpublished(kA, kB)).partial(stagePath("game", kA), bundle, half, 10);
       },
       refusal(kRecordsUnit, "Unpublished intent cannot own bundle bytes")},
      {"StageWithoutIntent", [&](ProductTree& p) { p.root("game").partial(stagePath("game", kA), bundle, half, 10); },
       refusal(kRecordsUnit, "Every pending stage has authenticated ownership")},
      {"ContainerIsAFile", [&](ProductTree& p) { p.root("game").stray("game/staging-intents"); },
       refusal(kRecordsUnit, "Staging intent container type")},
      {"IntentIsAFolder", [&](ProductTree& p) { p.root("game").files().directory(intentPath("game", kA)); },
       refusal(kRecordsUnit, "Bounded canonical staging intent object")},
      {"IntentNamedByUpperCaseId", [&](ProductTree& p) { p.root("game").intent("game", upperCase(kA), record); },
       refusal(kRecordsUnit, "Bounded canonical staging intent object")},
      {"UnpublishedIntentOfUpperCaseToken", [&](ProductTree& p) { p.root("game").stray(unpublished(kA, upperCase(kB))); },
       refusal(kRecordsUnit, "Canonical unpublished staging intent")},
      {"TemporaryWithoutToken", [&](ProductTree& p) { p.root("game").stray(intentPath("game", kA) + ".tmp"); },
       refusal(kRecordsUnit, "Canonical unpublished staging intent")},
      {"RecordOfAnotherId",
       [&](ProductTree& p) {
         auto other = record;
         other["versionId"] = kB;
         p.root("game").intent("game", kA, other);
       },
       refusal(kRecordsUnit, "Exact protected staging intent")},
      {"SchemaVersionTwo", [&](ProductTree& p) { p.root("game").intent("game", kA, withSchema(2)); },
       refusal(kRecordsUnit, "Exact protected staging intent")},
      {"SchemaVersionOnePointZero", [&](ProductTree& p) { p.root("game").intent("game", kA, withSchema(1.0)); },
       std::nullopt, "game", integerRule},
      {"SchemaVersionAsText", [&](ProductTree& p) { p.root("game").intent("game", kA, withSchema("1")); },
       refusal(kRecordsUnit, "Exact protected staging intent")},
      {"SchemaVersionTrue", [&](ProductTree& p) { p.root("game").intent("game", kA, withSchema(true)); },
       refusal(kRecordsUnit, "Exact protected staging intent")},
      {"SchemaVersionNull", [&](ProductTree& p) { p.root("game").intent("game", kA, withSchema(nullptr)); },
       refusal(kRecordsUnit, "Exact protected staging intent")},
      {"RecordWithExtraMember",
       [&](ProductTree& p) {
         auto extra = record;
         extra["origin"] = "elsewhere";
         p.root("game").intent("game", kA, extra);
       },
       refusal(kRecordsUnit, "Exact protected staging intent")},
      {"SignatureOfSixtyFiveBytes",
       [&](ProductTree& p) {
         auto longer = record;
         longer["signature"] = std::string(84, 'A') + "AAA=";
         p.root("game").intent("game", kA, longer);
       },
       refusal(kRecordsUnit, "Bounded decoded intent envelope")},
      {"LauncherIntentOfAnotherRole",
       [&](ProductTree& p) {
         p.root("launcher").intent("launcher", kA,
                                   quenfold::testing::withManifest(quenfold::testing::launcherBundle(12), [](auto& d) {
                                     d["entrypoint"] = "Quenfold.UpdateHelper.exe";
                                   }));
       },
       refusal(kRecordsUnit, "Inert intent channel/role"), "launcher"},
      {"StageHoldsUnlistedFile",
       [&](ProductTree& p) { withIntent(p).partial(stagePath("game", kA), bundle, half, 10).stray(stagePath("game", kA) + "/payload/extra.txt"); },
       refusal(kRecordsUnit, "Exact bounded initial partial inventory")},
      {"StagedFileLongerThanListed",
       [&](ProductTree& p) {
         withIntent(p)
             .partial(stagePath("game", kA), bundle, half, 10)
             .rewrite(stagePath("game", kA) + "/payload/data/build.txt", std::string(100, 'x'));
       },
       refusal(kRecordsUnit, "Exact bounded initial partial inventory")},
      {"StagedManifestDiffers",
       [&](ProductTree& p) {
         auto changed = bundle;
         changed.manifest.text[half - 1] = changed.manifest.text[half - 1] == '"' ? ':' : '"';
         withIntent(p).partial(stagePath("game", kA), changed, half, 10);
       },
       refusal(kRecordsUnit, "Partial metadata agrees with authenticated original seed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    c.arrange(product());
    const Tree tree = inventory();
    AdmittedSet admitted;
    if (c.releaseRule)
      EXPECT_EQ(quenfold::testing::releaseFailureSite([&] { pending(tree, admitted, c.root); }), c.releaseRule);
    else
      EXPECT_EQ(admissionSite([&] { pending(tree, admitted, c.root); }), c.expected);
  }
}

TEST_F(Intents, AtMost128IntentsPerRoot) {
  product().root("game").intent("game", kA, gameBundle(2));
  for (int i = 1; i < 128; ++i) product().stray(unpublished(std::to_string(100 + i) + std::string(29, '0'), kB), "");
  {
    const Tree tree = inventory();
    AdmittedSet admitted;
    EXPECT_EQ(pending(tree, admitted), std::set<std::string>{kA});
  }
  product().stray(unpublished(kC, kB), "");
  const Tree tree = inventory();
  AdmittedSet admitted;
  EXPECT_EQ(admissionSite([&] { pending(tree, admitted); }), refusal(kRecordsUnit, "Bounded canonical staging intent object"));
}

TEST_F(Intents, IntentBytesAreBoundedAloneAndTogether) {
  const auto refused = refusal(kRecordsUnit, "Aggregate staging intent bytes");
  product().root("game").stray(unpublished(kA, kB), std::string(kIntentFileBound + 1, 'x'));
  {
    const Tree tree = inventory();
    AdmittedSet admitted;
    EXPECT_EQ(admissionSite([&] { pending(tree, admitted); }), refused);
  }
  renew();
  const std::string half(kIntentAggregateBound / 2, 'x');
  product().root("game").stray(unpublished(kA, kB), half).stray(unpublished(kB, kA), half);
  {
    const Tree tree = inventory();
    AdmittedSet admitted;
    EXPECT_EQ(pending(tree, admitted), std::set<std::string>{});
  }
  product().stray(unpublished(kC, kA), "x");
  const Tree tree = inventory();
  AdmittedSet admitted;
  EXPECT_EQ(admissionSite([&] { pending(tree, admitted); }), refused);
}

}  // namespace
