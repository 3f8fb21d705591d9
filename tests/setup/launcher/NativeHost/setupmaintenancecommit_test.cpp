// The commit by two renames: the swap of the product and staging roots, its completion after a
// crash at either rename, and the roots and trees it refuses before anything moves.
#include "launcher/NativeHost/setupmaintenancecommit.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "replacement_fixture.h"
#include "support/crash_run.h"
#include "src/client/launchertext.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::admissionSite;
using quenfold::testing::refusal;
using quenfold::testing::runCrashing;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenancecommit.cpp";
constexpr const char* kHelpers = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";
constexpr const char* kPredicates = "setup/launcher/NativeHost/setupmaintenancepredicates.cpp";

class Commit : public quenfold::testing::ReplacementTest {
 protected:
  // Every machine, also a renewed one, starts with a product and its staged replacement.
  void SetUp() override {
    ReplacementTest::SetUp();
    buildProduct();
    journal_ = stageJournal();
  }
  Tree commit() { return commitRoots<ProductionAuthority>(kRoot, kBackup, kStaging, journal_); }

  // Which row of the commit's table the three directories are in (Before says nothing of the
  // backup path).
  enum class Row { Before, FirstRenamed, BothRenamed, Other };
  Row row() const {
    const bool product = rootMatches<ProductionAuthority>(kRoot, journal_.old);
    const bool backup = rootMatches<ProductionAuthority>(kBackup, journal_.old);
    const bool staging = rootMatches<ProductionAuthority>(kStaging, journal_.replacement);
    if (product && staging) return Row::Before;
    if (Detail::absent(kRoot) && backup && staging) return Row::FirstRenamed;
    if (rootMatches<ProductionAuthority>(kRoot, journal_.replacement) && backup && Detail::absent(kStaging))
      return Row::BothRenamed;
    return Row::Other;
  }
  // Moves a root out of the way, as another installer could.
  static void moveAway(const wchar_t* root) {
    const auto moved = Detail::open(root, true, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    Detail::rename(moved.get(), L"C:\\Program Files\\Elsewhere", false);
  }

  Journal journal_;
};

TEST_F(Commit, SwapsTheRootsAndReturnsTheNewProduct) {
  const Tree product = commit();
  EXPECT_EQ(row(), Row::BothRenamed);
  EXPECT_EQ(product.root, kRoot);
  EXPECT_EQ(product.objects.size(), journal_.replacement.size());
  EXPECT_EQ(product.handles.size(), journal_.replacement.size()) << "the new product stays pinned";
  EXPECT_NO_THROW(revalidate(product));
}

// Killed at either rename, the rerun does what is left: after the first, only the second;
// after both, nothing, and it still returns the new product.
TEST_F(Commit, ACrashAtEitherRenameIsCompletedByTheRerun) {
  auto run = [&](std::optional<std::uint64_t> at) {
    return runCrashing(machine(), "system", at, [&] { commit(); });
  };
  const auto whole = run(std::nullopt);
  ASSERT_EQ(whole.exitCode, 0);
  ASSERT_EQ(whole.calls, 2u) << "two renames and no other change";
  EXPECT_EQ(row(), Row::BothRenamed);
  const auto again = run(std::nullopt);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.calls, 0u) << "both renames done: nothing is renamed again";
  EXPECT_EQ(row(), Row::BothRenamed);

  const Row interrupted[] = {Row::Before, Row::FirstRenamed};
  for (std::uint64_t at = 1; at <= whole.calls; ++at) {
    renew();
    const auto crashed = run(at);
    ASSERT_TRUE(crashed.killed) << at;
    EXPECT_EQ(row(), interrupted[at - 1]) << at;
    EXPECT_EQ(Detail::absent(kBackup), at == 1) << at;
    const auto rerun = run(std::nullopt);
    EXPECT_EQ(rerun.exitCode, 0) << at;
    EXPECT_EQ(rerun.calls, whole.calls - (at - 1)) << "only the renames not yet done, after a crash at " << at;
    EXPECT_EQ(row(), Row::BothRenamed) << at;
  }
}

