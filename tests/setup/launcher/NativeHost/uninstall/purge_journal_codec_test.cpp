// The stored form of a purge journal: exact members, each decode rule refusing by its own
// name, the library's typed reads, and a round trip that gives the same bytes.
#include "launcher/NativeHost/uninstall/purge_journal_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/purge_scope.h"

namespace {
using nlohmann::json;
using QuenfoldFullPurge::Journal;

Journal validJournal() { return quenfold::testing::validPurgeJournal(); }

// The check name decode() refuses with, "" when it accepts, or "type"/"range" for the JSON
// library's own errors.
std::string verdictOf(const json& value) {
  try {
    QuenfoldFullPurge::decode(value);
  } catch (const QuenfoldFullPurge::Failure& failure) {
    return failure.what();
  } catch (const json::type_error&) {
    return "type";
  } catch (const json::out_of_range&) {
    return "range";
  }
  return "";
}

// One change of the valid journal's encoding and the verdict expected of it.
struct Case {
  const char* name;
  std::function<void(json&)> change;
  std::string expected;
};

void expectVerdicts(const std::vector<Case>& cases) {
  const json valid = QuenfoldFullPurge::encode(validJournal());
  for (const Case& c : cases) {
    json value = valid;
    c.change(value);
    EXPECT_EQ(verdictOf(value), c.expected) << c.name;
  }
}

TEST(PurgeJournalCodec, SerialisesThirteenMembersInNameOrder) {
  const json encoded = QuenfoldFullPurge::encode(validJournal());
  const std::string text = encoded.dump();
  EXPECT_EQ(text.rfind("{\"completed\":[\"quiesce\",\"quarantine\",\"service-QuenfoldBroker\"],\"consent\":[true,true,true],"
                       "\"host\":\"0123456789abcdef",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(",\"objects\":[{\"alias\":\"product\",\"digest\":\"" + std::string(64, 'd') +
                      "\",\"kind\":0,\"present\":true},"),
            std::string::npos);
  EXPECT_NE(text.find("\"pending\":\"object-product\",\"pendingReboot\":true,\"phase\":5,\"registry\":"), std::string::npos);
  EXPECT_NE(text.find(",\"schema\":1,\"services\":[{\"digest\":\"" + std::string(64, '1') +
                      "\",\"name\":\"QuenfoldBroker\",\"present\":true},"),
            std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 54), "\"sid\":\"S-1-5-21-1004336348-1177238915-682003330-1001\"}");
  EXPECT_EQ(encoded.size(), 13u);
  EXPECT_TRUE(encoded["schema"].is_number_unsigned());
  EXPECT_TRUE(encoded["phase"].is_number_integer() && !encoded["phase"].is_number_unsigned());
  EXPECT_TRUE(encoded["objects"][0]["kind"].is_number_integer() && !encoded["objects"][0]["kind"].is_number_unsigned());

  Journal empty;
  const json fresh = QuenfoldFullPurge::encode(empty);
  EXPECT_TRUE(fresh["objects"].is_array() && fresh["objects"].empty());
  EXPECT_TRUE(fresh["services"].is_array() && fresh["completed"].is_array());
}

TEST(PurgeJournalCodec, RoundTripGivesTheSameJournalAndBytes) {
  const Journal journal = validJournal();
  const std::string text = QuenfoldFullPurge::encode(journal).dump();
  const Journal decoded = QuenfoldFullPurge::decode(json::parse(text));
  EXPECT_EQ(decoded.scope, journal.scope);
  EXPECT_EQ(decoded.completed, journal.completed);
  EXPECT_EQ(decoded.pending, journal.pending);
  EXPECT_EQ(decoded.phase, journal.phase);
  EXPECT_TRUE(decoded.pendingReboot);
  EXPECT_EQ(QuenfoldFullPurge::encode(decoded).dump(), text);
  EXPECT_EQ(QuenfoldFullPurge::encode(journal).dump(), text) << "encoding is deterministic";
}

TEST(PurgeJournalCodec, DecodeRulesRefuseByTheirOwnNames) {
  const auto objects = [](json& j, int n) {
    j["objects"] = json::array();
    for (int i = 0; i < n; ++i)
      j["objects"].push_back({{"alias", "root-" + std::to_string(i)}, {"digest", std::string(64, 'c')}, {"kind", 1},
                              {"present", true}});
  };
  const std::vector<Case> cases = {
      {"the valid journal", [](json&) {}, ""},
      {"12 members", [](json& j) { j.erase("sid"); }, "exact-journal-fields"},
      {"14 members", [](json& j) { j["extra"] = 1; }, "exact-journal-fields"},
      {"an array", [](json& j) { j = json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}); }, "exact-journal-fields"},
      {"13 members, one misnamed", [](json& j) { j.erase("sid"); j["Sid"] = "x"; }, "range"},
      {"schema 2", [](json& j) { j["schema"] = 2; }, "journal-schema"},
      {"schema 1.0", [](json& j) { j["schema"] = 1.0; }, ""},
      {"schema 1.9", [](json& j) { j["schema"] = 1.9; }, ""},
      {"schema true", [](json& j) { j["schema"] = true; }, ""},
      {"schema as text", [](json& j) { j["schema"] = "1"; }, "type"},
      {"host as a number", [](json& j) { j["host"] = 7; }, "type"},
      {"consent of two", [](json& j) { j["consent"] = {true, true}; }, "journal-consent"},
      {"consent not an array", [](json& j) { j["consent"] = true; }, "journal-consent"},
      {"consent [true,false,true]", [](json& j) { j["consent"] = {true, false, true}; }, "explicit-all-data-consent"},
      {"consent of numbers", [](json& j) { j["consent"] = {1, 1, 1}; }, "type"},
      {"64 objects", [&](json& j) { objects(j, 64); }, ""},
      {"65 objects, of which one broken", [&](json& j) { objects(j, 65); j["objects"][0] = 5; }, "bounded-journal-inventory"},
      {"2 services", [](json& j) { j["services"].erase(2); }, "bounded-journal-inventory"},
      {"services not an array", [](json& j) { j["services"] = json::object(); }, "bounded-journal-inventory"},
      {"an object with a fifth member", [](json& j) { j["objects"][1]["extra"] = 0; }, "exact-object-fields"},
      {"an object that is an array", [](json& j) { j["objects"][1] = {1, 2, 3, 4}; }, "exact-object-fields"},
      {"kind 5", [](json& j) { j["objects"][1]["kind"] = 5; }, "object-kind"},
      {"kind -1", [](json& j) { j["objects"][1]["kind"] = -1; }, "object-kind"},
      {"kind 4.9 reads as 4", [](json& j) { j["objects"][1]["kind"] = 4.9; }, ""},
      {"kind 2", [](json& j) { j["objects"][1]["kind"] = 2; }, ""},
      {"a service with a fourth member", [](json& j) { j["services"][0]["x"] = 0; }, "exact-service-fields"},
      {"service presence as a number", [](json& j) { j["services"][0]["present"] = 1; }, "type"},
      {"a misnamed service", [](json& j) { j["services"][0]["name"] = "QuenfoldBrokers"; }, "fixed-service-identity"},
      {"phase 8", [](json& j) { j["phase"] = 8; }, ""},
      {"phase 9", [](json& j) { j["phase"] = 9; }, "journal-phase"},
      {"phase -1", [](json& j) { j["phase"] = -1; }, "journal-phase"},
      {"70 completed names", [](json& j) { j["completed"] = std::vector<std::string>(70, "quiesce"); }, ""},
      {"71 completed names", [](json& j) { j["completed"] = std::vector<std::string>(71, "quiesce"); }, "bounded-completions"},
      {"a completed name that is no text", [](json& j) { j["completed"] = {"quiesce", 3}; }, "type"},
      {"96-byte pending name", [](json& j) { j["pending"] = std::string(96, 'p'); }, ""},
      {"97-byte pending name", [](json& j) { j["pending"] = std::string(97, 'p'); }, "bounded-pending"},
      {"pendingReboot 0", [](json& j) { j["pendingReboot"] = 0; }, "type"},
      {"a scope rule after the codec's", [](json& j) { j["sid"] = "S-1-5-18"; }, "original-interactive-user"},
      {"the scope's rules are not the codec's", [](json& j) { j["objects"][0]["alias"] = "Product"; }, "alias-not-path"},
  };
  expectVerdicts(cases);
}

