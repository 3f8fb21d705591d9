// The promise of the maintenance transaction: whatever mutating call the worker dies at, the
// next run of the same Setup finishes the transaction, and in between the machine is never in
// a state the product cannot explain. An upgrade's mutating calls are counted once; then, for
// each chosen N, a fresh machine gets the installed product, a worker (a forked child of the
// test) dies at its N-th call, the invariants are checked, the same Setup runs again, and the
// end state is checked. CI runs a sample of the N; QUENFOLD_FULL_CRASH_SWEEP=1 runs every N
// (scripts/crash-sweep). Also the refusals a pending journal and a busy machine give.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setupmaintenancestore.h"
#include "launcher/NativeHost/setupmaintenancetransaction.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "support/check_sites.h"
#include "support/crash_run.h"
#include "support/eventlog.h"
#include "transaction_fixture.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::admissionSite;
using quenfold::testing::AdmissionSite;
using quenfold::testing::Failure;

class TransactionCrash : public quenfold::testing::TransactionTest {
 protected:
  // A fresh machine with the installed product whose launcher has run, its broker running;
  // the test is the worker.
  void prepare(bool fresh) {
    if (fresh) {
      TearDown();
      SetUp();
    }
    installWithBroker();
    launcherHasRun();
    old_ = *productFiles();
    reservations_ = reservations();
    ASSERT_EQ(reservations_.size(), 4u);
  }

  // The product the upgrade makes of the old one: the fixed files replaced, the rest kept.
  Files upgraded(const Files& upgrade) const {
    Files out = old_;
    std::erase_if(out, [](const auto& item) {
      return item.first.starts_with("bootstrap") || item.first == "broker/QuenfoldBroker.exe";
    });
    for (const auto& item : withReservations(upgrade)) out.insert(item);
    return out;
  }

  bool brokerAutomatic() const { return broker()->start == SERVICE_AUTO_START; }

  // What must hold right after the worker died at any call. `expected` is the upgraded product.
  void checkAfterCrash(const Files& expected) {
    const auto product = productFiles();
    if (!product) {
      // Between the two renames of the commit: the broker may not start the missing product.
      EXPECT_FALSE(brokerAutomatic());
      EXPECT_TRUE(journalPending());
    } else {
      const bool isOld = *product == old_;
      const bool isNew = *product == expected;
      EXPECT_TRUE(isOld || isNew) << "the product root is neither the old nor the new product";
      EXPECT_EQ(reservations(), reservations_);
      if (!journalPending()) {
        // Nothing pending: either nothing was committed, or everything was finished.
        EXPECT_EQ(transactionFolders("old").size(), isNew ? 1u : 0u);
      }
    }
    EXPECT_NO_THROW(verifyRegistration(pins()));
  }

  // What must hold once the same Setup ran again after the crash.
  void checkFinished(const Files& expected) {
    EXPECT_EQ(productFiles(), expected);
    EXPECT_EQ(reservations(), reservations_);
    EXPECT_FALSE(journalPending());
    EXPECT_TRUE(brokerAutomatic());
    EXPECT_EQ(broker()->display, serviceTag(scan<ProductionAuthority>(kProduct, false).objects));
    EXPECT_NO_THROW(verifyRegistration(pins()));
    EXPECT_EQ(transactionFolders("old").size(), 1u);
  }

  // Runs the upgrade as a worker that dies at its `at`-th mutating call (or runs to its end).
  quenfold::testing::CrashRun crashing(const QuenfoldSetupArchive::Archive& payload, std::optional<std::uint64_t> at) {
    return quenfold::testing::runCrashing(machine(), "system", at, [&] {
      becomeWorker();
      execute(payload);
    });
  }

  Files old_;
  Files reservations_;
};

// The calls to kill at: every one when asked for, otherwise the first and last few and an even
// sample between them.
std::vector<std::uint64_t> crashPoints(std::uint64_t calls) {
  std::set<std::uint64_t> points;
  const char* full = std::getenv("QUENFOLD_FULL_CRASH_SWEEP");
  if (full != nullptr && std::string(full) == "1") {
    for (std::uint64_t n = 1; n <= calls; ++n) points.insert(n);
  } else {
    constexpr std::uint64_t kSamples = 12;
    for (std::uint64_t n = 1; n <= std::min<std::uint64_t>(calls, 2); ++n) points.insert(n);
    for (std::uint64_t n = calls > 2 ? calls - 2 : 1; n <= calls; ++n) points.insert(n);
    for (std::uint64_t i = 1; i <= kSamples; ++i) points.insert(std::max<std::uint64_t>(1, calls * i / (kSamples + 1)));
  }
  return {points.begin(), points.end()};
}

