// Re-acquisition of a kept inventory: an unchanged tree yields a fresh one with the same
// objects; every change a transaction must not miss is refused at its own check.
#include "launcher/NativeHost/setupmaintenancereacquire.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "inventory_fixture.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::inventorySite;
using quenfold::testing::CheckSite;
using quenfold::testing::checkSite;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenancereacquire.cpp";
constexpr const char* kHeader = "setup/launcher/NativeHost/setupmaintenancereacquire.h";

class Reacquire : public quenfold::testing::InventoryTest {
 public:
  void SetUp() override {
    InventoryTest::SetUp();
    tree().file("a.txt", "alpha").file("Dir/b.bin", "bravo").directory("Dir/empty");
  }
  Tree scanRoot() { return scan<ProductionAuthority>(kRoot, false); }
};

TEST_F(Reacquire, UnchangedTreeIsTakenAgainWithNewHandles) {
  Tree retained = scanRoot();
  retained.objects.at("a.txt").digest = std::string(64, 'f');  // proves the digest is carried, not read
  const Tree fresh = reacquire<ProductionAuthority>(retained, true);
  ASSERT_EQ(fresh.objects.size(), retained.objects.size());
  for (const auto& [key, object] : retained.objects) {
    SCOPED_TRACE(key);
    const Object& again = fresh.at(key);
    EXPECT_EQ(again.name, object.name);
    EXPECT_EQ(again.directory, object.directory);
    EXPECT_EQ(again.size, object.size);
    EXPECT_EQ(again.identity, object.identity);
    EXPECT_EQ(again.digest, object.digest);
    EXPECT_EQ(again.hashed, object.hashed);
  }
  EXPECT_EQ(extraHandles(), 2 * retained.objects.size());
  for (const auto& held : fresh.handles) {
    FILE_DISPOSITION_INFO keep{};
    EXPECT_TRUE(SetFileInformationByHandle(held->get(), FileDispositionInfo, &keep, sizeof keep))
        << "the new handles carry the delete access asked for";
    for (const auto& old : retained.handles) EXPECT_NE(held->get(), old->get());
  }
}

// Changes to the disk, each refused at its own check; the kept tree stays as it was.
TEST_F(Reacquire, ChangedTreesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Reacquire&)> change;
    CheckSite expected;
  };
  const auto moved = [](Reacquire& t) {
    auto file = Detail::open(t.tree().path("a.txt"), false, DELETE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    Detail::rename(file.get(), t.tree().path("Dir/a.txt"), false);
  };
  const std::vector<Case> cases = {
      {"Renamed", moved, checkSite(kUnit, "Retained maintenance path identity/metadata")},
      {"Replaced",
       [](Reacquire& t) {
         auto file = Detail::open(t.tree().path("a.txt"), false, DELETE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
         Detail::rename(file.get(), L"C:\\Program Files\\a.txt", false);
         t.tree().file("a.txt", "alpha");
       },
       checkSite(kUnit, "Retained maintenance path identity/metadata")},
      {"Grown", [](Reacquire& t) { std::ofstream(t.host("Dir/b.bin"), std::ios::app) << "!"; },
       checkSite(kUnit, "Retained maintenance object metadata", 2)},
      {"FileAdded", [](Reacquire& t) { t.tree().file("Dir/new.txt", "new"); },
       checkSite(kUnit, "Retained maintenance path identity/metadata")},
      {"FolderAdded", [](Reacquire& t) { t.tree().directory("Dir/new"); },
       checkSite(kUnit, "Retained maintenance path identity/metadata")},
      {"FolderGone", [](Reacquire& t) { ASSERT_EQ(::rmdir(t.host("Dir/empty").c_str()), 0); },
       checkSite(kHeader, "Complete retained maintenance inventory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const Tree retained = scanRoot();
    const ObjectMap before = retained.objects;
    c.change(*this);
    const std::size_t handles = standin::openHandleCount();
    EXPECT_EQ(inventorySite([&] { reacquire<ProductionAuthority>(retained, false); }), c.expected);
    EXPECT_EQ(standin::openHandleCount(), handles) << "the new handles were closed";
    EXPECT_EQ(retained.objects.size(), before.size());
    EXPECT_EQ(retained.handles.size(), before.size());
  }
}

// A kept tree that is not what it claims, each refused before anything is walked.
TEST_F(Reacquire, RetainedTreeMustBeWhole) {
  struct Case {
    const char* name;
    std::function<void(Tree&, Reacquire&)> spoil;
    CheckSite expected;
  };
  const auto handleOf = [](Tree& tree, const std::string& key) -> QuenfoldLauncher::Handle& {
    for (auto& held : tree.handles)
      if (Detail::identity(held->get()) == tree.at(key).identity) return *held;
    throw std::logic_error("no handle");
  };
  const std::vector<Case> cases = {
      {"Empty", [](Tree& t, Reacquire&) { t = Tree(); }, checkSite(kUnit, "Complete retained maintenance tree")},
      {"HandleShort", [](Tree& t, Reacquire&) { t.handles.pop_back(); }, checkSite(kUnit, "Complete retained maintenance tree")},
      {"SameIdentityTwice",
       [](Tree& t, Reacquire&) { t.objects.at("dir").identity = t.objects.at("a.txt").identity; },
       checkSite(kUnit, "Distinct retained maintenance identities")},
      {"Closed", [&](Tree& t, Reacquire&) { handleOf(t, "a.txt").reset(); }, checkSite(kUnit, "Live retained maintenance handle")},
      {"NullHolder", [](Tree& t, Reacquire&) { t.handles.front().reset(); }, checkSite(kUnit, "Live retained maintenance handle")},
      {"HandleTwice",
       [&](Tree& t, Reacquire& r) {
         handleOf(t, "a.txt") = Detail::open(r.tree().path("Dir/b.bin"), false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
       },
       checkSite(kUnit, "Exact retained maintenance handle set")},
      {"ForeignHandle",
       [&](Tree& t, Reacquire&) {
         handleOf(t, "dir") = Detail::open(L"C:\\Program Files", true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
       },
       checkSite(kUnit, "Exact retained maintenance handle set")},
      {"KindChanged", [](Tree& t, Reacquire&) { t.objects.at("a.txt").directory = true; },
       checkSite(kUnit, "Retained maintenance object metadata", 0)},
      {"SecondLink",
       [](Tree&, Reacquire& r) { ASSERT_EQ(::link(r.host("a.txt").c_str(), r.host("../a-link.txt").c_str()), 0); },
       checkSite(kUnit, "Retained maintenance object metadata", 1)},
      {"SizeChanged", [](Tree& t, Reacquire&) { t.objects.at("a.txt").size = 4; },
       checkSite(kUnit, "Retained maintenance object metadata", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Tree retained = scanRoot();
    c.spoil(retained, *this);
    EXPECT_EQ(inventorySite([&] { reacquire<ProductionAuthority>(retained, false); }), c.expected);
  }
}

}  // namespace
