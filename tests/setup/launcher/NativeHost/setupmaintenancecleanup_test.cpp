// Cleanup of the retired product: the backup is deleted down to the archived reservations (or
// entirely without them), a crash at any delete is finished by the rerun, and an object that
// is not the recorded one is never deleted. Also the final-state test of the backup.
#include "launcher/NativeHost/setupmaintenancecleanup.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenancecommit.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupreservations.h"
#include "replacement_fixture.h"
#include "support/crash_run.h"
#include "src/client/launchertext.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::admissionSite;
using quenfold::testing::refusal;
using quenfold::testing::runCrashing;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenancecleanup.cpp";
constexpr const char* kHelpers = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";
constexpr const char* kCustody = "setup/launcher/NativeHost/setupreservationcustody.cpp";
constexpr const char* kPredicates = "setup/launcher/NativeHost/setupmaintenancepredicates.cpp";
const std::string kRecord = "broker/identity-provision-v1/attempt.txt";

// Lets a test act between the cleanup's inventory and the delete of one object.
struct Between {
  static inline std::function<void(const Object&)> hook;
  static void beforeDelete(const Object& object) noexcept {
    if (hook) hook(object);
  }
};

class Cleanup : public quenfold::testing::ReplacementTest {
 protected:
  void TearDown() override {
    Between::hook = nullptr;
    ReplacementTest::TearDown();
  }
  // The product, staged and committed: the previous product sits in the backup root.
  void committed(bool reservations = true) {
    if (reservations)
      buildProduct();
    else
      product().broker().seed(quenfold::testing::launcherBundle(12)).committed("launcher", quenfold::testing::launcherBundle(13));
    journal_ = stageJournal();
    commitRoots<ProductionAuthority>(kRoot, kBackup, kStaging, journal_);
  }
  void erase() { eraseOwned<ProductionAuthority, Between>(kBackup, journal_.old, kRoot, journal_.replacement); }
  // The folded keys left in the backup (none when it is gone).
  std::set<std::string> left() const {
    std::set<std::string> keys;
    if (Detail::absent(kBackup)) return keys;
    for (const auto& entry : scan<ProductionAuthority>(kBackup, false).objects) keys.insert(entry.first);
    return keys;
  }
  std::set<std::string> skeleton() const {
    std::set<std::string> keys{"", "broker"};
    for (const auto& entry : journal_.old)
      if (underReservation(entry.first)) keys.insert(entry.first);
    return keys;
  }
  bool archived() const { return reservationsArchived<ProductionAuthority>(kBackup, journal_.old); }
  std::wstring backupPath(const std::string& key) const {
    return QuenfoldLauncher::joinPath(kBackup, Detail::wideName(journal_.old.at(key).name));
  }

