// Worker runs of the uninstall controller, from a staged probe that runs the real supervision
// and worker service around a chosen engine: the hand-off, the confirmed end, the deleted
// service, and each fault on either side (a dead controller, the watchdog's deadline, no
// acknowledgement, no hand-off, a foreign handle, a substituted process id).
#include "launcher/NativeHost/uninstall/worker_supervision.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/service_database.h"
#include "launcher/NativeHost/uninstall/purge_worker_service.h"
#include "src/client/launcherhandle.h"
#include "support/identity.h"
#include "support/probe_process.h"
#include "uninstall_staging_fixture.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using quenfold::testing::siteOf;

constexpr const char* kSupervision = "setup/launcher/NativeHost/uninstall/worker_supervision.cpp";
constexpr const char* kWorker = "setup/launcher/NativeHost/uninstall/purge_worker_service.cpp";

class WorkerRun : public quenfold::testing::UninstallStagingTest {
 protected:
  void engine(const std::string& choice) { std::ofstream(host("probe-engine.txt")) << choice; }
  // Fast enough for the run's deadlines to pass in seconds, slow enough that a service starts
  // within the manager's 30 s and the controller acknowledges within the worker's 15 s even on a
  // loaded host.
  void fastClock(const char* rate = "10") { quenfold::testing::setMachineSetting(machine(), "clock-rate", rate); }

  // The one report file of the run, once it exists.
  std::optional<fs::path> reportFile() const {
    for (const auto& entry : fs::directory_iterator(host()))
      if (entry.path().filename().string().rfind("purge-result-", 0) == 0) return entry.path();
    return std::nullopt;
  }
  json report() const {
    const auto file = reportFile();
    return file ? json::parse(std::ifstream(*file), nullptr, false) : json();
  }
  // Waits (bounded) until the worker's report shows `phase`; its worker process, opened.
  QuenfoldLauncher::Handle workerAt(const std::string& phase) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const json current = report();
      if (current.is_object() && current.value("phase", "") == phase)
        return QuenfoldLauncher::Handle{
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, current["workerPid"].get<DWORD>())};
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the worker never reached " << phase;
    return {};
  }
  static std::vector<standin::scm::ServiceRecord> uninstallServices() {
    std::vector<standin::scm::ServiceRecord> found;
    standin::scm::withDatabase([&] {
      for (auto& record : standin::scm::allServices())
        if (record.name.rfind(PrivateProbe::kServicePrefix, 0) == 0) found.push_back(record);
    });
    return found;
  }
  static DWORD exitCodeOf(HANDLE process) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
  }
};

