// The stored inventory of a purge root: records in key order, every decode rule refusing at
// its own check, and the admission's budget at its limits.
#include "launcher/NativeHost/uninstall/purge_inventory_budget.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_json_digest.h"
#include "src/client/launcherfailure.h"
#include "support/check_sites.h"

namespace {
using nlohmann::json;
using QuenfoldFullPurgeNative::decodeInventory;
using QuenfoldFullPurgeNative::encodeInventory;
using QuenfoldFullPurgeNative::InventoryBudget;
using QuenfoldSetupMaintenance::Object;
using QuenfoldSetupMaintenance::ObjectMap;

constexpr const char* kUnit = "setup/launcher/NativeHost/uninstall/purge_inventory_budget.cpp";
const std::string kDigest(64, 'e');

ObjectMap sampleMap() {
  ObjectMap map;
  map.emplace("", Object{"", true, 0, "", {7, 0, 5}, true});
  map.emplace("broker", Object{"Broker", true, 0, "", {7, 0, 6}, true});
  map.emplace("broker/quenfoldbroker.exe", Object{"Broker/QuenfoldBroker.exe", false, 1234, kDigest, {7, 1, 8}, true});
  map.emplace("state.bin", Object{"state.bin", false, 68719476736ull, std::string(64, '0'), {7, 4294967295u, 9}, false});
  return map;
}

// "" when decoding passes; "line N" for a PredicateFailure of the unit; "path", "type" for the
// release path rules and the library's type error.
std::string verdictOf(const json& value) {
  try {
    decodeInventory(value);
  } catch (const QuenfoldFullPurgeNative::PredicateFailure& failure) {
    EXPECT_EQ(failure.code().value(), 13);
    EXPECT_EQ(failure.file, "purge_inventory_budget.cpp");
    return "line " + std::to_string(failure.line);
  } catch (const QuenfoldLauncher::ReleasePredicateFailure&) {
    return "path";
  } catch (const json::type_error&) {
    return "type";
  }
  return "";
}

std::string at(const char* check) { return "line " + std::to_string(quenfold::testing::checkLine(kUnit, check)); }

TEST(PurgeInventoryCodec, RecordsInKeyOrderAndBack) {
  const ObjectMap map = sampleMap();
  const json encoded = encodeInventory(map);
  EXPECT_EQ(encoded.dump(),
            "[[\"\",true,0,\"\",7,0,5,\"directory\"],[\"Broker\",true,0,\"\",7,0,6,\"directory\"],"
            "[\"Broker/QuenfoldBroker.exe\",false,1234,\"" + kDigest + "\",7,1,8,\"sha256\"],"
            "[\"state.bin\",false,68719476736,\"" + std::string(64, '0') + "\",7,4294967295,9,\"ntfs-usn-v1\"]]");
  const ObjectMap decoded = decodeInventory(json::parse(encoded.dump()));
  ASSERT_EQ(decoded.size(), map.size());
  for (const auto& [key, object] : map) {
    const Object& back = decoded.at(key);
    EXPECT_EQ(back.name, object.name);
    EXPECT_EQ(back.directory, object.directory);
    EXPECT_EQ(back.size, object.size);
    EXPECT_EQ(back.digest, object.digest);
    EXPECT_EQ(back.identity, object.identity);
    EXPECT_EQ(back.hashed, object.hashed);
  }
  EXPECT_EQ(QuenfoldFullPurgeNative::jsonDigest(encodeInventory(decoded)), QuenfoldFullPurgeNative::jsonDigest(encoded));

  ObjectMap unhashedDirectory;
  unhashedDirectory.emplace("", Object{"", true, 0, "", {1, 2, 3}, false});
  EXPECT_TRUE(decodeInventory(encodeInventory(unhashedDirectory)).at("").hashed) << "a directory comes back hashed";
  EXPECT_TRUE(decodeInventory(json::array()).empty());
}

TEST(PurgeInventoryCodec, EachRuleRefusesAtItsOwnCheck) {
  const json valid = encodeInventory(sampleMap());
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the valid inventory", [](json&) {}, ""},
      {"not an array", [](json& j) { j = json::object(); }, at("Bounded inventory records")},
      {"more than 500000 records, of which the first broken",
       [](json& j) { j = json::array(); for (int i = 0; i < 500001; ++i) j.push_back(i); }, at("Bounded inventory records")},
      {"a record of 7", [](json& j) { j[1].erase(7); }, at("Eight-element inventory record")},
      {"a record of 9", [](json& j) { j[1].push_back(0); }, at("Eight-element inventory record")},
      {"ntfs-usn-v1 on a directory", [](json& j) { j[1][7] = "ntfs-usn-v1"; }, at("Inventory record kind")},
      {"directory on a file", [](json& j) { j[2][7] = "directory"; }, at("Inventory record kind")},
      {"SHA256", [](json& j) { j[2][7] = "SHA256"; }, at("Inventory record kind")},
      {"a backslash in a name", [](json& j) { j[2][0] = "Broker\\QuenfoldBroker.exe"; }, "path"},
      {"a .. component", [](json& j) { j[2][0] = "Broker/../x.exe"; }, "path"},
      {"a directory of size 1", [](json& j) { j[1][2] = 1; }, at("Inventory record size and digest")},
      {"a directory with a digest", [&](json& j) { j[1][3] = kDigest; }, at("Inventory record size and digest")},
      {"a file without a digest", [](json& j) { j[2][3] = ""; }, at("Inventory record size and digest")},
      {"an upper-case file digest", [](json& j) { j[2][3] = std::string(64, 'E'); }, at("Inventory record size and digest")},
      {"a file one byte over 2^36", [](json& j) { j[3][2] = 68719476737ull; }, at("Inventory record size and digest")},
      {"names differing only in case", [](json& j) { j[3][0] = "broker/QUENFOLDBROKER.EXE"; }, at("Distinct inventory keys")},
      {"no record for the root", [](json& j) { j.erase(0); }, at("Inventory holds its root")},
      {"size 12.7", [](json& j) { j[2][2] = 12.7; }, ""},
      {"size true", [](json& j) { j[2][2] = true; }, "type"},
      {"volume serial true", [](json& j) { j[2][4] = true; }, ""},
      {"a name that is a number", [](json& j) { j[2][0] = 5; }, "type"},
      {"size -1.0", [](json& j) { j[2][2] = -1.0; }, at("Inventory number within its type")},
      {"size 1e20", [](json& j) { j[2][2] = 1e20; }, at("Inventory number within its type")},
      {"index 4294967296.0", [](json& j) { j[2][6] = 4294967296.0; }, at("Inventory number within its type")},
  };
  for (const Case& c : cases) {
    json value = valid;
    c.change(value);
    EXPECT_EQ(verdictOf(value), c.expected) << c.name;
  }
}

