// The maintenance transaction's entry and body: the package digest that binds a journal to
// its Setup, the failure event, the staging need, and each state a run can find the machine
// in, run in the test process as the worker runs it.
#include <gtest/gtest.h>
#include <windows.h>
#include <winreg.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/NativeHost/setupmaintenancepredicates.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setupmaintenanceresources.h"
#include "launcher/NativeHost/setupmaintenancetransaction.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "support/check_sites.h"
#include "support/eventlog.h"
#include "support/release_manifest.h"
#include "transaction_fixture.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::admissionSite;
using quenfold::testing::AdmissionSite;
using quenfold::testing::checkSite;
using quenfold::testing::Failure;
using quenfold::testing::TransactionTest;

// Checks the maintenance transaction at two levels. The first tests call digest, staging
// arithmetic and failure events directly with small inputs; the later ones prepare a machine state
// through the fixture, call execute, and then compare files, registration, broker service and
// event log. Refusals are compared by the place of the check that raised them plus the error code,
// so a run refused for another reason does not pass. In the full runs becomeWorker or
// installWithBroker comes before execute, and expectations about what was left untouched matter as
// much as the refusal itself.
constexpr const char* kUnit = TransactionTest::kUnit;

// Looks the expected site up by unit and check text, so a test names the check rather than a line
// number; rewording a check means changing its text here too. The default 13 is
// ERROR_INVALID_DATA, and a check that reports another code has to pass it, as the disk space case
// does with 112.
AdmissionSite refusedAt(const char* unit, const char* check, int code = 13) {
  const auto site = checkSite(unit, check);
  return AdmissionSite{site.file, site.line, code};
}

// ---- The package digest ----

// An archive's entries as packageDigest reads them; the texts live in the case.
struct Entries {
  std::vector<std::pair<std::string, std::string>> files;
  // Each entry is handed over as a pointer and a length into the strings of files, so this object
  // must stay alive and unchanged for as long as the returned archive is read.
  QuenfoldSetupArchive::Archive archive() const {
    QuenfoldSetupArchive::Archive out;
    for (const auto& [name, data] : files)
      out.entries.push_back({name, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}});
    return out;
  }
};

