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
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setupstorage.h"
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
    withBroker_ = true;
    old_ = *productFiles();
    reservations_ = reservations();
    ASSERT_EQ(reservations_.size(), 4u);
  }
  // A fresh machine whose product root holds only the broker's reservation custody, without
  // a broker service, and the uninstall entry of the Setup that once installed it.
  void prepareCustody(bool fresh) {
    if (fresh) {
      TearDown();
      SetUp();
    }
    payloadFiles();
    becomeWorker();
    quenfold::testing::ProductTree(machine())
        .reservation("broker/identity-provision-v1", "attempt.txt")
        .reservation("broker/identity-provision-v2", "broker-spki.der");
    registerEarlierSetup();
    withBroker_ = false;
    old_ = *productFiles();
    reservations_ = reservations();
    ASSERT_EQ(reservations_.size(), 4u);
  }
  void prepareAs(bool custody) {
    if (custody)
      prepareCustody(true);
    else
      prepare(true);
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
    EXPECT_EQ(broker().has_value(), withBroker_);
    const auto product = productFiles();
    if (!product) {
      // Between the two renames of the commit: the broker may not start the missing product,
      // the backup is the whole previous product and the staging root the whole new one.
      if (withBroker_) {
        EXPECT_FALSE(brokerAutomatic());
      }
      EXPECT_TRUE(journalPending());
      const auto backups = transactionFolders("old");
      const auto staged = transactionFolders("new");
      EXPECT_EQ(backups.size(), 1u);
      EXPECT_EQ(staged.size(), 1u);
      if (backups.size() == 1) {
        EXPECT_EQ(filesUnder(host(L"C:\\Program Files") / backups[0]), old_);
      }
      if (staged.size() == 1) {
        EXPECT_EQ(filesUnder(host(L"C:\\Program Files") / staged[0]), expected);
      }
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
    if (withBroker_) {
      EXPECT_TRUE(brokerAutomatic());
      EXPECT_EQ(broker()->display, serviceTag(scan<ProductionAuthority>(kProduct, false).objects));
    } else {
      EXPECT_FALSE(broker().has_value());
    }
    expectRegisteredHere();
    EXPECT_EQ(transactionFolders("old").size(), 1u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  // Runs the upgrade as a worker that dies at its `at`-th mutating call (or runs to its end).
  quenfold::testing::CrashRun crashing(const QuenfoldSetupArchive::Archive& payload, std::optional<std::uint64_t> at) {
    return quenfold::testing::runCrashing(machine(), "system", at, [&] {
      becomeWorker();
      execute(payload);
    });
  }

  // Where a run killed at its `at`-th call leaves the transaction, in the order a run passes
  // through the states; the machine is the one the kill left.
  enum class Reached { NoJournal, Saved, BetweenRenames, Renamed, Committed, CleanupComplete, Cleared };
  Reached reached() {
    const auto product = productFiles();
    if (!journalPending()) return product == old_ ? Reached::NoJournal : Reached::Cleared;
    if (!product) return Reached::BetweenRenames;
    becomeWorker();
    const Journal journal = load(kMaintenance);
    if (journal.cleanupComplete) return Reached::CleanupComplete;
    if (journal.committed) return Reached::Committed;
    return product == old_ ? Reached::Saved : Reached::Renamed;
  }

  // The first call whose kill leaves the transaction at `state` or later, found by halving
  // [1, calls]; each probe is a fresh machine killed at one call. `seen` keeps every probe.
  std::uint64_t firstReaching(Reached state, const QuenfoldSetupArchive::Archive& payload, std::uint64_t calls,
                              bool custody, std::map<std::uint64_t, Reached>& seen) {
    std::uint64_t low = 1, high = calls;
    while (low < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      if (!seen.contains(middle)) {
        prepareAs(custody);
        EXPECT_TRUE(crashing(payload, middle).killed);
        seen[middle] = reached();
      }
      if (seen[middle] >= state)
        high = middle;
      else
        low = middle + 1;
    }
    return low;
  }

  // Kills the run of a freshly prepared machine at each point, checks the machine, runs the
  // same Setup again and checks the end state. Returns the number of cuts that held.
  std::size_t sweep(bool custody, const QuenfoldSetupArchive::Archive& payload, const Files& upgrade,
                    const std::vector<std::uint64_t>& points, std::uint64_t calls) {
    std::size_t held = 0;
    for (const std::uint64_t at : points) {
      SCOPED_TRACE("killed at mutating call " + std::to_string(at) + " of " + std::to_string(calls));
      prepareAs(custody);
      const Files expected = upgraded(upgrade);  // the launcher's state files differ per machine
      const auto run = crashing(payload, at);
      EXPECT_TRUE(run.killed);
      checkAfterCrash(expected);
      const bool pending = journalPending();
      becomeWorker();
      Result result;
      EXPECT_EQ(admissionSite([&] { result = execute(payload); }), std::nullopt);
      EXPECT_EQ(result.recovered, pending);
      checkFinished(expected);
      if (::testing::Test::HasFailure()) return held;
      ++held;
    }
    return held;
  }

  Files old_;
  Files reservations_;
  bool withBroker_ = true;
};

bool fullSweep() {
  const char* full = std::getenv("QUENFOLD_FULL_CRASH_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

// The calls to kill at: every one when asked for (or `sampleAlways`), otherwise the first and
// last few and an even sample of `samples` between them.
std::vector<std::uint64_t> crashPoints(std::uint64_t calls, std::uint64_t samples = 12, bool sampleAlways = false) {
  std::set<std::uint64_t> points;
  if (fullSweep() && !sampleAlways) {
    for (std::uint64_t n = 1; n <= calls; ++n) points.insert(n);
  } else {
    for (std::uint64_t n = 1; n <= std::min<std::uint64_t>(calls, 2); ++n) points.insert(n);
    for (std::uint64_t n = calls > 2 ? calls - 2 : 1; n <= calls; ++n) points.insert(n);
    for (std::uint64_t i = 1; i <= samples; ++i) points.insert(std::max<std::uint64_t>(1, calls * i / (samples + 1)));
  }
  return {points.begin(), points.end()};
}

std::int64_t secondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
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
  const std::size_t held = sweep(false, payload, upgrade, points, counted.calls);
  std::cout << "crash sweep: " << held << " of " << points.size() << " cuts held (of " << counted.calls
            << " mutating calls, each killed and resumed) in " << secondsSince(started) << " s\n";
}

// A root that holds only the broker's reservation custody and no broker gets a complete product
// over the skeleton; killed at any call, the same Setup finishes it.
TEST_F(TransactionCrash, ACustodyOnlyRootKilledAtAnyMutatingCallIsFinishedByTheSameSetup) {
  prepareCustody(false);
  const Files files = installedFiles();
  const auto& payload = archive(files);
  const auto counted = crashing(payload, std::nullopt);
  ASSERT_FALSE(counted.killed);
  ASSERT_EQ(counted.exitCode, 0);
  checkFinished(upgraded(files));

  const auto points = crashPoints(counted.calls, 6);
  const auto started = std::chrono::steady_clock::now();
  const std::size_t held = sweep(true, payload, files, points, counted.calls);
  std::cout << "custody-only crash sweep: " << held << " of " << points.size() << " cuts held (of " << counted.calls
            << " mutating calls, each killed and resumed) in " << secondsSince(started) << " s\n";
}

// A run that resumes an interrupted one is killed in its turn. The first run is killed where
// resuming is hardest (between the two renames; in the full sweep also right after "committed"
// and right after "cleanupComplete" were saved), the resumed run's own mutating calls are
// counted, and it is killed again at a sample of them; a third run of the same Setup finishes.
TEST_F(TransactionCrash, AResumedRunKilledInItsTurnIsFinishedByTheSameSetup) {
  prepare(false);
  const Files upgrade = upgradeFiles();
  const auto& payload = archive(upgrade);
  const auto counted = crashing(payload, std::nullopt);
  ASSERT_FALSE(counted.killed);

  const auto started = std::chrono::steady_clock::now();
  std::map<std::uint64_t, Reached> seen;
  const std::vector<Reached> firsts = fullSweep()
                                          ? std::vector<Reached>{Reached::BetweenRenames, Reached::Committed,
                                                                 Reached::CleanupComplete}
                                          : std::vector<Reached>{Reached::BetweenRenames};
  std::size_t cuts = 0;
  for (const Reached state : firsts) {
    const std::uint64_t first = firstReaching(state, payload, counted.calls, false, seen);
    SCOPED_TRACE("first run killed at mutating call " + std::to_string(first) + " of " + std::to_string(counted.calls));
    prepare(true);
    ASSERT_TRUE(crashing(payload, first).killed);
    ASSERT_EQ(reached(), state);
    const Files expected = upgraded(upgrade);
    const auto resumed = crashing(payload, std::nullopt);
    ASSERT_FALSE(resumed.killed);
    ASSERT_EQ(resumed.exitCode, 0);
    checkFinished(expected);
    const auto seconds = fullSweep() ? crashPoints(resumed.calls, 12, true)
                                     : std::vector<std::uint64_t>{1, resumed.calls / 2, resumed.calls};
    for (const std::uint64_t second : seconds) {
      SCOPED_TRACE("resumed run killed at its mutating call " + std::to_string(second) + " of " +
                   std::to_string(resumed.calls));
      prepare(true);
      const Files again = upgraded(upgrade);
      ASSERT_TRUE(crashing(payload, first).killed);
      ASSERT_TRUE(crashing(payload, second).killed);
      checkAfterCrash(again);
      becomeWorker();
      Result result;
      ASSERT_EQ(admissionSite([&] { result = execute(payload); }), std::nullopt);
      EXPECT_TRUE(result.recovered);
      checkFinished(again);
      ++cuts;
      if (HasFailure()) return;
    }
  }
  std::cout << "nested crash sweep: " << cuts << " second cuts after " << firsts.size() << " first cuts ("
            << seen.size() << " probes to find them) in " << secondsSince(started) << " s\n";
}

// A first install is the anchor and the uninstall entry: killed at any of its mutating calls,
// it may leave the anchor's temporary copy or a pending uninstall key, and the next run of the
// same Setup removes them and registers its own anchor. Every call is tried: there are few.
TEST_F(TransactionCrash, AFirstInstallKilledAnywhereLeavesNoAnchorCopyOrPendingKeyAfterTheNextRun) {
  const auto& payload = archive(payloadFiles());
  const auto counted = crashing(payload, std::nullopt);
  ASSERT_FALSE(counted.killed);
  ASSERT_EQ(counted.exitCode, 0);
  std::set<std::string> left;
  for (std::uint64_t at = 1; at <= counted.calls; ++at) {
    SCOPED_TRACE("killed at mutating call " + std::to_string(at) + " of " + std::to_string(counted.calls));
    TearDown();
    SetUp();
    ASSERT_TRUE(crashing(payload, at).killed);
    for (const auto& name : leftovers()) left.insert(name.starts_with("versions/") ? "anchor copy" : name.substr(0, 25));
    becomeWorker();
    ASSERT_EQ(admissionSite([&] { execute(payload); }), std::nullopt);
    expectRegisteredHere();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (HasFailure()) break;
  }
  EXPECT_EQ(left, (std::set<std::string>{"anchor copy", "Quenfold.Machine.pending-"}));
}

// Staging is most of an upgrade's calls; a worker killed there leaves a staging root and no
// journal. The next run removes it before it stages its own.
TEST_F(TransactionCrash, AnUpgradeKilledWhileStagingLeavesNoCopyAfterTheNextRun) {
  prepare(false);
  const Files upgrade = upgradeFiles();
  const auto& payload = archive(upgrade);
  const auto counted = crashing(payload, std::nullopt);
  ASSERT_FALSE(counted.killed);
  prepare(true);
  const Files expected = upgraded(upgrade);
  ASSERT_TRUE(crashing(payload, counted.calls / 4).killed);
  ASSERT_EQ(transactionFolders("new").size(), 1u);
  ASSERT_FALSE(journalPending());
  checkAfterCrash(expected);
  becomeWorker();
  Result result;
  ASSERT_EQ(admissionSite([&] { result = execute(payload); }), std::nullopt);
  EXPECT_FALSE(result.recovered);
  checkFinished(expected);
}

// Only the exact forms this system creates are removed: the name with the GUID as the run draws
// it, owner SYSTEM, the sealed descriptor, and content the walk admits. Everything else found
// under such a name stays and is named in the trace; the run goes on.
TEST_F(TransactionCrash, LeftoversOfAnyOtherFormSurviveAndAreNamedInTheTrace) {
  const auto& payload = archive(payloadFiles());
  becomeWorker();
  createDirectory(kMaintenance);
  createDirectory(std::wstring(kMaintenance) + L"\\versions");
  const std::wstring programFiles = L"C:\\Program Files\\";
  const std::wstring versions = std::wstring(kMaintenance) + L"\\versions\\";
  const auto guid = [](int n) { return L"{6B29FC40-CA47-1067-B31D-00DD010662D" + std::to_wstring(n) + L"}"; };
  const auto sealed = [](const std::wstring& path) { return sealedDescriptor(path, true); };
  const auto ownedByAdministrators = [](const std::wstring& path) {
    std::wstring sddl = sealedDescriptor(path, true);
    return L"O:BA" + sddl.substr(4);
  };
  const auto writableByUsers = [](const std::wstring& path) {
    return sealedDescriptor(path, true) + L"(A;OICI;FA;;;BU)";
  };
  // Narrower than the sealed descriptor: the walk's owner and DACL test admits it, only the
  // comparison with the exact descriptor does not.
  const auto unreadableToUsers = [](const std::wstring& path) {
    std::wstring sddl = sealedDescriptor(path, true);
    const std::wstring users = L"(A;OICI;FRFX;;;BU)";
    sddl.erase(sddl.find(users), users.size());
    return sddl;
  };
  struct Case {
    const char* what;
    std::wstring path;
    std::function<std::wstring(const std::wstring&)> descriptor;
    bool foreignContent;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a staging root of this system", programFiles + L"QuenfoldMaintenance-new-" + guid(1), sealed, false, true},
      {"a staging root owned by Administrators", programFiles + L"QuenfoldMaintenance-new-" + guid(2), ownedByAdministrators,
       false, false},
      {"a staging root that users may write", programFiles + L"QuenfoldMaintenance-new-" + guid(3),
       writableByUsers, false, false},
      {"a staging root that users may not read", programFiles + L"QuenfoldMaintenance-new-" + guid(9), unreadableToUsers,
       false, false},
      {"a staging root holding a file of another owner", programFiles + L"QuenfoldMaintenance-new-" + guid(4), sealed, true,
       false},
      {"a staging name with a lower-case GUID", programFiles + L"QuenfoldMaintenance-new-{6b29fc40-ca47-1067-b31d-00dd010662d5}",
       sealed, false, false},
      {"a staging name in other letter case", programFiles + L"quenfoldmaintenance-new-" + guid(6), sealed, false, false},
      {"an anchor copy of this system", versions + guid(7), sealed, false, true},
      {"an anchor copy owned by Administrators", versions + guid(8), ownedByAdministrators, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      const QuenfoldSetupStorage::Descriptor descriptor(c.descriptor(c.path).c_str());
      SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
      ASSERT_TRUE(CreateDirectoryW(c.path.c_str(), &attributes)) << GetLastError();
    }
    createDirectory(c.path + L"\\game");
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("staged"), 6);
    Detail::write(createFile(c.path + L"\\game\\data.pak").get(), bytes);
    if (c.foreignContent) {
      const QuenfoldSetupStorage::Descriptor descriptor(L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
      SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
      QuenfoldLauncher::Handle file{CreateFileW((c.path + L"\\game\\planted.txt").c_str(), GENERIC_WRITE, 0, &attributes,
                                                CREATE_NEW, 0, nullptr)};
      ASSERT_TRUE(file.valid()) << GetLastError();
    }
  }
  // Pending keys: one as registerAnchor writes them, one that another writer could have left.
  const auto pendingKey = [](const std::wstring& name, const wchar_t* sddl) {
    const QuenfoldSetupStorage::Descriptor descriptor(sddl);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kUninstallParent) + L"\\" + name).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, &attributes, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring text = L"Quenfold";
    RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  };
  pendingKey(std::wstring(kPendingRegistrationPrefix) + guid(1), kRegistrationSddl);
  pendingKey(std::wstring(kPendingRegistrationPrefix) + guid(2), L"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)");

  ASSERT_EQ(admissionSite([&] { execute(payload); }), std::nullopt);
  expectRegisteredHere();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(host(c.path)), !c.removed) << c.what;
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"Quenfold.Machine.pending-{6B29FC40-CA47-1067-B31D-00DD010662D2}",
                                                  "QuenfoldMaintenance-new-{6B29FC40-CA47-1067-B31D-00DD010662D2}",
                                                  "QuenfoldMaintenance-new-{6B29FC40-CA47-1067-B31D-00DD010662D3}",
                                                  "QuenfoldMaintenance-new-{6B29FC40-CA47-1067-B31D-00DD010662D4}",
                                                  "QuenfoldMaintenance-new-{6B29FC40-CA47-1067-B31D-00DD010662D9}",
                                                  "QuenfoldMaintenance-new-{6b29fc40-ca47-1067-b31d-00dd010662d5}",
                                                  "versions/{6B29FC40-CA47-1067-B31D-00DD010662D8}"}))
      << ::testing::PrintToString(leftovers());
  EXPECT_TRUE(fs::exists(host(programFiles + L"quenfoldmaintenance-new-" + guid(6))));
  // Each kind left alone is named in the trace with an "error" record.
  std::map<std::string, int> named;
  for (const auto& record : quenfold::testing::eventLog(machine()))
    if (record.eventId == 1002 && record.strings[5] == "error") ++named[record.strings[3] + " " + record.strings[9]];
  EXPECT_EQ(named["leftover-kept-staging 13"], 6);
  EXPECT_EQ(named["leftover-kept-anchor-copy 13"], 1);
  EXPECT_GE(named["leftover-kept-registration 13"], 1);
  EXPECT_TRUE(quenfold::testing::failures(machine()).empty());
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

