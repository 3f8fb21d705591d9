// What a staged upgrade needs before it starts: the journal budget of both inventories, the
// memory and the free space, refused with 8 and 112 exactly at their figures, also when the
// machine reports them.
#include "launcher/NativeHost/setupmaintenanceresources.h"

#include <cstdio>
#include <deque>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "admission_fixture.h"
#include "launcher/NativeHost/setupmaintenancejournal.h"
#include "launcher/NativeHost/setupmaintenancestore.h"
#include "src/client/launchertext.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::AdmissionTest;
using quenfold::testing::admissionSite;
using quenfold::testing::checkSite;

constexpr const char* kResourcesUnit = "setup/launcher/NativeHost/setupmaintenanceresources.cpp";
constexpr std::uint64_t kRootOnlyMemory = 536875008;
constexpr std::uint64_t kRootOnlyDisk = 268435456;

std::optional<AdmissionSite> refusedAt(const char* check, int code = 13) {
  const auto site = checkSite(kResourcesUnit, check);
  return AdmissionSite{site.file, site.line, code};
}

Object folder() {
  Object object;
  object.directory = true;
  return object;
}

Object fileOf(std::uint64_t size) {
  Object object;
  object.size = size;
  object.digest = std::string(64, 'a');
  return object;
}

// A tree of recorded objects as a walk records them: the root and the objects given by their
// names as found, each under its folded key.
Tree treeOf(const std::vector<std::pair<std::string, Object>>& files) {
  Tree tree;
  tree.objects.emplace("", folder());
  for (const auto& [name, object] : files) {
    Object named = object;
    named.name = name;
    tree.objects.emplace(QuenfoldLauncher::lowerAscii(name), std::move(named));
  }
  return tree;
}

// The journal that records `old` and `replacement`, every identity at its widest, as the
// journal writes it.
std::string writtenJournal(const ObjectMap& old, const ObjectMap& replacement) {
  Journal journal;
  journal.id = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  journal.package = std::string(64, 'a');
  journal.old = old;
  journal.replacement = replacement;
  for (auto* objects : {&journal.old, &journal.replacement})
    for (auto& [key, object] : *objects) object.identity = {4294967295, 4294967295, 4294967295};
  return encodeJournal(journal).dump();
}

// A payload archive with "installation/" entries (and others) given by name and bytes.
struct Payload {
  std::deque<std::string> bytes;
  QuenfoldSetupArchive::Archive archive;
  Payload& add(const std::string& name, std::string data) {
    const std::string& kept = bytes.emplace_back(std::move(data));
    archive.entries.push_back({name, {reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()}});
    return *this;
  }
};

class Resources : public AdmissionTest {};

TEST_F(Resources, RootOnlyProductNeedsTheBases) {
  // The real inventory of an empty product root: one directory of size 0 with no digest.
  const Tree tree = inventory();
  ASSERT_EQ(tree.objects.size(), 1u);
  const Payload payload = Payload{}.add("Quenfold.Setup.dll", "managed setup");
  // The root's entry [0,"",true,0,"",4294967295,4294967295,4294967295] is 49 bytes, counted
  // twice with a separator each.
  EXPECT_EQ(transactionBudget(tree, payload.archive), 4194404u);
  const ResourceNeeds needs = resourceNeeds(tree, payload.archive);
  EXPECT_EQ(needs.memory, kRootOnlyMemory);
  EXPECT_EQ(needs.disk, kRootOnlyDisk);
}

TEST(ResourceBudget, FrontCodedEntriesCostOnlyTheirSuffix) {
  const std::string shared(200, 'x');
  const Tree one = treeOf({{shared + "/a", fileOf(0)}});
  const Tree two = treeOf({{shared + "/a", fileOf(0)}, {shared + "/b", fileOf(0)}});
  const Payload none;
  // [201,"b",false,0,"aaaa…",4294967295,4294967295,4294967295]: 117 bytes, twice with separators.
  EXPECT_EQ(transactionBudget(two, none.archive) - transactionBudget(one, none.archive), 2u * (117 + 1));
}