TEST(PackageDigest, CoversExactlyTheNamesAndBytesOfTheEmbeddedInstallation) {
  const Entries base{{{"Quenfold.Setup.dll", "managed"},
                      {"installation/broker/QuenfoldBroker.exe", "broker"},
                      {"installation/bootstrap/launcher/release-manifest.json", "{}"}}};
  // Names in byte order, each followed by a zero byte, its digest and a zero byte.
  const std::string text = std::string("installation/bootstrap/launcher/release-manifest.json") + '\0' +
                           quenfold::testing::sha256Hex("{}") + '\0' + "installation/broker/QuenfoldBroker.exe" + '\0' +
                           quenfold::testing::sha256Hex("broker") + '\0';
  // The expected text fixes the format: the bootstrap name sorts before the broker name because
  // 'o' is less than 'r', the "installation/" prefix stays part of the name, and the managed Setup
  // entry contributes nothing.
  const std::string digest = packageDigest(base.archive());
  EXPECT_EQ(digest, quenfold::testing::sha256Hex(text));

  struct Case {
    const char* what;
    Entries entries;
    bool same;
  };
  // The same column says whether the digest must equal that of base. Archive order and entries
  // outside "installation/" must not matter; the match is case-sensitive and needs the slash, so
  // "Installation/broker/extra" and a bare "installation" are ignored. The empty readme.txt still
  // changes the digest, because its name and the digest of zero bytes enter the text.
  const std::vector<Case> cases = {
      {"stored in another order",
       {{base.files[2], base.files[0], base.files[1]}},
       true},
      {"another managed Setup",
       {{{"Quenfold.Setup.dll", "other"}, base.files[1], base.files[2], {"hostfxr.dll", "x"}}},
       true},
      {"a name that only looks like the tree",
       {{base.files[0], base.files[1], base.files[2], {"Installation/broker/extra", "x"}, {"installation", "x"}}},
       true},
      {"one byte of one file",
       {{base.files[0], {"installation/broker/QuenfoldBroker.exe", "brokeR"}, base.files[2]}},
       false},
      {"one more file",
       {{base.files[0], base.files[1], base.files[2], {"installation/broker/readme.txt", ""}}},
       false},
      {"a file renamed",
       {{base.files[0], {"installation/broker/QuenfoldBroker2.exe", "broker"}, base.files[2]}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(packageDigest(c.entries.archive()) == digest, c.same) << c.what;
}

TEST(PackageDigest, RefusesTwiceTheSameNameAndAnArchiveWithoutInstallation) {
  // Same name with different bytes: neither "a" nor "b" may win silently, so the duplicate is
  // refused instead of being digested.
  const Entries twice{{{"installation/broker/QuenfoldBroker.exe", "a"}, {"installation/broker/QuenfoldBroker.exe", "b"}}};
  EXPECT_EQ(admissionSite([&] { packageDigest(twice.archive()); }),
            refusedAt(kUnit, "Distinct embedded maintenance input"));
  // "installationbroker.exe" starts with the right letters but lacks the slash, so it does not
  // count as part of the installation and the archive is refused as having none.
  const Entries none{{{"Quenfold.Setup.dll", "managed"}, {"installationbroker.exe", "x"}}};
  EXPECT_EQ(admissionSite([&] { packageDigest(none.archive()); }),
            refusedAt(kUnit, "Embedded maintenance installation required"));
}

// ---- The staging need ----

Object sized(const std::string& name, std::uint64_t size) {
  Object object;
  object.name = name;
  // An empty name stands for the root object, which is a directory; any other name yields a file
  // entry.
  object.directory = name.empty();
  object.size = size;
  return object;
}

TEST(StagingNeed, ReserveObjectSizesAndEmbeddedSizesAgainstFreeBytes) {
  ObjectMap objects;
  objects[""] = sized("", 0);
  objects["broker/quenfoldbroker.exe"] = sized("broker/QuenfoldBroker.exe", 1000);
  objects["bootstrap/launcher/release-manifest.json"] = sized("bootstrap/launcher/release-manifest.json", 24);
  const Entries payload{{{"Quenfold.Setup.dll", std::string(500, 'm')},
                         {"installation/broker/QuenfoldBroker.exe", std::string(300, 'b')},
                         {"installation/x", "1234567"}}};
  const std::uint64_t need = stagingNeed(objects, payload.archive());
  // Worked through: the installed objects give 0 + 1000 + 24 = 1024 and the embedded installation
  // gives 300 + 7 = 307. The 500 bytes of Quenfold.Setup.dll lie outside "installation/" and are
  // not counted.
  EXPECT_EQ(need, kStagingReserve + 1024 + 307);
  const auto short_ = refusedAt(kUnit, "Space for complete maintenance copy before commit");
  struct Case {
    std::uint64_t free;
    std::optional<AdmissionSite> refused;
  };
  // The bound is inclusive: free space equal to the need passes, one byte less is refused. The
  // result is nullopt where no check refused.
  for (const Case& c : {Case{need, std::nullopt}, Case{need + 1, std::nullopt}, Case{need - 1, short_}, Case{0, short_}})
    EXPECT_EQ(admissionSite([&] { requireStagingSpace(need, c.free); }), c.refused) << c.free;
}

TEST(StagingNeed, ObjectSizesBeyondSixtyFourGibibytesAreRefusedBeforeTheVolumeIsAsked) {
  const auto bounded = refusedAt(kUnit, "Bounded upgrade staging size");
  // An archive without entries adds nothing to the sum, so only the reserve and the object sizes
  // decide these cases. Unlike packageDigest, stagingNeed accepts an archive with no installation.
  const Entries none{};
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::optional<AdmissionSite> refused;
  };
  // The reserve counts toward the limit, so limit minus reserve is the largest accepted sum and
  // one byte more is refused, whether in one object or spread over two. With the largest 64-bit
  // size a plain addition would give reserve - 1, which looks small; the check has to catch that
  // before adding. Two halves of the limit fill it alone and leave no room for the reserve.
  const std::vector<Case> cases = {
      {{kStagingLimit - kStagingReserve}, std::nullopt},  // exactly the bound
      {{kStagingLimit - kStagingReserve, 1}, bounded},
      {{kStagingLimit - kStagingReserve + 1}, bounded},
      {{~std::uint64_t{0}}, bounded},  // would wrap around
      {{kStagingLimit / 2, kStagingLimit / 2}, bounded},
  };
  for (const auto& c : cases) {
    ObjectMap objects;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string name = "f" + std::to_string(i);
      objects[name] = sized(name, c.sizes[i]);
    }
    // The refusal must come out of stagingNeed itself; the free bytes are only an argument of
    // requireStagingSpace, which is not called here.
    EXPECT_EQ(admissionSite([&] { stagingNeed(objects, none.archive()); }), c.refused) << c.sizes.size();
  }
}

// ---- The failure event ----

class FailureEvent : public quenfold::testing::MachineTest {};

TEST_F(FailureEvent, NamesThePhaseAndTheCodeWithThirteenForZero) {
  // A code of 0 would read as success in a failure event, so it is reported as 13. The explicit 13
  // for phase 9 below passes through unchanged.
  failureEvent(0, 0);
  failureEvent(5, 170);
  failureEvent(9, 13);
  failureEvent(11, 112);
  failureEvent(12, 5);
  failureEvent(13, 5);  // no such phase: nothing
  failureEvent(0xFFFFFFFF, 5);
  // Seven calls leave five events, in call order: the two phase numbers without a name write
  // nothing, rather than an event with an empty or wrong phase.
  EXPECT_EQ(quenfold::testing::failures(machine()),
            (std::vector<Failure>{{"maintenance-initialize", "error code: 13"},
                                  {"maintenance-quiesce", "error code: 170"},
                                  {"maintenance-registration", "error code: 13"},
                                  {"maintenance-resources", "error code: 112"},
                                  {"maintenance-leftovers", "error code: 5"}}));
  const auto records = quenfold::testing::eventLog(machine());
  // Stops the test when the count is off, since records[0] below would otherwise index an empty
  // list.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].source, "QuenfoldNativeHost");
  EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records[0].strings[0], "Quenfold.Setup");
}