// A journal whose cleanup was saved as complete is only verified: a staging root still there,
// or a backup that holds more than the archived reservations, is not what a finished upgrade
// leaves. The run is refused there and the journal stays as it was.
TEST_F(TransactionCrash, ACompletedJournalIsRefusedWhileThePreviousProductIsNotRetired) {
  prepare(false);
  const auto& payload = archive(upgradeFiles());
  const auto counted = crashing(payload, std::nullopt);
  ASSERT_FALSE(counted.killed);
  const auto check = quenfold::testing::checkSite(kUnit, "Completed maintenance payload retired; original reservations archived");
  struct Case {
    const char* what;
    std::uint64_t at;  // the last call clears the journal; a few before it, the cleanup deletes
    std::function<void(TransactionCrash&, Journal&)> spoil;
  };
  const std::vector<Case> cases = {
      {"its staging root is still there", counted.calls,
       [](TransactionCrash&, Journal& journal) {
         ASSERT_TRUE(journal.cleanupComplete);
         createDirectory(L"C:\\Program Files\\" + std::wstring(kStagingPrefix) + journal.id);
       }},
      {"the backup holds more than the archived reservations", counted.calls - 12,
       [](TransactionCrash& test, Journal& journal) {
         ASSERT_TRUE(journal.committed);
         ASSERT_FALSE(journal.cleanupComplete);
         const auto backup = test.filesUnder(test.host(L"C:\\Program Files\\" + std::wstring(kBackupPrefix) + journal.id));
         ASSERT_TRUE(backup.has_value());
         ASSERT_GT(backup->size(), 5u) << "the cleanup had not finished";
         journal.cleanupComplete = true;
         save(kMaintenance, journal);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare(true);
    ASSERT_TRUE(crashing(payload, c.at).killed);
    becomeWorker();
    Journal journal = load(kMaintenance);
    c.spoil(*this, journal);
    if (HasFatalFailure()) return;
    const std::string saved = quenfold::testing::readBytes(host(kMaintenance) / "transaction.bin");
    EXPECT_EQ(admissionSite([&] { execute(payload); }), (AdmissionSite{check.file, check.line, 13}));
    EXPECT_EQ(quenfold::testing::failures(machine()), (std::vector<Failure>{{"maintenance-admit", "error code: 13"}}));
    EXPECT_TRUE(journalPending());
    if (journalPending()) {
      EXPECT_EQ(quenfold::testing::readBytes(host(kMaintenance) / "transaction.bin"), saved);
    }
  }
}

// The maintenance lock held by another process: nothing is touched.
TEST_F(TransactionCrash, AHeldOperationLockRefusesBeforeAnythingChanges) {
  prepare(false);
  const auto& payload = archive(upgradeFiles());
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
