// The sealed plan: part boundaries at 8 MiB, a round trip through the DPAPI stand-in, and
// every way a stored plan can disagree with its index refused by its own check.
#include "launcher/NativeHost/uninstall/purge_sharded_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "launcher/NativeHost/uninstall/purge_journal_codec.h"
#include "purge_staging_fixture.h"
#include "support/check_sites.h"
#include "support/purge_scope.h"
#include "support/windows_stack.h"

namespace {
using namespace QuenfoldFullPurgeNative;
using nlohmann::json;
using quenfold::testing::CheckSite;
namespace fs = std::filesystem;

constexpr const char* kUnit = "setup/launcher/NativeHost/uninstall/purge_sharded_plan.cpp";

// A plan whose compact text is exactly `size` bytes.
json planOfSize(std::size_t size) {
  json plan = {{"initialJournal", QuenfoldFullPurge::encode(quenfold::testing::validPurgeJournal())},
               {"roots", {{"product", json::array({""})}}}};
  const std::size_t base = plan.dump().size();
  plan["roots"]["product"][0] = std::string(size - base, 'p');
  return plan;
}

class Plan : public quenfold::testing::PurgeStagingTest {
 protected:
  PlanStorage storage{kStaging};
  ShardedPlan<PlanStorage> plan{storage};