// ---- Runs on the machine ----

class Transaction : public TransactionTest {
 protected:
  std::vector<Failure> failures() const { return quenfold::testing::failures(machine()); }
  // Tells only whether the registration key can be opened for reading; any error, not just a
  // missing key, counts as not registered.
  static bool registered() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  // What a backup root below Program Files holds ('/'-separated, sorted).
  std::vector<std::string> archivedIn(const std::string& folder) const {
    std::vector<std::string> archived;
    // Directories are listed along with files, which is why kSkeleton contains "broker" and the
    // two reservation folders. The iterator's order is unspecified, so the sort is needed before
    // comparing. A folder that does not exist makes the iterator throw.
    const fs::path backup = host(L"C:\\Program Files") / folder;
    for (const auto& entry : fs::recursive_directory_iterator(backup))
      archived.push_back(fs::relative(entry.path(), backup).generic_string());
    std::sort(archived.begin(), archived.end());
    return archived;
  }
  // Must stay in sorted order, because it is compared element by element with the sorted result of
  // archivedIn.
  inline static const std::vector<std::string> kSkeleton = {
      "broker", "broker/identity-provision-v1", "broker/identity-provision-v1/attempt.txt",
      "broker/identity-provision-v2", "broker/identity-provision-v2/broker-spki.der"};
  // Computes the tag afresh from a scan of the product as it now lies on disk, so comparing it
  // with the service's display name shows that the service is bound to the current files.
  static std::wstring installedTag() {
    return serviceTag(scan<ProductionAuthority>(kProduct, false).objects);
  }
};

TEST_F(Transaction, RefusesEveryModeButInstallBeforeTouchingTheMachine) {
  becomeWorker();
  const auto& payload = archive({{"broker/QuenfoldBroker.exe", "x"}});
  // These numbers are cast straight to Mode, so execute has to reject them itself; the type does
  // not keep them out.
  for (const std::uint32_t mode : {2u, 3u, 5u}) {
    EXPECT_EQ(admissionSite([&] { execute(payload, static_cast<Mode>(mode)); }),
              refusedAt(kUnit, "Fixed maintenance operation"))
        << mode;
  }
  // One event per refused mode, all under the initialize phase: the mode is judged before any
  // later phase starts, and the maintenance folder is not even created.
  EXPECT_EQ(failures(), (std::vector<Failure>(3, Failure{"maintenance-initialize", "error code: 13"})));
  EXPECT_FALSE(fs::exists(host(kMaintenance)));
}

