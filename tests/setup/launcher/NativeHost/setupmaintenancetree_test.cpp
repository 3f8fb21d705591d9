// Inventory trees: the order of their paths, lookups, reading a pinned metadata file anew,
// and who closes the handles.
#include "launcher/NativeHost/setupmaintenancetree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "inventory_fixture.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::inventorySite;
using quenfold::testing::checkSite;

constexpr const char* kTree = "setup/launcher/NativeHost/setupmaintenancetree.cpp";

TEST(PathLess, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool less, greater;
  };
  const std::vector<Case> cases = {
      {"a", "a/b", true, false},        {"A", "a", false, false},         {"_x", "ax", true, false},
      {"_x", "Ax", true, false},        {"z", "\x80", true, false},       {"Zz", "zZ", false, false},
      {"a/B", "a/c", true, false},      {"\xc3\x89", "\xc3\xa9", true, false},  // non-ASCII never folds
      {"", "", false, false},           {"", "a", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathLess{}(c.a, c.b), c.less) << c.a << " < " << c.b;
    EXPECT_EQ(PathLess{}(c.b, c.a), c.greater) << c.b << " < " << c.a;
  }
}

class Trees : public quenfold::testing::InventoryTest {
 public:
  void SetUp() override {
    InventoryTest::SetUp();
    tree().file("Broker/QuenfoldBroker.exe", "image").file("state.json", "{\"a\":1}");
  }
  Tree scanRoot() { return scan<ProductionAuthority>(kRoot, false); }
};

TEST_F(Trees, AtFindsAnyCaseOfAName) {
  const Tree inventory = scanRoot();
  EXPECT_TRUE(inventory.at("").directory);
  EXPECT_EQ(inventory.at("Broker/QuenfoldBroker.exe").name, "Broker/QuenfoldBroker.exe");
  EXPECT_EQ(&inventory.at("BROKER/quenfoldbroker.EXE"), &inventory.at("broker/quenfoldbroker.exe"));
  for (const char* absent : {"broker/quenfoldbroker", "missing", "broker/", "state.json/x"})
    EXPECT_EQ(inventorySite([&] { inventory.at(absent); }), checkSite(kTree, "Required maintenance inventory object"))
        << absent;
}

TEST_F(Trees, BytesReadsThePinnedContentAnew) {
  const Tree inventory = scanRoot();
  const auto bytes = inventory.bytes("STATE.json", 16);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"a\":1}");
  EXPECT_EQ(inventory.bytes("state.json", 7).size(), 7u) << "a limit equal to the size";
}

TEST_F(Trees, BytesOnlyOfBoundedContentHashedFiles) {
  Tree inventory = scanRoot();
  inventory.objects.at("broker/quenfoldbroker.exe").hashed = false;  // as if from a version record
  const auto bounded = checkSite(kTree, "Bounded content-authenticated maintenance metadata");
  EXPECT_EQ(inventorySite([&] { inventory.bytes("broker", 100); }), bounded) << "a directory";
  EXPECT_EQ(inventorySite([&] { inventory.bytes("broker/quenfoldbroker.exe", 100); }), bounded) << "a version digest";
  EXPECT_EQ(inventorySite([&] { inventory.bytes("state.json", 6); }), bounded) << "over the limit";
}

TEST_F(Trees, BytesRefusesAReplacedOrRewrittenFile) {
  const Tree inventory = scanRoot();
  // Rewritten in place behind the pins (same object, other content).
  {
    std::fstream file(host("state.json"), std::ios::in | std::ios::out | std::ios::binary);
    file << "{\"a\":2}";
  }
  EXPECT_EQ(inventorySite([&] { inventory.bytes("state.json", 16); }), checkSite(kTree, "Pinned metadata digest"));
  // Replaced by another file of the same content.
  ASSERT_EQ(::rename(host("state.json").c_str(), host("old.json").c_str()), 0);
  std::ofstream(host("state.json"), std::ios::binary) << "{\"a\":1}";
  EXPECT_EQ(inventorySite([&] { inventory.bytes("state.json", 16); }), checkSite(kTree, "Pinned metadata identity"));
  EXPECT_EQ(extraHandles(), inventory.objects.size()) << "the failed reads closed what they opened";
}

TEST_F(Trees, MovingHandsOverTheHandles) {
  std::optional<Tree> source(scanRoot());
  const std::size_t count = source->objects.size();
  Tree moved(std::move(*source));
  EXPECT_TRUE(source->objects.empty());
  EXPECT_TRUE(source->handles.empty());
  EXPECT_TRUE(source->root.empty());
  source.reset();
  EXPECT_EQ(extraHandles(), count) << "the moved-from tree closed nothing";
  Tree assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.objects.size(), count);
  EXPECT_EQ(assigned.root, kRoot);
  assigned = scanRoot();
  EXPECT_EQ(extraHandles(), count) << "assignment closed the handles it replaced";
  assigned = Tree();
  EXPECT_EQ(extraHandles(), 0u);
}

TEST_F(Trees, UncommittedRollbackEmptiesTheTree) {
  Tree inventory = scanRoot();
  { TreeRollback committed(&inventory); committed.committed = true; }
  EXPECT_EQ(extraHandles(), inventory.objects.size());
  { TreeRollback rollback(&inventory); }
  EXPECT_TRUE(inventory.objects.empty());
  EXPECT_TRUE(inventory.handles.empty());
  EXPECT_EQ(extraHandles(), 0u);
}

}  // namespace