  json index() {
    const auto bytes = cipher(storage.read(kPlanIndexFile, kPlanIndexCipher), false);
    return json::parse(bytes.begin(), bytes.end());
  }
  void replaceIndex(const json& value) {
    const std::string text = value.dump();
    const auto bytes = cipher(std::vector<std::uint8_t>(text.begin(), text.end()), true);
    rewrite(kPlanIndexFile, std::string(bytes.begin(), bytes.end()));
  }
  // The site of the PredicateFailure load raised; empty when it loaded.
  CheckSite loadRefusal() {
    return quenfold::testing::failureSite<PredicateFailure>([this] { plan.load(); });
  }
  static CheckSite at(const char* check) { return quenfold::testing::checkSite(kUnit, check); }
};

TEST_F(Plan, PartBoundariesAndRoundTrip) {
  const json value = planOfSize(kPlanPartPlain + 1);
  ASSERT_EQ(value.dump().size(), kPlanPartPlain + 1);
  plan.save(value);
  const json saved = index();
  ASSERT_EQ(saved["parts"].size(), 2u);
  EXPECT_EQ(saved["parts"][0]["plainBytes"], kPlanPartPlain);
  EXPECT_EQ(saved["parts"][1]["plainBytes"], 1);
  EXPECT_EQ(saved["totalBytes"], kPlanPartPlain + 1);
  EXPECT_EQ(saved["schema"], 3);
  EXPECT_EQ(saved["binding"], value["initialJournal"]);
  EXPECT_EQ(plan.load(), value);
  EXPECT_EQ(names(), (std::set<std::string>{"scope-building.bin", "scope-index.bin", "scope-part-0.bin", "scope-part-1.bin"}));
}

TEST_F(Plan, ExactlyOnePartLeavesNoEmptySecond) {
  const json value = planOfSize(kPlanPartPlain);
  plan.save(value);
  EXPECT_EQ(index()["parts"].size(), 1u);
  EXPECT_EQ(plan.load(), value);
}

TEST_F(Plan, RefusesPlanFilesThatDisagree) {
  plan.save(planOfSize(kPlanPartPlain + 1));
  const auto before = names();

  EXPECT_EQ(quenfold::testing::failureSite<PredicateFailure>([this] { plan.save(planOfSize(4096)); }), at("Fresh plan directory"));
  EXPECT_EQ(names(), before) << "a refused save writes nothing";

  fs::rename(host("scope-part-0.bin"), host("swap"));
  fs::rename(host("scope-part-1.bin"), host("scope-part-0.bin"));
  fs::rename(host("swap"), host("scope-part-1.bin"));
  EXPECT_EQ(loadRefusal(), at("Plan part file verifies")) << "swapped parts";
  fs::rename(host("scope-part-0.bin"), host("swap"));
  fs::rename(host("scope-part-1.bin"), host("scope-part-0.bin"));
  fs::rename(host("swap"), host("scope-part-1.bin"));
  EXPECT_NO_THROW(plan.load());

  fs::copy_file(host("scope-part-1.bin"), host("scope-part-32.bin"));
  EXPECT_EQ(loadRefusal(), at("Plan part files match the index")) << "an extra part file";
  fs::rename(host("scope-part-32.bin"), host("scope-part-2.bin"));
  EXPECT_EQ(loadRefusal(), at("Plan part files match the index"));
  fs::remove(host("scope-part-2.bin"));
  fs::rename(host("scope-part-1.bin"), host("scope-part-7.bin"));
  EXPECT_EQ(loadRefusal(), at("Plan part file present")) << "a part under another ordinal";
  fs::rename(host("scope-part-7.bin"), host("scope-part-1.bin"));

  flipByte("scope-part-1.bin", 3);
  EXPECT_EQ(loadRefusal(), at("Plan part file verifies")) << "a changed byte";
}

TEST_F(Plan, RefusesIndexesThatDisagree) {
  plan.save(planOfSize(kPlanPartPlain + 1));
  const json valid = index();
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* check;  // nullptr: loads
  };
  const std::vector<Case> cases = {
      {"schema 3.0", [](json& i) { i["schema"] = 3.0; }, nullptr},
      {"schema 4", [](json& i) { i["schema"] = 4; }, "Plan index schema 3"},
      {"a fifth member", [](json& i) { i["extra"] = 1; }, "Plan index schema 3"},
      {"no parts", [](json& i) { i["parts"] = json::array(); }, "Plan index parts"},
      {"ordinal 2 at position 1", [](json& i) { i["parts"][1]["ordinal"] = 2; }, "Plan index entry in order"},
      {"a middle part one byte short", [](json& i) { i["parts"][0]["plainBytes"] = kPlanPartPlain - 1; }, "Plan part plain size"},
      {"a protected size of 0", [](json& i) { i["parts"][1]["cipherBytes"] = 0; }, "Plan part protected size"},
      {"an upper-case digest", [](json& i) {
         std::string hash = i["parts"][1]["plainHash"];
         for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         i["parts"][1]["plainHash"] = hash;
       }, "Plan part digests"},
      {"another part digest", [](json& i) { i["parts"][1]["plainHash"] = std::string(64, '0'); }, "Plan part content verifies"},
      {"totalBytes off by one", [](json& i) { i["totalBytes"] = kPlanPartPlain + 2; }, "Plan index total"},
      {"another binding", [](json& i) { i["binding"]["phase"] = 6; }, "Plan bound to its initial journal"},
  };
  for (const Case& c : cases) {
    json changed = valid;
    c.change(changed);
    replaceIndex(changed);
    EXPECT_EQ(loadRefusal(), c.check ? at(c.check) : CheckSite{}) << c.name;
  }
}

// The writer's bounds, reached with parts of a few hundred bytes instead of 8 MiB.
TEST_F(Plan, WriterRefusesAPlanBeyondItsBoundsAndWritesNoIndex) {
  constexpr std::uint64_t kSmallPart = 256;
  const struct {
    const char* name;
    PlanLimits limits;
    std::size_t size;
  } cases[] = {
      {"a 33rd part", {kSmallPart, kPlanPartCipher, kPlanParts, kPlanPlain}, kSmallPart * kPlanParts + 1},
      {"more plain bytes than a plan holds, in 24 parts", {kSmallPart, kPlanPartCipher, kPlanParts, 5900}, 6000},
      {"a protected part over its bound", {kPlanPartPlain, 6000, kPlanParts, kPlanPlain}, 6000},
  };
  const CheckSite parts = at("Bounded plan parts");
  const CheckSite protectedPart = at("Bounded protected plan part");
  for (const auto& c : cases) {
    for (const auto& name : names()) fs::remove(host(name));
    const json value = planOfSize(c.size);
    ASSERT_EQ(value.dump().size(), c.size) << c.name;
    ShardedPlan<PlanStorage> limited(storage, c.limits);
    EXPECT_EQ(quenfold::testing::failureSite<PredicateFailure>([&] { limited.save(value); }),
              c.limits.partCipher == kPlanPartCipher ? parts : protectedPart)
        << c.name;
    EXPECT_FALSE(names().contains(kPlanIndexFile)) << c.name;
  }
  // The same plans within the fixed bounds seal.
  for (const auto& name : names()) fs::remove(host(name));
  EXPECT_NO_THROW(plan.save(planOfSize(kSmallPart * kPlanParts + 1)));
}