TEST_F(Transaction, AFreshMachineGetsTheAnchorAndTheRegistrationOnly) {
  const auto files = payloadFiles();
  becomeWorker();
  int after = 0;
  // The callback counts its calls, so the check below catches both a skipped and a repeated
  // after-install action.
  const Result result = execute(archive(files), Mode::Install, [&] { ++after; });
  EXPECT_FALSE(result.uninstalled);
  EXPECT_FALSE(result.recovered);
  EXPECT_EQ(after, 1);
  expectRegisteredHere();
  // Although the archive carries a full payload, a run that finds no product root does not create
  // one; it leaves just the maintenance anchor and the registration.
  EXPECT_FALSE(fs::exists(host(kProduct)));
  EXPECT_FALSE(journalPending());
  const fs::path lock = host(kMaintenance) / "operation.lock";
  // The lock file remains after the run and stays empty, so its presence alone does not mean that
  // an operation is active or pending; journalPending answers that separately.
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
  std::vector<std::string> anchors;
  for (const auto& entry : fs::directory_iterator(host(kMaintenance) / "versions"))
    anchors.push_back(entry.path().filename().string());
  // Exactly one version folder may exist. The assertion also guards the use of anchors[0] in the
  // next check.
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_TRUE(fs::exists(host(kMaintenance) / "versions" / anchors[0] / "Quenfold.Setup.exe"));
  EXPECT_TRUE(failures().empty());
}

// The Setup image is read when its anchor is persisted; a failure there is reported as every
// failure of the run is: the failure event of the phase, the trace's "error" with the code, and
// a session that begins and finishes.
TEST_F(Transaction, AnUnreadableSetupImageIsReportedLikeEveryFailureOfTheRun) {
  const auto& payload = archive(payloadFiles());
  becomeWorker();
  // Stands in for the lookup of the Setup image path. executeWith takes this source as a
  // parameter, which lets the failure be raised inside the run without disturbing the real image.
  const std::function<std::wstring()> unreadable = []() -> std::wstring {
    throw std::system_error(ERROR_INSUFFICIENT_BUFFER, std::system_category(), "Maintenance image path");
  };
  int after = 0;
  // Stays empty when nothing is thrown, and an empty optional never equals a number, so a run that
  // wrongly succeeds fails the comparison below.
  std::optional<int> code;
  try {
    Detail::executeWith(unreadable, Mode::Install, payload, ::launcherReleasePolicy(),
                        ::setupReleasePolicy(), pins(), nullptr, [&] { ++after; });
  } catch (const std::system_error& failure) {
    code = failure.code().value();
  }
  EXPECT_EQ(code, ERROR_INSUFFICIENT_BUFFER);
  // The after-install action must not run once the anchor could not be persisted.
  EXPECT_EQ(after, 0);
  EXPECT_EQ(failures(), (std::vector<Failure>{{"maintenance-registration", "error code: 122"}}));
  std::vector<std::string> words;
  std::string error;
  // Only events with id 1002 belong to the trace; the failure event is skipped here. In them
  // string 5 is the step word and string 9 holds the code of an "error" step.
  for (const auto& record : quenfold::testing::eventLog(machine())) {
    if (record.eventId != 1002) continue;
    words.push_back(record.strings[5]);
    if (record.strings[5] == "error") error = record.strings[9];
  }
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), "begin");
  EXPECT_EQ(words.back(), "finished");
  EXPECT_EQ(error, "122");
  // The failure comes before the registration entry is written, so none may be left pointing at an
  // anchor that was not completed.
  EXPECT_FALSE(registered());
}

// The after-install action fails after a run that found no product root: the transaction is
// done (anchor and entry written), and the failure is reported under the phase the run ended
// in, the registration, with the action's own code.
TEST_F(Transaction, AFailedAfterInstallActionIsReportedUnderTheRegistrationPhase) {
  const auto& payload = archive(payloadFiles());
  becomeWorker();
  std::optional<int> code;
  try {
    execute(payload, Mode::Install,
            [] { throw std::system_error(ERROR_SHARING_VIOLATION, std::system_category(), "seed migration"); });
  } catch (const std::system_error& failure) {
    code = failure.code().value();
  }
  EXPECT_EQ(code, ERROR_SHARING_VIOLATION);
  // 32 is ERROR_SHARING_VIOLATION, the code the action threw; it is neither replaced by 13 nor
  // given a phase of its own.
  EXPECT_EQ(failures(), (std::vector<Failure>{{"maintenance-registration", "error code: 32"}}));
  expectRegisteredHere();
  EXPECT_FALSE(journalPending());
}

