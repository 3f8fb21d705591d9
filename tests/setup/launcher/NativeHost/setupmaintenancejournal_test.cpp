// The maintenance journal codec: the exact stored layout with its front-coded records, both
// readable schemas, and a refusal at its own check for every rule a stored text can break.
#include "launcher/NativeHost/setupmaintenancejournal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupreservations.h"
#include "src/client/launcherfailure.h"
#include "support/check_sites.h"
#include "support/maintenance_journal.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using nlohmann::json;
using quenfold::testing::admissionSite;
using quenfold::testing::AdmissionSite;
using quenfold::testing::checkSite;
using quenfold::testing::journalObject;
using quenfold::testing::validJournal;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenancejournal.cpp";
constexpr const char* kReservations = "setup/launcher/NativeHost/setupreservations.cpp";

std::vector<std::uint8_t> bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }
Journal decodeText(const std::string& text) { return decodeJournal(bytes(text)); }

// An uninstall's journal: the replacement keeps only the root, "broker" and the reservations.
Journal skeletonJournal() {
  Journal journal = validJournal();
  journal.mode = Mode::Uninstall;
  for (const char* name : {"bootstrap", "bootstrap/launcher", "bootstrap/launcher/payload", "broker/quenfoldbroker.exe"})
    journal.replacement.erase(name);
  return journal;
}

AdmissionSite site(const char* unit, const char* check) {
  const auto where = checkSite(unit, check);
  return AdmissionSite{where.file, where.line, 13};
}

void expectSameJournal(const Journal& actual, const Journal& expected) {
  EXPECT_EQ(actual.mode, expected.mode);
  EXPECT_EQ(actual.id, expected.id);
  EXPECT_EQ(actual.package, expected.package);
  EXPECT_EQ(actual.service, expected.service);
  EXPECT_EQ(actual.committed, expected.committed);
  EXPECT_EQ(actual.cleanupComplete, expected.cleanupComplete);
  // Decoding sets `hashed` on every object: it is not stored.
  for (auto [map, recorded] : {std::pair{&actual.old, &expected.old}, std::pair{&actual.replacement, &expected.replacement}}) {
    ObjectMap hashed = *recorded;
    for (auto& entry : hashed) entry.second.hashed = true;
    quenfold::testing::expectSameObjects(*map, hashed);
  }
}

TEST(MaintenanceJournal, StoredLayoutIsCompactSortedAndFrontCoded) {
  Journal journal;
  journal.id = L"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}";
  journal.package = std::string(63, '0') + "f";
  journal.service = true;
  quenfold::testing::addJournalObject(journal.old, journalObject("", true, 1));
  quenfold::testing::addJournalObject(journal.old, journalObject("a.txt", false, 2, 5, 'b'));
  quenfold::testing::addJournalObject(journal.replacement, journalObject("", true, 3));
  const std::string text = encodeJournal(journal).dump();
  EXPECT_EQ(text,
            "{\"cleanupComplete\":false,\"committed\":false,\"id\":\"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}\",\"mode\":1,"
            "\"old\":[[0,\"\",true,0,\"\",305441741,7,1],[0,\"a.txt\",false,5,\"" +
                std::string(64, 'b') + "\",305441741,7,2]],\"package\":\"" + journal.package +
                "\",\"replacement\":[[0,\"\",true,0,\"\",305441741,7,3]],\"schema\":2,\"service\":true}");
  expectSameJournal(decodeText(text), journal);

  // Each record carries only what its name does not share with the name before it, as found
  // on disk (case kept), whatever the map's folded order.
  const json stored = encodeJournal(validJournal());
  std::vector<std::pair<std::uint64_t, std::string>> coded;
  for (const json& record : stored["old"]) coded.emplace_back(record[0].get<std::uint64_t>(), record[1].get<std::string>());
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {0, ""},        {0, "bootstrap"}, {9, "/launcher"}, {18, "/payload"}, {1, "roker"}, {6, "/identity-provision-v1"},
      {28, "/attempt.txt"}, {7, "QuenfoldBroker.exe"}};
  EXPECT_EQ(coded, expected);
}

