// The maintenance worker's own command line, run by hand as LocalSystem: a malformed line is
// refused by the worker parser, and a well-formed one that the service control manager did
// not start never gets past the dispatcher. Then the worker service on the install road
// against hostile surroundings; where the moment of a change matters, the test holds the
// service database's lock while it watches the worker's record, so that neither the parent
// nor the worker can move on while it acts. Every wait is bounded, that for the lock included,
// so that a run that stalls fails saying what it waited for.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/holds.h"
#include "internal/paths.h"
#include "internal/service_database.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherhandle.h"
#include "support/eventlog.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace fs = std::filesystem;

namespace {
using quenfold::testing::runInMachine;

const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using quenfold::testing::Failure;

class MaintenanceWorkerLine : public quenfold::testing::MachineTest {
 protected:
  quenfold::testing::RunResult runAsSystem(const std::vector<std::string>& words) {
    std::vector<std::string> args = {QUENFOLD_SETUP_EXE, "--machine-maintenance-worker"};
    args.insert(args.end(), words.begin(), words.end());
    quenfold::testing::RunOptions options;
    options.identity = "system";
    return runInMachine(machine(), args, options);
  }
  std::vector<Failure> failures() { return quenfold::testing::failures(machine()); }
};

TEST_F(MaintenanceWorkerLine, MalformedLinesAreRefusedByTheWorkerParser) {
  std::string upper = kNonce;
  upper[10] = 'A';
  const std::string parent = std::to_string(GetCurrentProcessId());
  struct Case {
    std::vector<std::string> words;
    const char* code;
  };
  const std::vector<Case> cases = {
      {{"0123", kNonce, "1"}, "error code: 13"},
      {{parent, upper, "1"}, "error code: 13"},
      {{parent, kNonce, "2"}, "no OS error code"},
  };
  // The command line is still being parsed, so the report is not yet the silent one.
  for (const auto& c : cases) {
    const auto result = runAsSystem(c.words);
    EXPECT_EQ(result.exitCode, 1u) << c.words[0] << " " << c.words[2];
    EXPECT_EQ(result.err, std::string("Quenfold could not complete this operation.\n\nComponent: Quenfold.Setup\n"
                                      "Stage: integrated-uninstall\n") +
                              c.code);
  }
  EXPECT_FALSE(fs::exists(machine() / "c" / "Program Files" / "QuenfoldMaintenanceWorkers"));
}

TEST_F(MaintenanceWorkerLine, AValidLineStartedByHandStopsAtTheDispatcher) {
  const auto result = runAsSystem({std::to_string(GetCurrentProcessId()), kNonce, "1"});
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(failures(), (std::vector<Failure>{{"machine-maintenance", "error code: 1063"}}));
  // Nothing ran: no worker copy, no service.
  EXPECT_FALSE(fs::exists(machine() / "c" / "Program Files" / "QuenfoldMaintenanceWorkers"));
}

constexpr std::wstring_view kWorkerPrefix = L"QuenfoldMaintenance-";
// Machine milliseconds one look waits for the service database's lock.
constexpr std::uint64_t kLockBound = 10000;

class MaintenanceWorkerHostile : public MaintenanceWorkerLine {
 protected:
  // The first install from the player's start, running while the test interferes.
  std::future<quenfold::testing::RunResult> startInstall() {
    fs::create_directories(machine() / "machine" / "answers");
    std::ofstream(machine() / "machine" / "answers" / "consent", std::ios::app) << "approve\n";
    return std::async(std::launch::async, [this] {
      quenfold::testing::RunOptions options;
      options.identity = "player";
      return runInMachine(machine(), {QUENFOLD_SETUP_EXE}, options);
    });
  }
  // Offers the worker's service record to `act` under the database lock until it answers true;
  // `awaited` says what for.
  void onWorkerRecord(const char* awaited, const std::function<bool(standin::scm::ServiceRecord&)>& act) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool locked = false;
    while (std::chrono::steady_clock::now() < until) {
      bool done = false;
      locked = standin::scm::withDatabaseWithin(kLockBound, [&] {
        for (auto& record : standin::scm::allServices())
          if (record.name.starts_with(kWorkerPrefix)) done = act(record);
      });
      if (done) return;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the worker's service never reached " << awaited
                  << (locked ? "" : " (the service database's lock was not free at the last look)");
  }
  // The parent's process id, from the worker's command line.
  static DWORD parentOf(const standin::scm::ServiceRecord& record) {
    const auto at = record.binaryPath.find(L"--machine-maintenance-worker ");
    return static_cast<DWORD>(std::stoul(record.binaryPath.substr(at + 29)));
  }
  // The silent failures once there are at least `count`, sorted (the two ends write theirs
  // at their own pace).
  std::vector<Failure> awaitFailures(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto found = failures();
    while (found.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      found = failures();
    }
    std::sort(found.begin(), found.end(), [](const Failure& a, const Failure& b) { return a.stage < b.stage; });
    return found;
  }
  // Once the worker's process has gone, no worker service is left either.
  bool workerServiceLeft() {
    bool left = false;
    bool locked = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      left = true;
      locked = standin::scm::withDatabaseWithin(kLockBound, [&] {
        left = false;
        for (const auto& record : standin::scm::allServices()) left = left || record.name.starts_with(kWorkerPrefix);
      });
      if (left) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (left && std::chrono::steady_clock::now() < until);
    if (!locked) ADD_FAILURE() << "the service database's lock was never free to look for the worker's service";
    return left;
  }
  // The road's end. A road that has not ended within the bound is failed and its machine
  // stopped, so that the test ends as well.
  void awaitRoad(std::future<quenfold::testing::RunResult>& road) {
    if (road.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the install road did not end";
      std::system((std::string(STANDIN_MACHINE_TOOL) + " stop '" + machine().string() + "'").c_str());
    }
    road.get();
  }
  bool installed() { return fs::exists(machine() / "c" / "Program Files" / "Quenfold"); }
};

// A client that takes the pipe's one instance before the worker is started is not the
// service's process: the parent refuses it when the SCM names another process, and the
// worker finds the pipe busy.
TEST_F(MaintenanceWorkerHostile, AClientAheadOfTheWorkerIsRefused) {
  auto road = startInstall();
  QuenfoldLauncher::Handle squatter;
  DWORD squatterError = 0;
  onWorkerRecord("a start before the worker's service main", [&](standin::scm::ServiceRecord& record) {
    // Not yet running: the worker reports RUNNING before it opens the pipe, and cannot while
    // the test holds the database.
    const bool created = record.status.state == SERVICE_STOPPED && record.status.win32ExitCode == ERROR_SERVICE_NEVER_STARTED;
    if (!created && record.status.state != SERVICE_START_PENDING) return false;
    const std::wstring pipe = L"\\\\.\\pipe\\quenfold-maintenance-" + record.name.substr(kWorkerPrefix.size());
    squatter.reset(CreateFileW(pipe.c_str(), 0x00100183, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    squatterError = GetLastError();
    return true;
  });
  awaitRoad(road);
  ASSERT_TRUE(squatter.valid()) << squatterError;
  EXPECT_EQ(awaitFailures(3), (std::vector<Failure>{{"machine-maintenance", "error code: 13"},
                                                    {"maintenance-parent-scm-running", "error code: 13"},
                                                    {"maintenance-worker-pipe-connect", "error code: 231"}}));
  // No frame ever reached it.
  DWORD available = 1;
  EXPECT_FALSE(PeekNamedPipe(squatter.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 1u);
  EXPECT_FALSE(workerServiceLeft());
  EXPECT_FALSE(installed());
}

// The parent ends after it started the service and before the worker looked at it: the worker
// refuses a parent that has exited and retires its own service entry; with the parent gone,
// nobody waits for a result.
TEST_F(MaintenanceWorkerHostile, AParentThatEndsMidRunIsRefused) {
  auto road = startInstall();
  onWorkerRecord("a start taken over by the monitor", [&](standin::scm::ServiceRecord& record) {
    // The service control manager has taken the start over (its monitor runs the start, not
    // the parent any more), and the worker's service main has not begun.
    if (record.status.state != SERVICE_START_PENDING || record.status.dispatcher ||
        static_cast<DWORD>(record.status.monitor.pid) == parentOf(record))
      return false;
    QuenfoldLauncher::Handle parent{OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, parentOf(record))};
    EXPECT_TRUE(parent.valid()) << GetLastError();
    EXPECT_TRUE(TerminateProcess(parent.get(), 1));
    EXPECT_EQ(WaitForSingleObject(parent.get(), 60000), WAIT_OBJECT_0);
    return true;
  });
  awaitRoad(road);
  const auto found = awaitFailures(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].stage, "maintenance-worker-parent-identity");
  // 1223 while a handle keeps the ended parent's process object, 87 once it is gone.
  EXPECT_TRUE(found[0].code == "error code: 1223" || found[0].code == "error code: 87") << found[0].code;
  EXPECT_FALSE(workerServiceLeft());
  EXPECT_FALSE(installed());
}

// The service control manager starts another image than the sealed copy: here the same
// signed Setup from its own folder. That process is no sealed worker and refuses itself; the
// parent, which only talks to a client that the service's sealed copy opens, never sees one.
TEST_F(MaintenanceWorkerHostile, AServiceProcessOfAnotherImageIsNoWorker) {
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "5");
  // The start waits at a gate until the test has changed the command line the monitor reads.
  const fs::path gate = machine() / "gate";
  const fs::path monitor = machine() / "gated-monitor";
  std::string real;
  std::ifstream(machine() / "machine" / "settings" / "service-monitor") >> real;
  std::ofstream(monitor) << "#!/bin/sh\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.01; done\nexec '" << real
                         << "' \"$@\"\n";
  fs::permissions(monitor, fs::perms::owner_all);
  quenfold::testing::setMachineSetting(machine(), "service-monitor", monitor.string());

  auto road = startInstall();
  onWorkerRecord("a start waiting at the monitor's gate", [&](standin::scm::ServiceRecord& record) {
    if (record.status.state != SERVICE_START_PENDING) return false;
    const std::wstring arguments = record.binaryPath.substr(record.binaryPath.find(L"\" --") + 1);
    record.binaryPath = L"\"" + standin::windowsPathOf(QUENFOLD_SETUP_EXE).text() + L"\"" + arguments;
    standin::scm::writeService(record);
    std::ofstream(gate) << "open";
    return true;
  });
  awaitRoad(road);
  EXPECT_EQ(awaitFailures(3), (std::vector<Failure>{{"machine-maintenance", "error code: 1460"},
                                                    {"maintenance-parent-pipe-connect", "error code: 1460"},
                                                    {"maintenance-worker-image-path", "error code: 13"}}));
  EXPECT_FALSE(workerServiceLeft());
  EXPECT_FALSE(installed());
}

// The service manager runs another sealed copy of the same signed Setup in a folder of its own:
// that worker proves itself against the entry as it then reads, after which the test puts the
// entry back as the parent made it. The parent finds the client of its pipe to be the running
// service, but not running its own retained copy, and stops before the handshake.
TEST_F(MaintenanceWorkerHostile, AWorkerRunningAnotherCopyIsRefusedByTheParent) {
  const fs::path gate = machine() / "gate";
  const fs::path monitor = machine() / "gated-monitor";
  std::string real;
  std::ifstream(machine() / "machine" / "settings" / "service-monitor") >> real;
  const fs::path waiting = machine() / "monitor-waiting";
  std::ofstream(monitor) << "#!/bin/sh\n: > '" << waiting.string() << "'\nwhile [ ! -e '" << gate.string()
                         << "' ]; do sleep 0.01; done\nexec '" << real << "' \"$@\"\n";
  fs::permissions(monitor, fs::perms::owner_all);
  quenfold::testing::setMachineSetting(machine(), "service-monitor", monitor.string());
  // The parent (the staging copy) is held once its pipe has a client, before it looks at the
  // client or reads the entry again: until the entry is back it must not read the one the
  // worker reads. Before that point it only waits for the start and the connection.
  constexpr const char* kHeldCall = "GetNamedPipeClientProcessId";
  quenfold::testing::setMachineSetting(machine(), "hold-at-call", std::string("command:--stage-runtime ") + kHeldCall);

  auto road = startInstall();
  std::wstring retained;
  DWORD parent = 0;
  onWorkerRecord("a start waiting at the monitor's gate", [&](standin::scm::ServiceRecord& record) {
    // The parent has handed the start to the monitor, which waits at the gate.
    if (record.status.state != SERVICE_START_PENDING || !fs::exists(waiting)) return false;
    const auto quote = record.binaryPath.find(L'"', 1);
    retained = record.binaryPath;
    const std::wstring copy = record.binaryPath.substr(1, quote - 1);
    const std::wstring folder = copy.substr(0, copy.rfind(L'\\'));
    const std::wstring other = folder.substr(0, folder.rfind(L'\\') + 1) + L"{6F1D2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B}";
    // Made as the parent makes its copy: the same bytes, sealed file in a sealed folder.
    quenfold::testing::assumeIdentity("system", 0);
    QuenfoldSetupStorage::RestorePrivilege privilege;
    QuenfoldSetupStorage::createStagingDirectory(other, true);
    {
      const QuenfoldLauncher::Handle source{
          CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
      const QuenfoldLauncher::Handle target = QuenfoldSetupStorage::createStagingFile(other + L"\\Quenfold.Setup.exe");
      QuenfoldSetupMaintenance::Detail::copy(source.get(), target.get());
    }
    QuenfoldSetupStorage::sealObject(other + L"\\Quenfold.Setup.exe", false);
    QuenfoldSetupStorage::sealObject(other, true);
    record.binaryPath = L"\"" + other + L"\\Quenfold.Setup.exe" + record.binaryPath.substr(quote);
    standin::scm::writeService(record);
    parent = parentOf(record);
    std::ofstream(gate) << "open";
    return true;
  });
  // The worker has proved its entry against the one it runs from, reported itself running and
  // connected to the pipe, which is what brings the parent to its hold.
  const auto held = standin::awaitHeld(kHeldCall, 60000);
  EXPECT_EQ(held, std::optional<DWORD>(parent)) << "the parent was not held with its pipe's client";
  if (held) {
    const bool restored = standin::scm::withDatabaseWithin(60000, [&] {
      for (auto& record : standin::scm::allServices()) {
        if (!record.name.starts_with(kWorkerPrefix)) continue;
        EXPECT_EQ(record.status.state, static_cast<DWORD>(SERVICE_RUNNING)) << record.status.win32ExitCode;
        record.binaryPath = retained;
        standin::scm::writeService(record);
      }
    });
    EXPECT_TRUE(restored) << "the service database's lock was not free to put the entry back";
  }
  // Let go whatever happened, so that the road ends.
  standin::releaseHold(kHeldCall);
  awaitRoad(road);
  const auto found = awaitFailures(3);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (Failure{"machine-maintenance", "error code: 13"}));
  EXPECT_EQ(found[1], (Failure{"maintenance-parent-worker-image", "error code: 13"}));
  // The worker waits for an acknowledgement that never comes: the parent's pipe is gone.
  EXPECT_EQ(found[2].stage, "maintenance-worker-handshake");
  EXPECT_FALSE(workerServiceLeft());
  EXPECT_FALSE(installed());
}

}  // namespace
