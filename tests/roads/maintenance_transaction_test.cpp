// The maintenance transaction on the install road, from the player's start through the
// elevated staging copy and the maintenance worker service: a first install leaves the
// maintenance root and the uninstall entry; the same Setup again repairs in place; a Setup
// that embeds a newer launcher seed and a rebuilt broker upgrades the product; an older seed
// is refused as a rollback; a registration that is not this system's stops every run.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winreg.h>
#include <winsvc.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenancebroker.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setuppins.h"
#include "src/client/launcherhandle.h"
#include "support/eventlog.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/secured_objects.h"
#include "support/product_tree.h"
#include "support/release_manifest.h"
#include "support/setup_image.h"

namespace fs = std::filesystem;

namespace {
using quenfold::testing::Failure;
using Files = std::map<std::string, std::string>;

constexpr const wchar_t* kProduct = L"C:\\Program Files\\Quenfold";

class MaintenanceRoad : public quenfold::testing::MachineTest {
 protected:
  quenfold::testing::RunResult setup(const fs::path& image = QUENFOLD_SETUP_EXE) {
    fs::create_directories(machine() / "machine" / "answers");
    std::ofstream(machine() / "machine" / "answers" / "consent", std::ios::app) << "approve\n";
    quenfold::testing::RunOptions options;
    options.identity = "player";
    return quenfold::testing::runInMachine(machine(), {image.string()}, options);
  }
  fs::path programFiles() const { return machine() / "c" / "Program Files"; }
  fs::path maintenance() const { return programFiles() / "QuenfoldMaintenance"; }
  fs::path product() const { return programFiles() / "Quenfold"; }