// Windows refuses to rename a folder while anything below it is open; the commit closes its
// own pins before each rename, so only another holder stops it, with the system's refusal.
TEST_F(Commit, AHeldDescendantStopsTheRenameUntilItIsClosed) {
  {
    const auto held = Detail::open(product().path("launcher/current.json"), false, GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_EQ(admissionSite([&] { commit(); }),
              (AdmissionSite{"setupmaintenanceinternal.cpp",
                             quenfold::testing::checkSite(kHelpers, "Commit maintenance rename").line, ERROR_ACCESS_DENIED}));
    EXPECT_EQ(row(), Row::Before);
  }
  EXPECT_NO_THROW(commit());
  EXPECT_EQ(row(), Row::BothRenamed);
}

// Roots that are not the recorded ones, and recorded trees that changed, stop the commit
// before anything moves.
TEST_F(Commit, RefusesForeignRootsAndChangedTreesBeforeAnyRename) {
  const auto changed = refusal(kPredicates, "Maintenance recovery object identity/content kind");
  struct Case {
    const char* name;
    std::function<void(Commit&)> change;
    std::optional<AdmissionSite> expected;
    Row left;
  };
  const std::vector<Case> cases = {
      {"ForeignBackup", [](Commit&) { createDirectory(kBackup); }, refusal(kUnit, "Do not replace a foreign maintenance backup"),
       Row::Before},
      {"UnknownProductRoot",
       [](Commit&) {
         moveAway(kRoot);
         createDirectory(kRoot);
       },
       refusal(kUnit, "Unknown maintenance commit root"), Row::Other},
      {"BackupNotThePreviousProduct",
       [](Commit&) {
         moveAway(kRoot);
         createDirectory(kBackup);
       },
       refusal(kUnit, "Exact previous product retained for recovery"), Row::Other},
      {"StagedFileRewritten", [](Commit&) {
         const auto file = Detail::open(QuenfoldLauncher::joinPath(kStaging, L"game\\initial-install.json"), false,
                                        GENERIC_WRITE, FILE_SHARE_READ);
         DWORD written = 0;
         ASSERT_TRUE(WriteFile(file.get(), "X", 1, &written, nullptr));
       },
       changed, Row::Before},
      {"ProductFileReplaced", [](Commit& t) { t.product().newIdentity("launcher/current.json"); }, changed, Row::Before},
      // The copy carries a file's data only, so a stream that appears after the inventory never
      // reaches the replacement, and the product that carries it is refused before it moves.
      {"StreamAddedToACarriedFile", [](Commit& t) { t.product().namedStream("game/initial-install.json"); },
       refusal(kHelpers, "Maintenance alternate stream refused"), Row::Before},
  };
  for (const auto& c : cases) {
    renew();
    c.change(*this);
    EXPECT_EQ(admissionSite([&] { commit(); }), c.expected) << c.name;
    EXPECT_EQ(row(), c.left) << c.name;
    EXPECT_FALSE(Detail::absent(kStaging)) << c.name;
  }
}

TEST_F(Commit, RootMatchesByIdentityOnly) {
  EXPECT_TRUE(rootMatches<ProductionAuthority>(kRoot, journal_.old));
  EXPECT_FALSE(rootMatches<ProductionAuthority>(kRoot, journal_.replacement));
  EXPECT_FALSE(rootMatches<ProductionAuthority>(kBackup, journal_.old)) << "absent";
  // With a file added, the folder is still the recorded root.
  product().stray("stray.txt");
  EXPECT_TRUE(rootMatches<ProductionAuthority>(kRoot, journal_.old));
  ObjectMap rootless = journal_.old;
  rootless.erase("");
  EXPECT_EQ(admissionSite([&] { rootMatches<ProductionAuthority>(kRoot, rootless); }),
            refusal(kUnit, "Maintenance expected root"));
}

}  // namespace