// The budget counts the records the journal writes: each inventory's array holds every entry,
// front-coded against the name as found before it, so a neighbour that differs in letter case
// shares fewer bytes than its folded key does.
TEST(ResourceBudget, CountsTheRecordsTheJournalWrites) {
  const Payload none;
  const std::vector<std::vector<std::string>> cases = {
      {"game", "game/data.pak", "gamez"},
      {"GAME", "GAME/Data.pak", "gamez"},
      {"Launcher/A", "launcher/b", "LAUNCHER/c", "launcher/D"},
      {std::string(200, 'Q') + "/a", std::string(200, 'q') + "/b"},
  };
  for (const auto& names : cases) {
    SCOPED_TRACE(names.front());
    std::vector<std::pair<std::string, Object>> files;
    for (const auto& name : names) files.emplace_back(name, name.find('.') == std::string::npos ? folder() : fileOf(7));
    const Tree tree = treeOf(files);
    // One inventory's array as written: the journal with it less the journal with the root's
    // array alone, plus that array.
    const ObjectMap root{{"", tree.objects.at("")}};
    constexpr std::string_view kRootArray = R"([[0,"",true,0,"",4294967295,4294967295,4294967295]])";
    const std::size_t array =
        writtenJournal(tree.objects, root).size() - writtenJournal(root, root).size() + kRootArray.size();
    // Each entry twice with one separator each: both arrays but for their closing brackets.
    EXPECT_EQ(transactionBudget(tree, none.archive) - kJournalBudgetBase, 2 * array - 2);
  }
}

// A product right at the budget's edge: the budget takes it and refuses one entry more, and its
// journal, written, stays within what the journal's protection carries. The names alternate in
// letter case, so no entry shares a byte with the one before it, while their folded keys share
// all but the last digit.
TEST(ResourceBudget, AProductAtTheBudgetsEdgeFitsWhenWritten) {
  const Payload none;
  const auto nameOf = [](std::size_t i) {
    // Room for any size_t: the optimiser checks the buffer against the widest value.
    char digits[24];
    std::snprintf(digits, sizeof(digits), "%06zu", i);
    return std::string(233, i % 2 == 0 ? 'X' : 'x') + digits;
  };
  Tree tree = treeOf({});
  const std::uint64_t rootOnly = transactionBudget(tree, none.archive);
  const std::uint64_t perEntry = transactionBudget(treeOf({{nameOf(0), folder()}}), none.archive) - rootOnly;
  const std::uint64_t fitting = (kJournalBudgetLimit - rootOnly) / perEntry;
  for (std::size_t i = 0; i <= fitting; ++i) {
    Object object = folder();
    object.name = nameOf(i);
    tree.objects.emplace(QuenfoldLauncher::lowerAscii(object.name), std::move(object));
  }
  EXPECT_EQ(admissionSite([&] { transactionBudget(tree, none.archive); }),
            refusedAt("Complete old/new transaction journal budget"));
  tree.objects.erase(QuenfoldLauncher::lowerAscii(nameOf(fitting)));
  EXPECT_EQ(transactionBudget(tree, none.archive), rootOnly + fitting * perEntry);

  // Old and replacement hold the same entries; the text with both is measured from the text with
  // one of them and the text with neither, so only one inventory is encoded at a time.
  const ObjectMap root{{"", tree.objects.at("")}};
  const std::size_t neither = writtenJournal(root, root).size();
  const std::size_t one = writtenJournal(tree.objects, root).size();
  EXPECT_LE(2 * one - neither, kJournalProtectedText);
}

TEST(ResourceBudget, EmbeddedFilesGrowTheJournalPerPathComponent) {
  // 120 components, 122,880 bytes each; the root-only budget leaves room for 1,057 of them.
  std::string deep = "a";
  for (int i = 1; i < 120; ++i) deep += "/a";
  Payload payload;
  for (int i = 0; i < 1057; ++i) payload.add("installation/" + deep, "");
  payload.add("bootstrap/not-counted", "");
  const Tree tree = treeOf({});
  EXPECT_EQ(transactionBudget(tree, payload.archive), 4194404u + 1057u * 122880u);
  payload.add("installation/" + deep, "");
  EXPECT_EQ(admissionSite([&] { transactionBudget(tree, payload.archive); }), refusedAt("Embedded journal growth budget"));
  EXPECT_EQ(admissionSite([&] { resourceNeeds(tree, payload.archive); }), refusedAt("Embedded journal growth budget"));
}