TEST(MaintenanceJournal, RoundTripsEveryMemberWithHashedSet) {
  Journal journal = validJournal();
  journal.committed = true;
  journal.cleanupComplete = true;
  for (auto& entry : journal.old) entry.second.hashed = false;  // not stored: every decoded object is hashed
  quenfold::testing::addJournalObject(journal.old, journalObject("Game/Data 1.pak", false, 9, 68719476736ull));
  journal.old["game"] = journalObject("Game", true, 10);
  const std::string text = encodeJournal(journal).dump();
  const Journal decoded = decodeText(text);
  expectSameJournal(decoded, journal);
  EXPECT_EQ(encodeJournal(decoded).dump(), text) << "decoding and encoding again gives the same bytes";

  // The older layout, one object per entry, reads into the same journal.
  expectSameJournal(decodeText(encode(journal).dump()), journal);

  Journal moved = std::move(journal);
  EXPECT_TRUE(journal.id.empty() && journal.package.empty() && journal.old.empty() && journal.replacement.empty());
  EXPECT_EQ(moved.old.size(), 10u);
}

TEST(MaintenanceJournal, NumbersReadWithTheLibrarysConversion) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::function<void(const Journal&)> check;
  };
  const std::vector<Case> cases = {
      {"SchemaAsFloat", [](json& j) { j["schema"] = 2.0; }, [](const Journal& d) { EXPECT_EQ(d.old.size(), 8u); }},
      {"ModeAsBoolean", [](json& j) { j["mode"] = true; }, [](const Journal& d) { EXPECT_EQ(d.mode, Mode::Install); }},
      {"ModeFraction", [](json& j) { j["mode"] = 1.9; }, [](const Journal& d) { EXPECT_EQ(d.mode, Mode::Install); }},
      {"VolumeTopFraction", [](json& j) { j["old"][1][5] = 4294967295.5; },
       [](const Journal& d) { EXPECT_EQ(d.old.at("bootstrap").identity.volumeSerial, 4294967295u); }},
      {"LowAsBoolean", [](json& j) { j["old"][1][7] = false; },
       [](const Journal& d) { EXPECT_EQ(d.old.at("bootstrap").identity.fileIndexLow, 0u); }},
      {"HighSignedKeepsLow32Bits", [](json& j) { j["old"][1][6] = -1; },
       [](const Journal& d) { EXPECT_EQ(d.old.at("bootstrap").identity.fileIndexHigh, 4294967295u); }},
      {"SizeAsFloat", [](json& j) { j["old"][7][3] = 4096.75; },
       [](const Journal& d) { EXPECT_EQ(d.old.at("broker/quenfoldbroker.exe").size, 4096u); }},
      {"NegativeZeroVolume", [](json& j) { j["old"][1][5] = -0.0; },
       [](const Journal& d) { EXPECT_EQ(d.old.at("bootstrap").identity.volumeSerial, 0u); }},
  };
  for (const auto& c : cases) {
    json stored = encodeJournal(validJournal());
    c.change(stored);
    try {
      c.check(decodeText(stored.dump()));
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(MaintenanceJournal, RefusesEachBrokenRuleAtItsCheck) {
  const auto range = site(kUnit, "Maintenance journal number within its member's range");
  const auto authority = site(kUnit, "Maintenance journal authority fields");
  const auto compactPath = site(kUnit, "Bounded compact maintenance path");
  const auto compactRecord = site(kUnit, "Exact compact maintenance inventory record");
  const auto objectBounds = site(kUnit, "Bounded journal object");
  const auto roots = site(kUnit, "Maintenance journal root identities");
  const auto cleanup = site(kUnit, "Maintenance cleanup phase follows upgrade commit");
  const auto schema = site(kUnit, "Exact maintenance journal schema");
  const auto bytesSurvive = site(kReservations, "Every reservation byte survives replacement");
  // A record for the end of an inventory array, after "broker/QuenfoldBroker.exe".
  const auto record = [](int prefix, const char* suffix, bool directory, std::uint64_t size, const std::string& digest) {
    return json::array({prefix, suffix, directory, size, digest, 1, 2, 3});
  };
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    AdmissionSite expected;
  };
  const std::vector<Case> cases = {
      // The mend: a value whose conversion would be undefined, or negative for an unsigned member.
      {"SizeOverflowsSixtyFourBits", [](json& j) { j["old"][7][3] = 1e30; }, range},
      {"VolumeNegative", [](json& j) { j["old"][1][5] = -1.5; }, range},
      {"VolumeNegativeFraction", [](json& j) { j["old"][1][5] = -0.5; }, range},
      {"HighTwoToThe32", [](json& j) { j["old"][1][6] = 4294967296.0; }, range},
      {"ModeHuge", [](json& j) { j["mode"] = 1e10; }, range},
      {"ModeNegativeFloat", [](json& j) { j["mode"] = -1.0; }, range},
      {"SizeNegativeFloat", [](json& j) { j["replacement"][7][3] = -4096.0; }, range},
      // Authority fields, all at once.
      {"SchemaThree", [](json& j) { j["schema"] = 3; }, authority},
      {"SchemaText", [](json& j) { j["schema"] = "2"; }, authority},
      {"SchemaZero", [](json& j) { j["schema"] = 0; }, authority},
      {"ModeThree", [](json& j) { j["mode"] = 3; }, authority},
      {"ModeZero", [](json& j) { j["mode"] = 0; }, authority},
      {"LowerCaseGuid", [](json& j) { j["id"] = "{0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9}"; }, authority},
      {"UnbracedGuid", [](json& j) { j["id"] = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"; }, authority},
      {"NullGuid", [](json& j) { j["id"] = "{00000000-0000-0000-0000-000000000000}"; }, authority},
      {"NonAsciiGuid", [](json& j) { j["id"] = "{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F\xc3\x89}"; }, authority},
      {"PackageOf63", [](json& j) { j["package"] = std::string(63, 'a'); }, authority},
      {"PackageUpperCase", [](json& j) { j["package"] = std::string(63, 'a') + "A"; }, authority},
      // The document's shape.
      {"TenMembers", [](json& j) { j["extra"] = 1; }, schema},
      {"NotAnObject", [](json& j) { j = json::array({1}); }, schema},
      {"MemberMissing", [](json& j) { j.erase("service"); j["Service"] = true; },
       site(kUnit, "Required maintenance journal field")},
      {"InventoryNotArray", [](json& j) { j["replacement"] = json::object(); },
       site(kUnit, "Bounded maintenance journal inventory")},
      // Front-coded records.
      {"FirstPrefixOne", [](json& j) { j["old"][0][0] = 1; }, compactPath},
      {"PrefixBeyondPreviousName", [](json& j) { j["old"][2][0] = 10; }, compactPath},
      {"SuffixOf241", [](json& j) { j["old"][1][1] = std::string(241, 'b'); }, compactPath},
      {"NameOf241", [](json& j) { j["old"][2][1] = "/" + std::string(231, 'x'); }, compactPath},
      {"PrefixShorterThanShared", [](json& j) { j["old"][2][0] = 8; j["old"][2][1] = "p/launcher"; },
       site(kUnit, "Canonical compact maintenance prefix")},
      {"SevenElements", [](json& j) { j["old"][1].erase(7); }, compactRecord},
      {"SignedPrefix", [](json& j) { j["old"][1][0] = -1; }, compactRecord},
      {"FloatPrefix", [](json& j) { j["old"][1][0] = 0.0; }, compactRecord},
      {"SchemaOneRecordInSchemaTwo", [](json& j) { j["old"][1] = encodeObject(journalObject("bootstrap", true, 1)); },
       compactRecord},
      // Objects.
      {"CaseTwins", [&](json& j) { j["old"].push_back(record(0, "Game", true, 0, "")); j["old"].push_back(record(0, "game", true, 0, "")); },
       site(kUnit, "Distinct maintenance journal object")},
      {"RootTwice", [&](json& j) { j["old"].push_back(record(0, "", true, 0, "")); }, site(kUnit, "Distinct maintenance journal object")},
      {"DirectoryOfSizeOne", [](json& j) { j["old"][1][3] = 1; }, objectBounds},
      {"DirectoryWithDigest", [](json& j) { j["old"][1][4] = std::string(64, 'a'); }, objectBounds},
      {"FileDigestUpperCase", [](json& j) { j["old"][7][4] = std::string(63, '1') + "A"; }, objectBounds},
      {"FileWithoutDigest", [](json& j) { j["old"][7][4] = ""; }, objectBounds},
      {"FileOverSixtyFourGiB", [](json& j) { j["old"][7][3] = 68719476737ull; }, objectBounds},
      // Cross-field rules.
      {"ReplacementWithoutRoot", [](json& j) { j["replacement"].erase(0); }, roots},
      {"OldRootIsAFile", [](json& j) { j["old"][0][2] = false; j["old"][0][4] = std::string(64, 'e'); }, roots},
      {"UninstallWithAFullReplacement", [](json& j) { j["mode"] = 2; }, roots},
      {"ReservationRecordLost", [](json& j) { j["replacement"].erase(6); }, bytesSurvive},
      {"ReservationRecordChanged", [](json& j) { j["replacement"][6][4] = std::string(64, 'd'); }, bytesSurvive},
      {"ReservationRecordAdded",
       [&](json& j) { j["replacement"].push_back(record(7, "identity-provision-v1/failure.json", false, 2, std::string(64, 'f'))); },
       site(kReservations, "Exact bounded reservation continuity")},
      {"ReservationSubfolder", [&](json& j) { j["old"].push_back(record(7, "identity-provision-v1/sub", true, 0, "")); },
       site(kReservations, "Fixed old reservation inventory")},
      {"CleanupBeforeCommit", [](json& j) { j["cleanupComplete"] = true; }, cleanup},
      {"CleanupOfAnUninstall",
       [](json& j) {
         j["mode"] = 2;
         j["replacement"] = encodeJournal(skeletonJournal())["replacement"];
         j["committed"] = true;
         j["cleanupComplete"] = true;
       },
       cleanup},
  };
  for (const auto& c : cases) {
    json stored = encodeJournal(validJournal());
    c.change(stored);
    EXPECT_EQ(admissionSite([&] { decodeText(stored.dump()); }), c.expected) << c.name;
  }
}

TEST(MaintenanceJournal, RefusesRawTextsAtTheirChecks) {
  const std::string valid = encodeJournal(validJournal()).dump();
  const auto withOld = [&](const std::string& old) {
    json stored = json::parse(valid);
    std::string text = stored.dump();
    const std::string from = "\"old\":" + stored["old"].dump();
    return text.replace(text.find(from), from.size(), "\"old\":" + old);
  };
  std::string modeTwice = valid;
  modeTwice.replace(modeTwice.find("\"mode\":1"), 8, "\"mode\":1,\"mode\":1");
  const std::string objectRecord = encodeObject(validJournal().old.at("")).dump();
  std::string nameTwice = objectRecord;
  nameTwice.replace(nameTwice.find("\"name\":\"\""), 9, "\"name\":\"\",\"name\":\"\"");
  std::string schemaOne = encode(validJournal()).dump();
  const std::string root = "[" + objectRecord;
  schemaOne.replace(schemaOne.find(root), root.size(), "[" + nameTwice);
  struct Case {
    const char* name;
    std::string text;
    std::optional<AdmissionSite> expected;
  };
  const auto depth = site(kUnit, "Bounded maintenance journal depth");
  const auto many = [](std::size_t count) {
    std::string zeros(count * 2 - 1, ',');
    for (std::size_t i = 0; i < zeros.size(); i += 2) zeros[i] = '0';
    return zeros;
  };
  const auto duplicate = site(kUnit, "Duplicate maintenance journal key");
  const std::vector<Case> cases = {
      {"ModeTwice", modeTwice, duplicate},
      {"NameTwiceInASchemaOneObject", schemaOne, duplicate},
      {"FiveLevelsDeep", withOld("[[[[1]]]]"), site(kUnit, "Exact compact maintenance inventory record")},
      {"SixLevelsDeep", withOld("[[[[[1]]]]]"), depth},
      {"InventoryAtItsBound", withOld("[" + many(500000) + "]"), site(kUnit, "Exact compact maintenance inventory record")},
      {"InventoryOverItsBound", withOld("[" + many(500001) + "]"), site(kUnit, "Bounded maintenance journal inventory")},
      {"SixLevelsOfObjects", withOld("[{\"a\":{\"b\":{\"c\":{\"d\":1}}}}]"), depth},
  };
  for (const auto& c : cases) EXPECT_EQ(admissionSite([&] { decodeText(c.text); }), c.expected) << c.name;

  // A text one byte over the bound is refused before it is parsed.
  std::vector<std::uint8_t> large(kJournalTextLimit + 1, ' ');
  std::copy(valid.begin(), valid.end(), large.begin());
  EXPECT_EQ(admissionSite([&] { decodeJournal(large); }), site(kUnit, "Bounded decrypted maintenance journal"));
}

TEST(MaintenanceJournal, LibraryAndPathFailuresPassThrough) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
  };
  const auto changed = [](std::function<void(json&)> change) {
    return [change] {
      json stored = encodeJournal(validJournal());
      change(stored);
      return stored.dump();
    };
  };
  const std::string valid = encodeJournal(validJournal()).dump();
  const std::vector<Case> typeErrors = {
      {"SizeAsBoolean", changed([](json& j) { j["old"][7][3] = true; })},
      {"ModeAsText", changed([](json& j) { j["mode"] = "1"; })},
      {"ServiceAsNumber", changed([](json& j) { j["service"] = 1; })},
      {"DigestAsNumber", changed([](json& j) { j["old"][1][4] = 0; })},
      {"IdAsNumber", changed([](json& j) { j["id"] = 1; })},
  };
  for (const auto& c : typeErrors) EXPECT_THROW(decodeText(c.text()), json::type_error) << c.name;
  for (const std::string& text : {valid + "x", valid + "{}", "/**/" + valid, valid.substr(0, valid.size() - 1)})
    EXPECT_THROW(decodeText(text), json::parse_error) << text.substr(0, 8);
  for (const char* name : {"a/../b", "user/x", "con.txt", "a\\b"})
    EXPECT_THROW(decodeText(changed([name](json& j) { j["old"][1][1] = name; })()), QuenfoldLauncher::ReleasePredicateFailure)
        << name;
}

TEST(MaintenanceJournal, UninstallJournalsKeepOnlyAReservationSkeleton) {
  Journal journal = skeletonJournal();
  expectSameJournal(decodeText(encodeJournal(journal).dump()), journal);

  // Without a skeleton the old inventory's reservations have nowhere to survive.
  journal.replacement.clear();
  EXPECT_EQ(admissionSite([&] { decodeText(encodeJournal(journal).dump()); }),
            site(kReservations, "Every reservation byte survives replacement"));
  for (auto key = journal.old.begin(); key != journal.old.end();)
    key = QuenfoldSetupMaintenance::underReservation(key->first) ? journal.old.erase(key) : std::next(key);
  expectSameJournal(decodeText(encodeJournal(journal).dump()), journal);

  // An id that cannot be stored as ASCII is refused when encoding.
  journal.id[5] = L'\u00e9';
  EXPECT_EQ(admissionSite([&] { encodeJournal(journal); }), site(kUnit, "ASCII maintenance GUID"));
}

}  // namespace