TEST(PurgeJournalCodec, TypedReadsKeepTheLibraryConversion) {
  json value = QuenfoldFullPurge::encode(validJournal());
  value["schema"] = true;
  value["phase"] = 7.99;
  value["objects"][1]["kind"] = 4.9;
  value["objects"][0]["kind"] = false;
  const Journal journal = QuenfoldFullPurge::decode(value);
  EXPECT_EQ(journal.schema, 1u);
  EXPECT_EQ(journal.phase, 7u);
  EXPECT_EQ(journal.scope.objects[1].kind, 4);
  EXPECT_EQ(journal.scope.objects[0].kind, 0);
}

// A floating-point number whose truncation the member's type cannot hold has no defined
// conversion: it is refused by the member's own rule instead of being read.
TEST(PurgeJournalCodec, FloatingPointOutOfRangeBreaksTheMembersRule) {
  const std::vector<Case> cases = {
      {"schema 1e10", [](json& j) { j["schema"] = 1e10; }, "journal-schema"},
      {"schema -3e9", [](json& j) { j["schema"] = -3e9; }, "journal-schema"},
      {"kind 1e300", [](json& j) { j["objects"][0]["kind"] = 1e300; }, "object-kind"},
      {"kind 2147483648.0", [](json& j) { j["objects"][0]["kind"] = 2147483648.0; }, "object-kind"},
      {"kind -2147483649.0", [](json& j) { j["objects"][0]["kind"] = -2147483649.0; }, "object-kind"},
      {"kind NaN", [](json& j) { j["objects"][0]["kind"] = std::nan(""); }, "object-kind"},
      {"kind -0.5 reads as 0", [](json& j) { j["objects"][0]["kind"] = -0.5; }, ""},
      {"phase -1.0", [](json& j) { j["phase"] = -1.0; }, "journal-phase"},
      {"phase -0.9 reads as 0", [](json& j) { j["phase"] = -0.9; }, ""},
      {"phase 4294967296.0", [](json& j) { j["phase"] = 4294967296.0; }, "journal-phase"},
      {"phase 1e19", [](json& j) { j["phase"] = 1e19; }, "journal-phase"},
  };
  expectVerdicts(cases);
}

TEST(PurgeJson, ArrayKeepsItsValuesInOrder) {
  EXPECT_EQ(QuenfoldFullPurgeNative::array({}).dump(), "[]");
  EXPECT_EQ(QuenfoldFullPurgeNative::array({json("b"), json(1), json::array({true}), json::object()}).dump(),
            "[\"b\",1,[true],{}]");
}
}  // namespace