TEST(PurgeInventoryCodec, TypedReadsKeepTheLibraryConversion) {
  json value = encodeInventory(sampleMap());
  value[2][2] = 12.7;
  value[2][4] = true;
  value[2][5] = 3.9;
  const ObjectMap map = decodeInventory(value);
  const Object& broker = map.at("broker/quenfoldbroker.exe");
  EXPECT_EQ(broker.size, 12u);
  EXPECT_EQ(broker.identity.volumeSerial, 1u);
  EXPECT_EQ(broker.identity.fileIndexHigh, 3u);
}

std::string budgetRefusal(const std::function<void()>& add) {
  try {
    add();
  } catch (const QuenfoldFullPurgeNative::PredicateFailure& failure) {
    return "line " + std::to_string(failure.line);
  }
  return "";
}

TEST(PurgeInventoryBudget, LimitsOfObjectsAndBytes) {
  InventoryBudget budget;
  budget.add(799999, 0);
  EXPECT_EQ(budgetRefusal([&] { budget.add(1, 0); }), "") << "object number 800000";
  EXPECT_EQ(budgetRefusal([&] { budget.add(1, 0); }), at("Inventory budget objects")) << "object number 800001";
  EXPECT_EQ(budget.objects, 800000u);

  InventoryBudget bytes;
  EXPECT_EQ(budgetRefusal([&] { bytes.add(1, 201326592); }), "") << "exactly the limit on an empty budget";
  EXPECT_EQ(budgetRefusal([&] { bytes.add(0, 1); }), at("Inventory budget bytes"));
  EXPECT_EQ(bytes.bytes, 201326592u);
  EXPECT_EQ(bytes.objects, 1u) << "a refusal adds nothing";

  InventoryBudget huge;
  EXPECT_EQ(budgetRefusal([&] { huge.add(1, 201326593); }), at("Inventory budget bytes"));
  EXPECT_EQ(budgetRefusal([&] { huge.add(UINT64_MAX, 0); }), at("Inventory budget objects"));
  huge.add(0, 10);
  EXPECT_EQ(budgetRefusal([&] { huge.add(0, UINT64_MAX - 5); }), at("Inventory budget bytes")) << "no wrap-around";
  EXPECT_EQ(huge.objects, 0u);
  EXPECT_EQ(huge.bytes, 10u);
}

TEST(PurgeInventoryBudget, WholeInventoryCountsKeyNameAndDigest) {
  InventoryBudget budget;
  budget.add(sampleMap());
  EXPECT_EQ(budget.objects, 4u);
  // "" + "", "broker" + "Broker", 25 + 25 + 64, 9 + 9 + 64
  EXPECT_EQ(budget.bytes, 0u + 12u + 114u + 82u);

  InventoryBudget nearlyFull;
  nearlyFull.add(799998, 0);
  EXPECT_EQ(budgetRefusal([&] { nearlyFull.add(sampleMap()); }), at("Inventory budget objects"));
  EXPECT_EQ(nearlyFull.objects, 800000u) << "the objects before the refusal stay counted";
  EXPECT_EQ(nearlyFull.bytes, 12u) << "the root and Broker";
}
}  // namespace