TEST_F(Transaction, ABrokerServiceWithoutAProductRootIsRefused) {
  const auto files = payloadFiles();
  becomeWorker();
  {
    // The inner scope ends both handles before execute runs, so the run meets a service that
    // exists in the service database but is not held open by the test. Its program lies outside
    // the product folder.
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
    QuenfoldLauncher::ServiceHandle orphan{CreateServiceW(
        manager.get(), QuenfoldSetupBroker::kServiceName, L"Orphan", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\Windows\\orphan.exe", nullptr, nullptr, nullptr, nullptr, nullptr)};
    ASSERT_TRUE(orphan.valid()) << GetLastError();
  }
  int after = 0;
  EXPECT_EQ(admissionSite([&] { execute(archive(files), Mode::Install, [&] { ++after; }); }),
            refusedAt(kUnit, "Foreign/orphan service prevents maintenance"));
  EXPECT_EQ(after, 0);
  EXPECT_EQ(failures(), (std::vector<Failure>{{"maintenance-profile", "error code: 13"}}));
  EXPECT_FALSE(registered());
  // The orphan is refused in the profile phase, before an anchor is persisted, so no versions
  // folder may appear.
  EXPECT_FALSE(fs::exists(host(kMaintenance) / "versions"));
}

TEST_F(Transaction, ACustodyOnlyRootWithABrokerIsRefused) {
  installWithBroker();
  // Only the reservations stay: the rest of the product goes, as an uninstall leaves it.
  for (const auto& [path, bytes] : installedFiles()) fs::remove(host(kProduct) / path);
  // Deepest folder first: fs::remove deletes a directory only when it is empty and throws
  // otherwise, so this order also proves that nothing else was left inside.
  for (const char* folder : {"bootstrap/launcher/payload", "bootstrap/launcher", "bootstrap"})
    fs::remove(host(kProduct) / folder);
  // The broker folder itself stays because the reservations live below it. The service entry is
  // not removed either, and that contradiction is what the run must refuse.
  fs::remove(host(kProduct) / "broker" / "QuenfoldBroker.exe");
  EXPECT_EQ(admissionSite([&] { execute(archive(installedFiles())); }),
            refusedAt(kUnit, "Custody-only root has no broker service"));
  EXPECT_EQ(failures(), (std::vector<Failure>{{"maintenance-admit", "error code: 13"}}));
}

TEST_F(Transaction, ACustodyOnlyRootWithoutABrokerGetsACompleteProductOverTheSkeleton) {
  const auto files = payloadFiles();
  becomeWorker();
  quenfold::testing::ProductTree(machine())
      .reservation("broker/identity-provision-v1", "attempt.txt")
      .reservation("broker/identity-provision-v2", "broker-spki.der");
  const auto before = reservations();
  ASSERT_EQ(before.size(), 4u);
  Result result;
  // The lambda assigns result from outside, so one call yields both the admission outcome and the
  // Result checked next.
  EXPECT_EQ(admissionSite([&] { result = execute(archive(files)); }), std::nullopt);
  EXPECT_FALSE(result.recovered);
  EXPECT_EQ(productFiles(), withReservations(files));
  // The reservations must come through unchanged in the live product, in addition to the copy that
  // stays in the backup root.
  EXPECT_EQ(reservations(), before);
  EXPECT_FALSE(journalPending());
  EXPECT_TRUE(transactionFolders("new").empty());
  // The skeleton stays archived in the backup root.
  const auto backups = transactionFolders("old");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(archivedIn(backups[0]), kSkeleton);
  expectRegisteredHere();
  // Writing a complete product, broker files included, does not create a broker service where
  // there was none.
  EXPECT_FALSE(broker().has_value());
}

TEST_F(Transaction, AnUnchangedInstallationIsRepairedInPlace) {
  installWithBroker();
  launcherHasRun();
  const auto tag = broker()->display;
  const auto before = productFiles();
  // Makes sure the launcher's own state is in the snapshot; without it, the equality below could
  // not show that a repair leaves that state alone.
  ASSERT_TRUE(before->contains("launcher/current.json"));
  int after = 0;
  const Result result = execute(archive(installedFiles()), Mode::Install, [&] { ++after; });
  EXPECT_FALSE(result.recovered);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(productFiles(), before);
  EXPECT_TRUE(transactionFolders("new").empty());
  // A repair in place stages nothing and archives nothing, unlike an upgrade, which leaves one
  // backup root behind.
  EXPECT_TRUE(transactionFolders("old").empty());
  EXPECT_FALSE(journalPending());
  EXPECT_EQ(broker()->start, static_cast<DWORD>(SERVICE_AUTO_START));
  // The tag follows the installed files; as these did not change, the service must keep its old
  // display name.
  EXPECT_EQ(broker()->display, tag);
  // The entry the product was installed with now names this Setup's anchor.
  expectRegisteredHere();
}

TEST_F(Transaction, AnUpgradeIsStagedCommittedAndCleanedUpAndTheBrokerRebound) {
  installWithBroker();
  launcherHasRun();
  const auto before = reservations();
  // Taken before the run, because the upgrade rewrites the display name and the old tag could not
  // be derived from the new files.
  const auto oldTag = broker()->display;
  const auto upgrade = upgradeFiles();
  int after = 0;
  const Result result = execute(archive(upgrade), Mode::Install, [&] { ++after; });
  EXPECT_FALSE(result.recovered);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(fixedFiles(), withReservations(upgrade));
  EXPECT_EQ(reservations(), before);
  EXPECT_TRUE(transactionFolders("new").empty());
  // The backup keeps only the archived reservations.
  const auto backups = transactionFolders("old");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(archivedIn(backups[0]), kSkeleton);
  EXPECT_FALSE(journalPending());
  const auto entry = broker();
  EXPECT_EQ(entry->start, static_cast<DWORD>(SERVICE_AUTO_START));
  // Two checks are needed: differing from the old tag shows that the service was rebound, and
  // equalling the tag of a fresh scan shows that it was bound to the files now installed.
  EXPECT_NE(entry->display, oldTag);
  EXPECT_EQ(entry->display, installedTag());
  expectRegisteredHere();
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  EXPECT_TRUE(failures().empty());

  // The same Setup again finds its own installation: a repair without staging.
  const Result again = execute(archive(upgrade));
  EXPECT_FALSE(again.recovered);
  EXPECT_TRUE(transactionFolders("new").empty());
  // Equal to the list from the first run, so the repeat added no second backup root and did not
  // remove the one holding the archived reservations.
  EXPECT_EQ(transactionFolders("old"), backups);
  EXPECT_EQ(fixedFiles(), withReservations(upgrade));
  EXPECT_EQ(broker()->display, entry->display);

  // An older seed than the one now installed is a rollback.
  EXPECT_EQ(admissionSite([&] { execute(archive(upgradeFiles(13))); }),
            refusedAt("setup/launcher/NativeHost/setupmaintenancepredicates.cpp", "Maintenance seed rollback or sequence reuse refused"));
  // A single event after three runs: the upgrade and the repeat recorded none, and the rollback
  // was refused in the admit phase. The checks below confirm that files, journal and service start
  // type were left as they were.
  EXPECT_EQ(failures(), (std::vector<Failure>{{"maintenance-admit", "error code: 13"}}));
  EXPECT_EQ(fixedFiles(), withReservations(upgrade));
  EXPECT_FALSE(journalPending());
  EXPECT_EQ(broker()->start, static_cast<DWORD>(SERVICE_AUTO_START));
}

// The resource need judged before quiescence: equal free space passes, a byte less refuses
// before anything is staged.
TEST_F(Transaction, FreeSpaceOfExactlyTheResourceNeedPasses) {
  installWithBroker();
  const auto upgrade = upgradeFiles();
  const auto& payload = archive(upgrade);
  // Must be computed after installWithBroker, because the need depends on the product found on
  // disk as well as on the payload.
  const auto need = resourceNeeds(scan<ProductionAuthority>(kProduct, false), payload).disk;
  quenfold::testing::setMachineSetting(machine(), "disk-free-bytes", std::to_string(need - 1));
  // One byte short gives 112, ERROR_DISK_FULL, instead of the default 13, and the site lies in the
  // resources unit rather than in the later staging check.
  EXPECT_EQ(admissionSite([&] { execute(payload); }),
            refusedAt("setup/launcher/NativeHost/setupmaintenanceresources.cpp",
                      "Space for complete copy and recovery journal before quiescence", 112));
  EXPECT_EQ(failures(), (std::vector<Failure>{{"maintenance-resources", "error code: 112"}}));
  EXPECT_TRUE(transactionFolders("new").empty());
  // Still set to start automatically: the refusal came before the broker was quiesced, so nothing
  // has to be restored.
  EXPECT_EQ(broker()->start, static_cast<DWORD>(SERVICE_AUTO_START));
  quenfold::testing::setMachineSetting(machine(), "disk-free-bytes", std::to_string(need));
  // Runs on the same machine right after the refusal, so it also shows that the refused run left
  // nothing behind that blocks the next one.
  EXPECT_NO_THROW(execute(payload));
  EXPECT_EQ(fixedFiles(), withReservations(upgrade));
  expectRegisteredHere();
}

}  // namespace