 public:
  // The same bytes and descriptor under a new identity, as another writer could leave them.
  void replaceInBackup(const std::string& key) {
    const std::wstring path = backupPath(key);
    const std::wstring copy = path + L".new";
    {
      const auto source = Detail::open(path, false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
      QuenfoldSetupReservations::clone(source.get(), copy, false);
    }
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    const auto moved = Detail::open(copy, false, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    Detail::rename(moved.get(), path, false);
  }
  void fillInBackup(const std::string& relative) {
    createFile(QuenfoldLauncher::joinPath(kBackup, Detail::wideName(relative)));
  }
  void deleteInBackup(const std::string& key) { ASSERT_TRUE(DeleteFileW(backupPath(key).c_str())); }
  // Moves the backup root away.
  void dropBackup() {
    const auto moved = Detail::open(kBackup, true, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    Detail::rename(moved.get(), L"C:\\Program Files\\Elsewhere", false);
  }

 protected:

  Journal journal_;
};

TEST_F(Cleanup, KeepsTheArchivedReservationsAndNothingElse) {
  committed();
  EXPECT_FALSE(archived()) << "the whole previous product is still there";
  erase();
  EXPECT_EQ(left(), skeleton());
  EXPECT_TRUE(archived());
  // Done already: nothing is deleted and the call succeeds.
  const auto again = runCrashing(machine(), "system", std::nullopt, [&] { erase(); });
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.calls, 0u);
  EXPECT_EQ(left(), skeleton());
}

TEST_F(Cleanup, WithoutReservationsTheBackupIsGone) {
  committed(false);
  ASSERT_FALSE(hasReservations(journal_.old));
  EXPECT_FALSE(archived());
  erase();
  EXPECT_TRUE(Detail::absent(kBackup));
  EXPECT_TRUE(archived());
  EXPECT_NO_THROW(erase());
}

// A crash before any delete leaves a partial backup that the next run finishes. Each run here
// dies right before its second delete, so the runs together stop once before every delete.
TEST_F(Cleanup, ACrashAtEveryDeleteIsFinishedByTheRerun) {
  committed();
  const std::size_t deletes = journal_.old.size() - skeleton().size();
  const auto first = runCrashing(machine(), "system", 1, [&] { erase(); });
  ASSERT_TRUE(first.killed);
  EXPECT_EQ(left().size(), journal_.old.size());
  for (std::size_t done = 1; done < deletes; ++done) {
    const auto run = runCrashing(machine(), "system", 2, [&] { erase(); });
    ASSERT_TRUE(run.killed) << done;
    EXPECT_EQ(left().size(), journal_.old.size() - done) << done;
    EXPECT_FALSE(archived()) << done;
  }
  const auto last = runCrashing(machine(), "system", 2, [&] { erase(); });
  EXPECT_FALSE(last.killed);
  EXPECT_EQ(last.exitCode, 0);
  EXPECT_EQ(last.calls, 1u);
  EXPECT_EQ(left(), skeleton());
  EXPECT_TRUE(archived());
}

// Objects that are not the recorded ones stop the cleanup at their check and are not deleted.
TEST_F(Cleanup, RefusesWhatIsNotTheRecordedObject) {
  const std::string file = "game/initial-install.json";
  struct Case {
    const char* name;
    std::function<void(Cleanup&)> change;
    std::optional<AdmissionSite> expected;
    bool deletesNothing;
  };
  const std::vector<Case> cases = {
      // Replaced before the cleanup: its inventory refuses the backup before any delete.
      {"ReplacedBeforeTheCleanup",
       [&](Cleanup& t) { t.replaceInBackup(file); },
       refusal(kPredicates, "Maintenance recovery object identity/content kind"), true},
      // Replaced between the inventory and its delete: the handle's identity refuses it.
      {"ReplacedDuringTheCleanup",
       [&](Cleanup& t) {
         Between::hook = [&t, file](const Object& object) {
           if (QuenfoldLauncher::lowerAscii(object.name) == file) t.replaceInBackup(file);
         };
       },
       refusal(kUnit, "Retained maintenance deletion identity"), false},
      // A folder that gained an object after the inventory cannot be deleted.
      {"FolderFilledDuringTheCleanup",
       [&](Cleanup& t) {
         Between::hook = [&t](const Object& object) {
           if (QuenfoldLauncher::lowerAscii(object.name) == "game") t.fillInBackup("game/late.txt");
         };
       },
       std::nullopt, false},
      {"ArchivedRecordDeleted", [&](Cleanup& t) { t.deleteInBackup(kRecord); },
       refusal(kUnit, "Required maintenance inventory object"), true},
      {"BackupGone", [&](Cleanup& t) { t.dropBackup(); }, refusal(kUnit, "Original reservation archive must remain"), true},
      {"CanonicalRecordLost", [&](Cleanup& t) { t.product().remove(kRecord); },
       refusal(kCustody, "No surviving reservation record lost"), true},
  };
  for (const auto& c : cases) {
    renew();
    committed();
    c.change(*this);
    const auto failure = admissionSite([&] { erase(); });
    Between::hook = nullptr;
    if (c.expected) {
      EXPECT_EQ(failure, c.expected) << c.name;
    } else {
      ASSERT_TRUE(failure.has_value()) << c.name;
      EXPECT_EQ(failure->line, quenfold::testing::checkSite(kHelpers, "Remove authenticated maintenance object").line)
          << c.name;
      EXPECT_EQ(failure->code, ERROR_DIR_NOT_EMPTY) << c.name;
    }
    if (c.deletesNothing && !Detail::absent(kBackup)) {
      EXPECT_GE(left().size(), journal_.old.size() - 1) << c.name;
    }
    if (std::string(c.name).starts_with("Replaced")) {
      EXPECT_TRUE(left().contains(file)) << c.name;
    }
  }
}

TEST_F(Cleanup, ReservationCleanupNeedsTheCanonicalRoot) {
  committed();
  EXPECT_EQ(admissionSite([&] { eraseOwned<ProductionAuthority>(kBackup, journal_.old, L"", journal_.replacement); }),
            refusal(kUnit, "Reservation cleanup requires surviving canonical copy"));
  EXPECT_EQ(left().size(), journal_.old.size());
}

// The canonical copies cannot be deleted while the cleanup runs.
TEST_F(Cleanup, TheCanonicalReservationsStayPinned) {
  committed();
  std::optional<DWORD> refused;
  Between::hook = [&](const Object&) {
    if (refused) return;
    refused = DeleteFileW(product().path(kRecord).c_str()) ? 0 : GetLastError();
  };
  erase();
  EXPECT_EQ(refused, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(Detail::absent(product().path(kRecord)));
}

// The final state of the backup: with reservations, exactly the skeleton holding every
// recorded reservation object.
TEST_F(Cleanup, ArchivedReservationsTable) {
  struct Case {
    const char* name;
    std::function<void(Cleanup&)> change;
    bool archived;
    std::optional<AdmissionSite> failure;
  };
  const std::vector<Case> cases = {
      {"Cleaned", [](Cleanup&) {}, true, std::nullopt},
      {"BackupGone", [](Cleanup& t) { t.dropBackup(); }, false, std::nullopt},
      {"RecordMissing", [](Cleanup& t) { t.deleteInBackup(kRecord); }, false, std::nullopt},
      {"AStrayFile", [](Cleanup& t) { t.fillInBackup("extra.txt"); }, false,
       refusal(kPredicates, "Maintenance recovery object identity/content kind")},
      {"RecordReplacedWithTheSameBytes", [](Cleanup& t) { t.replaceInBackup(kRecord); }, false,
       refusal(kPredicates, "Maintenance recovery object identity/content kind")},
  };
  for (const auto& c : cases) {
    renew();
    committed();
    erase();
    c.change(*this);
    bool result = false;
    EXPECT_EQ(admissionSite([&] { result = archived(); }), c.failure) << c.name;
    EXPECT_EQ(result, c.archived) << c.name;
  }
}

}  // namespace