TEST_F(TransactionCrash, AnUpgradeKilledAtAnyMutatingCallIsFinishedByTheSameSetup) {
  prepare(false);
  const Files upgrade = upgradeFiles();
  const auto& payload = archive(upgrade);

  const auto counted = crashing(payload, std::nullopt);
  ASSERT_FALSE(counted.killed);
  ASSERT_EQ(counted.exitCode, 0);
  ASSERT_GT(counted.calls, 100u);
  checkFinished(upgraded(upgrade));

  const auto points = crashPoints(counted.calls);
  const auto started = std::chrono::steady_clock::now();
  for (const std::uint64_t at : points) {
    SCOPED_TRACE("killed at mutating call " + std::to_string(at) + " of " + std::to_string(counted.calls));
    prepare(true);
    const Files expected = upgraded(upgrade);  // the launcher's state files differ per machine
    const auto run = crashing(payload, at);
    ASSERT_TRUE(run.killed);
    checkAfterCrash(expected);
    const bool pending = journalPending();
    becomeWorker();
    Result result;
    ASSERT_EQ(admissionSite([&] { result = execute(payload); }), std::nullopt);
    EXPECT_EQ(result.recovered, pending);
    checkFinished(expected);
    if (HasFailure()) break;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::cout << "crash sweep: " << points.size() << " of " << counted.calls << " mutating calls killed and resumed in "
            << seconds << " s\n";
}

// A pending journal is resumed only by the Setup that started it: another embedded installation
// is refused and the journal stays as it was; then the matching Setup finishes the run.
TEST_F(TransactionCrash, APendingJournalIsFinishedOnlyByItsOwnSetup) {
  prepare(false);
  const Files upgrade = upgradeFiles();
  const auto& payload = archive(upgrade);
  const auto counted = crashing(payload, std::nullopt);
  ASSERT_FALSE(counted.killed);
  prepare(true);

  // The last mutating call clears the journal: dying there leaves a finished upgrade pending.
  ASSERT_TRUE(crashing(payload, counted.calls).killed);
  ASSERT_TRUE(journalPending());
  const std::string journal = quenfold::testing::readBytes(host(kMaintenance) / "transaction.bin");

  Files other = upgrade;
  other["bootstrap/launcher/payload/Quenfold.Launcher.exe"].back() ^= 1;
  becomeWorker();
  EXPECT_EQ(admissionSite([&] { execute(archive(other)); }),
            (AdmissionSite{quenfold::testing::checkSite(kUnit, "Resume maintenance with the authenticated original Setup package")
                               .file,
                           quenfold::testing::checkSite(kUnit, "Resume maintenance with the authenticated original Setup package")
                               .line,
                           13}));
  EXPECT_EQ(quenfold::testing::failures(machine()), (std::vector<Failure>{{"maintenance-journal", "error code: 13"}}));
  EXPECT_EQ(quenfold::testing::readBytes(host(kMaintenance) / "transaction.bin"), journal);

  const Result result = execute(payload);
  EXPECT_TRUE(result.recovered);
  checkFinished(upgraded(upgrade));
}

// The maintenance lock held by another process: nothing is touched.
TEST_F(TransactionCrash, AHeldOperationLockRefusesBeforeAnythingChanges) {
  prepare(false);
  const auto& payload = archive(upgradeFiles());
  createDirectory(kMaintenance);
  const QuenfoldLauncher::Handle held = operationLock(kMaintenance);
  const auto site = admissionSite([&] { execute(payload); });
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(site->code, ERROR_SHARING_VIOLATION);
  EXPECT_EQ(quenfold::testing::failures(machine()), (std::vector<Failure>{{"maintenance-journal", "error code: 32"}}));
  EXPECT_EQ(productFiles(), old_);
  EXPECT_TRUE(transactionFolders("new").empty());
  EXPECT_FALSE(journalPending());
  EXPECT_TRUE(brokerAutomatic());
}

// A journal written while the broker existed is resumed only while it still exists.
TEST_F(TransactionCrash, AJournalOfABrokerIsNotResumedWithoutIt) {
  prepare(false);
  const auto& payload = archive(upgradeFiles());
  const auto counted = crashing(payload, std::nullopt);
  ASSERT_FALSE(counted.killed);
  prepare(true);
  ASSERT_TRUE(crashing(payload, counted.calls).killed);
  ASSERT_TRUE(journalPending());
  {
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    QuenfoldLauncher::ServiceHandle service{OpenServiceW(manager.get(), L"QuenfoldBroker", DELETE)};
    ASSERT_TRUE(DeleteService(service.get())) << GetLastError();
  }
  becomeWorker();
  const auto check = quenfold::testing::checkSite(kUnit, "Maintenance service recovery existence");
  EXPECT_EQ(admissionSite([&] { execute(payload); }), (AdmissionSite{check.file, check.line, 13}));
  EXPECT_EQ(quenfold::testing::failures(machine()), (std::vector<Failure>{{"maintenance-journal", "error code: 13"}}));
  EXPECT_TRUE(journalPending());
}

// A game that the broker started still runs: the upgrade stops before anything is staged and
// the broker keeps running and starting automatically.
TEST_F(TransactionCrash, AGameInTheBrokersJobRefusesTheUpgrade) {
  fs::create_directories(machine() / "machine" / "broker");
  std::ofstream(machine() / "machine" / "broker" / "games") << 1;
  prepare(false);
  const auto site = admissionSite([&] { execute(archive(upgradeFiles())); });
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(site->code, ERROR_BUSY);
  EXPECT_EQ(quenfold::testing::failures(machine()), (std::vector<Failure>{{"maintenance-quiesce", "error code: 170"}}));
  EXPECT_TRUE(transactionFolders("new").empty());
  EXPECT_EQ(productFiles(), old_);
  EXPECT_TRUE(brokerAutomatic());
  QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  QuenfoldLauncher::ServiceHandle service{OpenServiceW(manager.get(), L"QuenfoldBroker", SERVICE_QUERY_STATUS)};
  EXPECT_EQ(Detail::status(service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

}  // namespace