TEST(ResourceBudget, BothInventoriesMustFitTheJournal) {
  // Paths that differ in their first characters share no prefix worth the name: each entry costs
  // about 700 bytes, so 190,000 of them pass the journal's limit.
  std::vector<std::pair<std::string, Object>> files;
  char head[16];
  for (int i = 0; i < 190000; ++i) {
    std::snprintf(head, sizeof(head), "%06d/", i);
    files.emplace_back(head + std::string(233, 'x'), fileOf(1));
  }
  const Tree tree = treeOf(files);
  const Payload none;
  EXPECT_EQ(admissionSite([&] { resourceNeeds(tree, none.archive); }),
            refusedAt("Complete old/new transaction journal budget"));
}

TEST(ResourceNeeds, StagingSizeIsBoundedAt64GiB) {
  constexpr std::uint64_t kLargest = 68451041280;  // 64 GiB less the 256 MiB base
  struct Case {
    const char* name;
    std::uint64_t object;
    std::size_t embedded;
    std::optional<AdmissionSite> refused;
  };
  const std::vector<Case> cases = {
      {"LargestObject", kLargest, 0, std::nullopt},
      {"ObjectOneByteMore", kLargest + 1, 0, refusedAt("Bounded upgrade staging size")},
      {"ObjectAboveTheBoundAlone", 68719476737, 0, refusedAt("Bounded upgrade staging size")},
      {"EmbeddedFillsTheBound", kLargest - 10, 10, std::nullopt},
      {"EmbeddedOneByteMore", kLargest - 10, 11, refusedAt("Bounded embedded staging size")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree = treeOf({{"big.bin", fileOf(c.object)}});
    const Payload payload = Payload{}.add("installation/broker/QuenfoldBroker.exe", std::string(c.embedded, 'b'));
    ResourceNeeds needs;
    EXPECT_EQ(admissionSite([&] { needs = resourceNeeds(tree, payload.archive); }), c.refused);
    if (!c.refused) {
      EXPECT_EQ(needs.disk, 68719476736u);
      EXPECT_EQ(needs.memory, (2u + 131072u) * 4096u);
    }
  }
}

// Memory is judged before disk; equal figures pass. Each case is judged as given and as the
// machine reports it through the real calls.
TEST_F(Resources, MemoryThenDiskEqualFiguresPass) {
  const Tree tree = inventory();
  const Payload none;
  const ResourceNeeds needs{kRootOnlyMemory, kRootOnlyDisk};
  const auto memory = refusedAt("Memory for complete recoverable maintenance", 8);
  const auto disk = refusedAt("Space for complete copy and recovery journal before quiescence", 112);
  struct Case {
    std::uint64_t memory;
    std::uint64_t disk;
    std::optional<AdmissionSite> refused;
  };
  const std::vector<Case> cases = {
      {kRootOnlyMemory, kRootOnlyDisk, std::nullopt},
      {kRootOnlyMemory, kRootOnlyDisk - 1, disk},
      {kRootOnlyMemory - 1, 1ULL << 40, memory},
      {kRootOnlyMemory - 1, 0, memory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.memory) + " " + std::to_string(c.disk));
    EXPECT_EQ(admissionSite([&] { admitResources(needs, c.memory, c.disk); }), c.refused);
    quenfold::testing::setMachineSetting(machine(), "memory-available-bytes", std::to_string(c.memory));
    quenfold::testing::setMachineSetting(machine(), "disk-free-bytes", std::to_string(c.disk));
    EXPECT_EQ(admissionSite([&] { upgradeResources(tree, none.archive, L"C:\\Program Files", 0); }), c.refused);
  }
  // The staging folder must exist for its free space to be read.
  const auto absent = admissionSite([&] { upgradeResources(tree, none.archive, L"C:\\Absent", 0); });
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->line, checkSite(kResourcesUnit, "Maintenance staging free space").line);
}

}  // namespace