TEST_F(WorkerRun, APreflightWorkerRunsToAConfirmedEnd) {
  engine("pass");
  const auto result = probe({"controller", "0"});
  ASSERT_EQ(result.exitCode, 0u) << result.err;
  const json summary = json::parse(result.out);
  EXPECT_EQ(summary["passed"], true);
  EXPECT_EQ(summary["complete"], true);
  EXPECT_EQ(summary["phase"], "preflight-complete");
  EXPECT_EQ(summary["workerExit"], 0);
  EXPECT_EQ(summary["serviceRemoved"], true);
  EXPECT_EQ(summary["workerExitedConfirmed"], true);
  EXPECT_EQ(summary["privateReportWritten"], true);
  EXPECT_EQ(summary["allDataOperation"], false);
  EXPECT_EQ(summary["readOnly"], true);
  EXPECT_EQ(summary["checksPassedSoFar"], true);
  EXPECT_EQ(summary["checks"].size(), 2u);
  EXPECT_EQ(summary["planIndexLimit"], 4096);
  EXPECT_FALSE(summary.contains("controllerWorkerHandle"));
  EXPECT_FALSE(summary.contains("workerPid"));
  EXPECT_FALSE(summary.contains("watchdog"));

  // The worker offered its handle, the controller acknowledged it by the worker's id, and
  // both the worker and its service are gone.
  const json written = report();
  ASSERT_TRUE(written.is_object());
  EXPECT_TRUE(written["controllerWorkerHandle"].is_number_unsigned());
  const std::string nonce = reportFile()->filename().string().substr(13, 38);
  EXPECT_EQ(json::parse(std::ifstream(host("handoff-ack-" + nonce + ".json"))), (json{{"workerPid", written["workerPid"]}}));
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, written["workerPid"].get<DWORD>()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(uninstallServices().empty());
  const QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  const std::wstring name = std::wstring(PrivateProbe::kServicePrefix) + std::wstring(nonce.begin(), nonce.end());
  EXPECT_EQ(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(WorkerRun, APurgeWorkerReportsItsVerifiedRemoval) {
  engine("pass");
  stageFile("scope-index.bin", "sealed");
  const auto result = probe({"controller", "1"});
  ASSERT_EQ(result.exitCode, 0u) << result.err;
  const json summary = json::parse(result.out);
  EXPECT_EQ(summary["passed"], true);
  EXPECT_EQ(summary["complete"], true);
  EXPECT_EQ(summary["pendingReboot"], false);
  EXPECT_EQ(summary["phase"], "removal-complete");
  EXPECT_EQ(summary["mode"], "explicit-all-data-removal");
  EXPECT_EQ(summary["allDataOperation"], true);
  EXPECT_EQ(summary["productMutationAttempted"], true);
  EXPECT_EQ(summary["absenceVerified"], (json{{"fixedRoots", 7}, {"productServices", 3}, {"registration", true}}));
  EXPECT_TRUE(uninstallServices().empty());
}

// A worker that fails stops its service with 13 and keeps the phase it failed in; the run
// returns 1 with a summary that did not pass.
TEST_F(WorkerRun, FailedWorkersStopWithThirteen) {
  struct Case {
    const char* name;
    const char* choice;
    const char* mode;
    std::vector<std::string> files;
    std::string phase;
    std::optional<std::string> site;  // the worker's failure, by its check
  };
  const std::vector<Case> cases = {
      {"preflight check refused", "fail", "0", {}, "preflight-complete", std::nullopt},
      {"removal refused", "fail", "1", {"scope-index.bin"}, "probe-erasing", std::nullopt},
      {"no sealed preflight", "pass", "1", {}, "full-purge",
       siteOf(kWorker, "Complete sealed preflight is mandatory before removal", 13)},
      {"an existing journal", "pass", "1", {"scope-index.bin", "purge.bin"}, "full-purge",
       siteOf(kWorker, "No automatic retry of an existing removal journal", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    engine(c.choice);
    for (const auto& file : c.files) stageFile(file, "x");
    const auto result = probe({"controller", c.mode});
    ASSERT_EQ(result.exitCode, 1u) << result.err;
    const json summary = json::parse(result.out);
    EXPECT_EQ(summary["workerExit"], 13) << summary.dump();
    EXPECT_EQ(summary["passed"], false);
    EXPECT_EQ(summary["complete"], false);
    EXPECT_EQ(summary["phase"], c.phase);
    if (c.site) {
      EXPECT_EQ(summary["unit"].get<std::string>() + ":" + std::to_string(summary["line"].get<int>()) + " (" +
                    std::to_string(summary["error"].get<int>()) + ")",
                *c.site);
    } else if (std::string(c.mode) == "1") {
      EXPECT_EQ(summary["predicate"], "probe-refused");
    } else {
      EXPECT_EQ(summary["checks"][1]["status"], "STOP");
      EXPECT_EQ(summary["checksPassedSoFar"], false);
    }
    EXPECT_TRUE(uninstallServices().empty());
  }
}

// The controller dies while the worker removes: the watchdog records it, deletes the worker's
// own service and ends the worker with 1223 at once.
TEST_F(WorkerRun, AWorkerWhoseControllerDiesEndsWithTheCancelCode) {
  // The machine's own clock: nothing here waits for a deadline, and a fast one would shorten the
  // worker's window for the controller's acknowledgement below what a loaded host can meet.
  engine("hang");
  stageFile("scope-index.bin", "sealed");
  auto run = std::async(std::launch::async, [&] { return probe({"controller", "1"}); });
  const auto worker = workerAt("probe-erasing");
  ASSERT_TRUE(worker.valid());
  const auto services = uninstallServices();
  ASSERT_EQ(services.size(), 1u);
  const std::wstring& line = services[0].binaryPath;
  const DWORD controllerId = static_cast<DWORD>(std::stoul(line.substr(line.rfind(L' ') + 1)));
  const QuenfoldLauncher::Handle controller{OpenProcess(PROCESS_TERMINATE, FALSE, controllerId)};
  ASSERT_TRUE(controller.valid());
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(TerminateProcess(controller.get(), 1));
  ASSERT_EQ(WaitForSingleObject(worker.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
  EXPECT_EQ(exitCodeOf(worker.get()), 1223u);
  run.get();
  EXPECT_EQ(text("watchdog.public.json"), R"({"complete":false,"parentExited":true,"passed":false,"watchdogError":1223})");
  // Nobody waits for the deletion here: the service goes once the manager has seen its process
  // end and the last handle is closed, a moment after the worker's own end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!uninstallServices().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(uninstallServices().empty());
  EXPECT_EQ(report()["phase"], "probe-erasing") << "the worker ended where it was";
}

// At its own deadline the watchdog ends the worker with 1460; the controller sees the service
// stopped by the process's end (1067) and reports the watchdog's record.
//
// The worker's 320 s start after the controller's 330 s, by its own start-up (the checks of its
// controller), so the watchdog is ahead by 10 s less that start-up. A tenfold clock once made
// that one second of host time, which a loaded host can spend on the start-up alone, and then
// the controller's deadline came first. Here the clock runs slowly until the worker is inside
// its removal, then stands still just past the latest moment the watchdog's deadline can have,
// which lies before the controller's unless the start-up took 9 machine seconds; it moves on
// only once the worker has ended and the manager has recorded its stop.
TEST_F(WorkerRun, TheWatchdogDeadlineEndsAWorkerMidRemoval) {
  fastClock("1/8");
  engine("hang");
  stageFile("scope-index.bin", "sealed");
  // Should the test stop early, every deadline of the run passes at once, so that it ends.
  struct Release {
    fs::path machine;
    ~Release() {
      quenfold::testing::setMachineSetting(machine, "clock-rate", "1000000");
      std::error_code ignored;
      fs::remove(machine / "machine" / "settings" / "clock-frozen", ignored);
    }
  };
  auto run = std::async(std::launch::async, [&] { return probe({"controller", "1"}); });
  const Release release{machine()};
  const auto worker = workerAt("probe-erasing");
  ASSERT_TRUE(worker.valid());
  // The watchdog started before the worker reached that phase: its deadline is at most this.
  const std::uint64_t frozen = GetTickCount64() + PrivateProbe::kWatchdogLimitMs;
  quenfold::testing::setMachineSetting(machine(), "clock-frozen", std::to_string(frozen));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (WaitForSingleObject(worker.get(), 0) == WAIT_TIMEOUT && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(WaitForSingleObject(worker.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the watchdog never ended the worker";
  const auto stopped = [] {
    const auto services = uninstallServices();
    return services.size() == 1 && services[0].status.state == SERVICE_STOPPED;
  };
  while (!stopped() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(stopped()) << "the manager never recorded the worker's end";
  // One second on: the controller's pending poll ends and its status read finds the stop.
  quenfold::testing::setMachineSetting(machine(), "clock-frozen", std::to_string(frozen + 1000));
  const auto result = run.get();
  ASSERT_EQ(result.exitCode, 1u) << result.err;
  EXPECT_EQ(exitCodeOf(worker.get()), 1460u);
  const json summary = json::parse(result.out);
  ASSERT_TRUE(summary.contains("watchdog")) << summary.dump();
  EXPECT_EQ(summary["workerExit"], ERROR_PROCESS_ABORTED);
  EXPECT_EQ(summary["passed"], false);
  EXPECT_EQ(summary["watchdog"], (json{{"complete", false}, {"parentExited", false}, {"passed", false}, {"watchdogError", 1460}}));
  EXPECT_TRUE(uninstallServices().empty());
}

// A worker that never offers its handle: after the run's deadline the controller fails and
// terminates nothing it did not adopt.
TEST_F(WorkerRun, NoHandOffWithinTheDeadlineFailsTheControllerAndKillsNobody) {
  fastClock();
  engine("silent");
  const auto result = probe({"controller", "0"});
  EXPECT_EQ(siteOf(failureOf(result)), siteOf(kSupervision, "Timeout without owned worker handle; no foreign termination", 13));
  const DWORD id = static_cast<DWORD>(std::stoul(text("silent-worker.pid")));
  const QuenfoldLauncher::Handle worker{OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id)};
  ASSERT_TRUE(worker.valid());
  EXPECT_EQ(WaitForSingleObject(worker.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the worker still runs";
  const auto services = uninstallServices();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_TRUE(services[0].deletePending);
  TerminateProcess(worker.get(), 1);
}

TEST_F(WorkerRun, HostileWorkersAreRefusedAndTheirServiceDeleted) {
  // A rate at which a loaded machine still starts the service within its start timeout.
  fastClock();
  struct Case {
    const char* name;
    std::function<std::string()> choice;
    std::string site;
  };
  QuenfoldLauncher::Handle other;
  const std::vector<Case> cases = {
      {"the controller's own process offered", [] { return std::string("foreign-handle"); },
       siteOf(kSupervision, "Transferred exact noninherited worker identity", 13)},
      {"another program's live process named",
       [&] {
         other = quenfold::testing::sleepingProcess(600000);
         return "substitute " + std::to_string(GetProcessId(other.get()));
       },
       siteOf(kSupervision, "No PID substitution", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fastClock();
    engine(c.choice());
    const auto result = probe({"controller", "0"});
    EXPECT_EQ(siteOf(failureOf(result)), c.site);
    for (const auto& record : uninstallServices()) EXPECT_TRUE(record.deletePending);
    if (other.valid()) TerminateProcess(other.get(), 1);
    other.reset();
  }
}

// A controller that never acknowledges: the worker gives up after its bounded wait with 13,
// its report still at the hand-off.
TEST_F(WorkerRun, AWorkerWithoutAcknowledgementFails) {
  fastClock("5");
  engine("pass");
  // A controller of the same image that only waits, started as the elevated player.
  quenfold::testing::assumeIdentity("elevated-player");
  std::wstring line = L"\"" + staging() + L"\\Quenfold.Setup.exe\" idle";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      << GetLastError();
  const QuenfoldLauncher::Handle idle{info.hProcess};
  CloseHandle(info.hThread);

  const std::wstring nonce = L"{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}";
  const std::wstring command = L"\"" + staging() + L"\\Quenfold.Setup.exe\" --preflight-service " + nonce + L" " +
                               std::to_wstring(info.dwProcessId);
  const QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  const QuenfoldLauncher::ServiceHandle service{CreateServiceW(
      manager.get(), (std::wstring(PrivateProbe::kServicePrefix) + nonce).c_str(), PrivateProbe::kServiceDisplayName,
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr,
      nullptr, nullptr, L"LocalSystem", nullptr)};
  ASSERT_TRUE(service.valid()) << GetLastError();
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    ASSERT_TRUE(QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                     &needed));
  } while (status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(status.dwWin32ExitCode, 13u);
  const json written = report();
  EXPECT_EQ(written["phase"], "worker-handoff");
  EXPECT_EQ(written["unit"].get<std::string>() + ":" + std::to_string(written["line"].get<int>()) + " (" +
                std::to_string(written["error"].get<int>()) + ")",
            siteOf(kWorker, "Bounded worker handoff acknowledgement", 13));
  EXPECT_EQ(WaitForSingleObject(idle.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(idle.get(), 1);
  DeleteService(service.get());
}

}  // namespace