TEST_F(Plan, PartNamesAndNewFiles) {
  EXPECT_EQ(partName(31), "scope-part-31.bin");
  EXPECT_EQ(quenfold::testing::failureSite<PredicateFailure>([] { partName(32); }), at("Bounded plan part ordinal"));

  storage.writeNew("scope-building.bin", std::vector<std::uint8_t>{1});
  EXPECT_THROW(storage.writeNew("scope-building.bin", std::vector<std::uint8_t>{2}), std::system_error);
  EXPECT_EQ(fileBytes("scope-building.bin"), std::string(1, '\x01')) << "an existing plan file is never replaced";

  for (int n = 0; n <= 32; ++n) rewrite("scope-part-x" + std::to_string(n), "");
  EXPECT_EQ(quenfold::testing::failureSite<PredicateFailure>([this] { storage.partNames(); }), at("Bounded plan part names"));
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A plan sealed by hand as one part, with an index whose binding is `binding`: both are given
// as text, so that the test never builds a deeply nested value whose copies would recurse.
void sealByHand(const PlanStorage& storage, const std::string& planText, const std::string& binding) {
  const auto plain = bytesOf(planText);
  const auto part = cipher(plain, true);
  storage.writeNew(partName(0), part);
  const json entry = {{"ordinal", 0},
                      {"plainBytes", plain.size()},
                      {"cipherBytes", part.size()},
                      {"plainHash", QuenfoldSetupMaintenance::Detail::hash(plain)},
                      {"cipherHash", QuenfoldSetupMaintenance::Detail::hash(part)}};
  const std::string index = R"({"binding":)" + binding + R"(,"parts":[)" + entry.dump() + R"(],"schema":3,"totalBytes":)" +
                            std::to_string(plain.size()) + "}";
  storage.writeNew(kPlanIndexFile, cipher(bytesOf(index), true));
}

// The plan and its index are read with their nesting bounded: the deepest plan the admission
// seals (inventory records and journal objects) loads, and a journal of 60,000 nested arrays is
// refused by whichever of the two reads meets it first, before the plan is compared with its
// binding. Each load runs on a thread with a Windows thread's stack.
TEST_F(Plan, ReadsTheDeepestPlanAndRefusesDeeperNestingAtEachRead) {
  const std::string journal = QuenfoldFullPurge::encode(quenfold::testing::validPurgeJournal()).dump();
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  const std::string record = R"(["",true,0,"",1,2,3,"directory"])";
  const auto planText = [&](const std::string& initialJournal) {
    return R"({"initialJournal":)" + initialJournal + R"(,"roots":{"product":[)" + record + "]}}";
  };
  struct Case {
    const char* name;
    std::string plan;
    std::string binding;
    const char* check;  // nullptr: loads
  };
  const std::vector<Case> cases = {
      {"the deepest sealed plan", planText(journal), journal, nullptr},
      {"a nested binding and journal", planText(deep), deep, "Bounded plan index depth"},
      {"a nested journal under a sound binding", planText(deep), journal, "Bounded plan depth"},
  };
  for (const Case& c : cases) {
    fs::remove_all(host(kPlanIndexFile));
    fs::remove_all(host(partName(0)));
    sealByHand(storage, c.plan, c.binding);
    json loaded;
    CheckSite site;
    quenfold::testing::onWindowsStack([&] {
      site = quenfold::testing::failureSite<PredicateFailure>([&] { loaded = plan.load(); });
    });
    EXPECT_EQ(site, c.check ? at(c.check) : CheckSite{}) << c.name;
    if (!c.check) {
      EXPECT_EQ(loaded, json::parse(c.plan)) << c.name;
    }
  }
}

}  // namespace