  // The installed files below the product root's fixed folders, with their bytes.
  Files fixedFiles() const {
    Files out;
    for (const char* folder : {"broker", "bootstrap"})
      for (const auto& entry : fs::recursive_directory_iterator(product() / folder))
        if (entry.is_regular_file())
          out[fs::relative(entry.path(), product()).generic_string()] = quenfold::testing::readBytes(entry.path());
    return out;
  }
  // The installation files of the built payload.
  static Files payloadInstallation() {
    Files out;
    const fs::path root = fs::path(QUENFOLD_BUILD_DIR) / "payload" / "installation";
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file())
        out[fs::relative(entry.path(), root).generic_string()] = quenfold::testing::readBytes(entry.path());
    return out;
  }
  // Folders a transaction leaves beside the product root ("new" or "old").
  std::vector<std::string> transactionFolders(const std::string& kind) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(programFiles()))
      if (entry.path().filename().string().starts_with("QuenfoldMaintenance-" + kind + "-"))
        found.push_back(entry.path().filename().string());
    return found;
  }
  std::vector<Failure> failures() const { return quenfold::testing::failures(machine()); }
  // The most mutating calls a process counted under the setting "crash-count".
  std::uint64_t countedCalls() const {
    std::uint64_t calls = 0;
    for (const auto& entry : fs::directory_iterator(machine() / "machine" / "crash-counts")) {
      std::uint64_t count = 0;
      std::ifstream(entry.path()) >> count;
      calls = std::max(calls, count);
    }
    return calls;
  }

  struct BrokerState {
    DWORD start = 0;
    std::wstring display;
    DWORD state = 0;
    DWORD pid = 0;
  };
  BrokerState broker() const {
    BrokerState out;
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    QuenfoldLauncher::ServiceHandle service{
        OpenServiceW(manager.get(), L"QuenfoldBroker", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS)};
    EXPECT_TRUE(service.valid()) << GetLastError();
    std::vector<unsigned char> buffer(8192);
    DWORD needed = 0;
    if (QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed)) {
      const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      out.start = config->dwStartType;
      out.display = config->lpDisplayName;
    }
    const auto status = QuenfoldSetupMaintenance::Detail::status(service.get());
    out.state = status.dwCurrentState;
    out.pid = status.dwProcessId;
    return out;
  }
  // The tag maintenance computes for the product root as it is now.
  static std::wstring productTag() {
    using namespace QuenfoldSetupMaintenance;
    return serviceTag(scan<ProductionAuthority>(kProduct, false).objects);
  }

  static bool registered() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }
  static std::uint64_t inode(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  // A Setup whose payload embeds a rebuilt broker and the launcher seed of this sequence.
  fs::path upgradeSetup(const std::string& name, std::int64_t sequence) {
    Files installation = {{"broker/QuenfoldBroker.exe", quenfold::testing::rebuiltBrokerImage(machine() / "rebuilt")}};
    installation.merge(quenfold::testing::seedFiles(quenfold::testing::launcherBundle(sequence)));
    upgrades_[name] = installation;
    return quenfold::testing::setupImageWithInstallation(machine() / "images" / name, installation);
  }

  // The uninstall entry's maintenance path, read as the player reads it; empty without one.
  std::string registeredAnchor() const {
    quenfold::testing::assumeIdentity("player");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return {};
    wchar_t text[1024] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    const bool read = RegQueryValueExW(key, L"QuenfoldMaintenancePath", nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                                       &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return read ? std::string(text, text + wcslen(text)) : std::string();
  }
  // The anchor path of a Setup image: its copy under versions, named by its SHA-256.
  static std::string anchorOf(const fs::path& image) {
    return "C:\\Program Files\\QuenfoldMaintenance\\versions\\" +
           quenfold::testing::sha256Hex(quenfold::testing::readBytes(image)) + "\\Quenfold.Setup.exe";
  }

  // The product is the upgrade, finished: no backup left (no reservations to keep), the broker
  // running and automatic under the new root's tag, the registration valid and naming the
  // anchor of the Setup that upgraded, nothing left of a killed run. Returns the broker's state.
  BrokerState expectUpgraded(const BrokerState& installed, const Files& upgrade, const fs::path& image) {
    EXPECT_EQ(registeredAnchor(), anchorOf(image));
    EXPECT_TRUE(transactionFolders("new").empty());
    EXPECT_EQ(fixedFiles(), upgrade);
    EXPECT_TRUE(transactionFolders("old").empty());
    EXPECT_FALSE(fs::exists(maintenance() / "transaction.bin"));
    quenfold::testing::assumeIdentity("system", 0);
    const BrokerState after = broker();
    EXPECT_EQ(after.start, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(after.state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(after.display, installed.display);
    EXPECT_EQ(after.display, productTag());
    EXPECT_NO_THROW(QuenfoldSetupMaintenance::verifyRegistration(QuenfoldSetupPins::publisherPins()));
    return after;
  }

  std::map<std::string, Files> upgrades_;
};

TEST_F(MaintenanceRoad, AFirstInstallLeavesTheMaintenanceRootAndTheSameSetupAgainRepairsInPlace) {
  const auto first = setup();
  ASSERT_EQ(first.exitCode, 0u) << first.err;
  EXPECT_TRUE(failures().empty());

  // The maintenance root: the lock, the anchor of this Setup, no journal.
  const fs::path lock = maintenance() / "operation.lock";
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_EQ(quenfold::testing::sddlOf(L"C:\\Program Files\\QuenfoldMaintenance\\operation.lock", false),
            L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FR;;;BA)(A;;FR;;;BU)");
  std::vector<std::string> anchors;
  for (const auto& entry : fs::directory_iterator(maintenance() / "versions"))
    anchors.push_back(entry.path().filename().string());
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_TRUE(std::regex_match(anchors[0], std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(quenfold::testing::readBytes(maintenance() / "versions" / anchors[0] / "Quenfold.Setup.exe"),
            quenfold::testing::readBytes(QUENFOLD_SETUP_EXE));
  EXPECT_FALSE(fs::exists(maintenance() / "transaction.bin"));
  EXPECT_EQ(registeredAnchor(), anchorOf(QUENFOLD_SETUP_EXE));
  quenfold::testing::assumeIdentity("system", 0);
  EXPECT_NO_THROW(QuenfoldSetupMaintenance::verifyRegistration(QuenfoldSetupPins::publisherPins()));
  EXPECT_EQ(fixedFiles(), payloadInstallation());
  const BrokerState installed = broker();
  EXPECT_EQ(installed.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(installed.state, static_cast<DWORD>(SERVICE_RUNNING));

  // The launcher has run since: its installation roots are committed and quiet, the launcher
  // at the seed's release.
  quenfold::testing::Bundle seed;
  const fs::path launcher = fs::path(QUENFOLD_BUILD_DIR) / "payload" / "installation" / "bootstrap" / "launcher";
  seed.manifest.text = quenfold::testing::readBytes(launcher / "release-manifest.json");
  const std::string signature = quenfold::testing::readBytes(launcher / "release-manifest.sig");
  seed.manifest.signature.assign(signature.begin(), signature.end());
  for (const auto& entry : fs::directory_iterator(launcher / "payload"))
    seed.files[entry.path().filename().string()] = quenfold::testing::readBytes(entry.path());
  quenfold::testing::ProductTree::existing(machine())
      .committed("launcher", seed)
      .committed("game", quenfold::testing::gameBundle(2));
  // After the repair the seed's own update helper migrates the installed launcher.
  quenfold::testing::setMachineSetting(machine(), "update-helper", R"({"mode":"migrate"})");
  const auto root = inode(product());

  const auto second = setup();
  ASSERT_EQ(second.exitCode, 0u) << second.err;
  EXPECT_EQ(failures(), std::vector<Failure>{});
  EXPECT_EQ(inode(product()), root);  // repaired in place: nothing staged, nothing swapped
  EXPECT_TRUE(transactionFolders("new").empty());
  EXPECT_TRUE(transactionFolders("old").empty());
  EXPECT_FALSE(fs::exists(maintenance() / "transaction.bin"));
  EXPECT_EQ(fixedFiles(), payloadInstallation());
  const BrokerState repaired = broker();
  EXPECT_EQ(repaired.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(repaired.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(repaired.pid, installed.pid);  // stopped for the repair and started again
  EXPECT_EQ(repaired.display, installed.display);
  std::ifstream runs(machine() / "machine" / "update-helper-runs.jsonl");
  std::size_t helperRuns = 0;
  for (std::string line; std::getline(runs, line);) ++helperRuns;
  EXPECT_EQ(helperRuns, 1u);
}

TEST_F(MaintenanceRoad, ANewerSeedAndARebuiltBrokerUpgradeAndAnOlderSeedIsARollback) {
  ASSERT_EQ(setup().exitCode, 0u);
  const BrokerState installed = broker();
  const auto newer = upgradeSetup("newer", 14);
  const auto older = upgradeSetup("older", 13);

  const auto upgraded = setup(newer);
  ASSERT_EQ(upgraded.exitCode, 0u) << upgraded.err;
  EXPECT_TRUE(failures().empty());
  const BrokerState after = expectUpgraded(installed, upgrades_["newer"], newer);
  EXPECT_TRUE(transactionFolders("new").empty());

  setup(older);
  const auto found = failures();
  EXPECT_NE(std::find(found.begin(), found.end(), Failure{"maintenance-admit", "error code: 13"}), found.end());
  EXPECT_EQ(fixedFiles(), upgrades_["newer"]);
  EXPECT_FALSE(fs::exists(maintenance() / "transaction.bin"));
  EXPECT_EQ(broker().start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(broker().display, after.display);
}

// An uninstall entry of the product's name that this system did not write, here with one value
// too many, stops the first install before the maintenance root exists.
TEST_F(MaintenanceRoad, AForeignRegistrationStopsTheRunBeforeAnythingIsWritten) {
  quenfold::testing::assumeIdentity("system", 0);
  {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)(A;CI;KR;;;BU)", SDDL_REVISION_1, &descriptor, nullptr));
    QuenfoldLauncher::LocalMemory owned{descriptor};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, &attributes, &key, nullptr),
              ERROR_SUCCESS);
    for (const wchar_t* name : {L"DisplayName", L"Publisher", L"InstallLocation", L"QuenfoldMaintenancePath",
                                L"DisplayVersion", L"UninstallString", L"DisplayIcon", L"Comments"}) {
      const std::wstring value = L"Quenfold";
      ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }
  setup();
  const auto found = failures();
  for (const char* stage : {"maintenance-registration", "maintenance-worker-engine", "maintenance-parent-result"})
    EXPECT_NE(std::find(found.begin(), found.end(), Failure{stage, "error code: 13"}), found.end()) << stage;
  EXPECT_FALSE(fs::exists(maintenance()));
  EXPECT_FALSE(fs::exists(product()));
}

// A first install killed in the elevated staging copy or in the maintenance worker, each at its
// own mutating calls (counted on a machine of its own): the next run of the same Setup finishes
// the install, registered for its own anchor, with nothing of the killed run left. CI cuts each
// process once, in the middle; the full sweep (scripts/crash-sweep) at six even points.
TEST_F(MaintenanceRoad, AFirstInstallKilledInTheStagingCopyOrTheWorkerIsFinishedByTheNextSetup) {
  const char* full = std::getenv("QUENFOLD_FULL_CRASH_SWEEP");
  const std::uint64_t samples = full != nullptr && std::string(full) == "1" ? 6 : 1;
  const std::vector<std::pair<const char*, std::string>> processes = {
      {"the elevated staging copy", "command:--stage-runtime install"},
      {"the maintenance worker", "command:--machine-maintenance-worker"}};
  const auto started = std::chrono::steady_clock::now();
  std::size_t cuts = 0;
  for (const auto& [what, selector] : processes) {
    TearDown();
    SetUp();
    quenfold::testing::setMachineSetting(machine(), "crash-count", selector);
    ASSERT_EQ(setup().exitCode, 0u);
    const std::uint64_t calls = countedCalls();
    ASSERT_GT(calls, 10u) << what;
    for (std::uint64_t i = 1; i <= samples; ++i) {
      const std::uint64_t at = calls * i / (samples + 1);
      SCOPED_TRACE(std::string(what) + " killed at its mutating call " + std::to_string(at) + " of " +
                   std::to_string(calls));
      TearDown();
      SetUp();
      quenfold::testing::setMachineSetting(machine(), "crash-at", selector + " " + std::to_string(at));
      setup();
      fs::remove(machine() / "machine" / "settings" / "crash-at");
      const auto again = setup();
      ASSERT_EQ(again.exitCode, 0u) << again.err;
      EXPECT_EQ(fixedFiles(), payloadInstallation());
      EXPECT_FALSE(fs::exists(maintenance() / "transaction.bin"));
      EXPECT_TRUE(transactionFolders("new").empty());
      EXPECT_EQ(registeredAnchor(), anchorOf(QUENFOLD_SETUP_EXE));
      quenfold::testing::assumeIdentity("system", 0);
      EXPECT_NO_THROW(QuenfoldSetupMaintenance::verifyRegistration(QuenfoldSetupPins::publisherPins()));
      const BrokerState installed = broker();
      EXPECT_EQ(installed.start, static_cast<DWORD>(SERVICE_AUTO_START));
      EXPECT_EQ(installed.state, static_cast<DWORD>(SERVICE_RUNNING));
      ++cuts;
      if (HasFailure()) return;
    }
  }
  std::cout << "first-install crash sweep: " << cuts << " cuts, all finished by the next Setup, in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s\n";
}

// The worker service itself dies in the middle of an upgrade: its pipe breaks, the Setup
// fails, and the same Setup run again finishes the transaction. The worker's mutating calls
// are counted on one machine; on a second one it dies nine tenths of the way through.
TEST_F(MaintenanceRoad, AnUpgradeWhoseWorkerDiesIsFinishedByTheSameSetup) {
  const std::string worker = "command:--machine-maintenance-worker";
  ASSERT_EQ(setup().exitCode, 0u);
  fs::path newer = upgradeSetup("newer", 14);
  quenfold::testing::setMachineSetting(machine(), "crash-count", worker);
  ASSERT_EQ(setup(newer).exitCode, 0u);
  const std::uint64_t calls = countedCalls();
  ASSERT_GT(calls, 100u);

  TearDown();
  SetUp();
  ASSERT_EQ(setup().exitCode, 0u);
  newer = quenfold::testing::setupImageWithInstallation(machine() / "images" / "newer", upgrades_["newer"]);
  const BrokerState installed = broker();
  const Files before = fixedFiles();
  quenfold::testing::setMachineSetting(machine(), "crash-at", worker + " " + std::to_string(calls * 9 / 10));
  setup(newer);
  const auto found = failures();
  // The parent waits on the pipe and on the worker's process at once: the broken pipe (109) or
  // the ended peer (1223) wakes it, whichever the machine signals first.
  const auto brokenPipe = std::find(found.begin(), found.end(), Failure{"maintenance-parent-result", "error code: 109"});
  const auto peerEnded = std::find(found.begin(), found.end(), Failure{"maintenance-parent-result", "error code: 1223"});
  EXPECT_TRUE(brokenPipe != found.end() || peerEnded != found.end()) << ::testing::PrintToString(found);
  // Whatever the worker did last, the product is the old or the new one, or between the two
  // renames with the broker disabled; without a journal nothing was committed.
  if (!fs::exists(maintenance() / "transaction.bin")) {
    EXPECT_EQ(fixedFiles(), before);
  } else if (!fs::exists(product())) {
    EXPECT_NE(broker().start, static_cast<DWORD>(SERVICE_AUTO_START));
  } else {
    EXPECT_TRUE(fixedFiles() == before || fixedFiles() == upgrades_["newer"]);
  }

  fs::remove(machine() / "machine" / "settings" / "crash-at");
  const auto again = setup(newer);
  ASSERT_EQ(again.exitCode, 0u) << again.err;
  // A staging root of a run that died before its journal is removed, not reused.
  expectUpgraded(installed, upgrades_["newer"], newer);
}

// A repair whose worker dies while it stages leaves the staging root and no journal. A later
// run refused before it first writes, here at the scan by a file the product never holds,
// leaves that root where it is: a refused run changes nothing. The next run that gets past its
// checks removes it.
TEST_F(MaintenanceRoad, ARefusedRunLeavesAKilledRunsStagingRootToTheNextGoodRun) {
  const std::string worker = "command:--machine-maintenance-worker";
  ASSERT_EQ(setup().exitCode, 0u);
  quenfold::testing::setMachineSetting(machine(), "crash-count", worker);
  ASSERT_EQ(setup().exitCode, 0u);
  const std::uint64_t calls = countedCalls();
  ASSERT_GT(calls, 40u);

  TearDown();
  SetUp();
  ASSERT_EQ(setup().exitCode, 0u);
  // Past the staging root's creation, well before the journal: inside the copy.
  quenfold::testing::setMachineSetting(machine(), "crash-at", worker + " " + std::to_string(calls * 24 / 82));
  setup();
  fs::remove(machine() / "machine" / "settings" / "crash-at");
  const auto staged = transactionFolders("new");
  ASSERT_EQ(staged.size(), 1u);
  ASSERT_FALSE(fs::exists(maintenance() / "transaction.bin"));
  const auto stagedTree = [&] {
    Files out;
    for (const auto& entry : fs::recursive_directory_iterator(programFiles() / staged[0]))
      out[fs::relative(entry.path(), programFiles()).generic_string()] =
          entry.is_regular_file() ? quenfold::testing::readBytes(entry.path()) : "<folder>";
    return out;
  };
  const Files before = stagedTree();

  std::ofstream(product() / "broker" / "stray.txt") << "not the product's";
  setup();
  const auto found = failures();
  EXPECT_NE(std::find(found.begin(), found.end(), Failure{"maintenance-scan", "error code: 13"}), found.end())
      << ::testing::PrintToString(found);
  EXPECT_EQ(transactionFolders("new"), staged);
  EXPECT_EQ(stagedTree(), before);

  fs::remove(product() / "broker" / "stray.txt");
  const auto again = setup();
  ASSERT_EQ(again.exitCode, 0u) << again.err;
  EXPECT_TRUE(transactionFolders("new").empty());
  EXPECT_FALSE(fs::exists(maintenance() / "transaction.bin"));
  EXPECT_EQ(fixedFiles(), payloadInstallation());
  EXPECT_EQ(registeredAnchor(), anchorOf(QUENFOLD_SETUP_EXE));
}

}  // namespace
