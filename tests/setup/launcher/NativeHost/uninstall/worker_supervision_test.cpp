// Worker runs of the uninstall controller, from a staged probe that runs the real supervision
// and worker service around a chosen engine: the hand-off, the confirmed end, the deleted
// service, and each fault on either side (a dead controller, the watchdog's deadline, no
// acknowledgement, no hand-off, a foreign handle, a substituted process id); the wait for the
// deleted service on both answers for a service marked for deletion.
#include "launcher/NativeHost/uninstall/worker_supervision.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winsvc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/paths.h"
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
  // Waits until the worker's report shows `phase`, or until the controller's run has ended
  // without it; the worker process, opened.
  QuenfoldLauncher::Handle workerAt(const std::string& phase, const std::future<quenfold::testing::RunResult>& run) {
    for (;;) {
      const bool ended = run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      const json current = report();
      if (current.is_object() && current.value("phase", "") == phase)
        return QuenfoldLauncher::Handle{
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, current["workerPid"].get<DWORD>())};
      if (ended) break;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the worker never reached " << phase << "; its report: " << report().dump();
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
  // "file:line (code)" of the failure a worker kept in its report.
  static std::string siteIn(const json& written) {
    if (!written.is_object() || !written.contains("unit")) return "no failure in " + written.dump();
    return written["unit"].get<std::string>() + ":" + std::to_string(written["line"].get<int>()) + " (" +
           std::to_string(written["error"].get<int>()) + ")";
  }
  // The worker's service for the controller `controllerId`, made and started by hand with these
  // service arguments; its exit code once it has stopped.
  static DWORD runWorkerService(DWORD controllerId, std::vector<std::wstring> arguments = {}) {
    const std::wstring command = L"\"" + staging() + L"\\Quenfold.Setup.exe\" --preflight-service " + kNonce + L" " +
                                 std::to_wstring(controllerId);
    const QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    const QuenfoldLauncher::ServiceHandle service{CreateServiceW(
        manager.get(), (std::wstring(PrivateProbe::kServicePrefix) + kNonce).c_str(), PrivateProbe::kServiceDisplayName,
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
        nullptr, nullptr, nullptr, L"LocalSystem", nullptr)};
    EXPECT_TRUE(service.valid()) << GetLastError();
    std::vector<LPCWSTR> words;
    for (const auto& argument : arguments) words.push_back(argument.c_str());
    EXPECT_TRUE(StartServiceW(service.get(), static_cast<DWORD>(words.size()), words.empty() ? nullptr : words.data()))
        << GetLastError();
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      EXPECT_TRUE(QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                       sizeof status, &needed));
    } while (status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    DeleteService(service.get());
    return status.dwWin32ExitCode;
  }
  static constexpr const wchar_t* kNonce = L"{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}";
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
    ASSERT_FALSE(result.out.empty()) << result.err;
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
  // Nothing here waits for a deadline. The clock runs at a quarter of the host's rate, so that
  // the worker's window for the controller's acknowledgement stays open on a loaded host.
  fastClock("1/4");
  engine("hang");
  stageFile("scope-index.bin", "sealed");
  auto run = std::async(std::launch::async, [&] { return probe({"controller", "1"}); });
  const auto worker = workerAt("probe-erasing", run);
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
  const auto worker = workerAt("probe-erasing", run);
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
  const DWORD id = static_cast<DWORD>(std::stoul(text("hostile-worker.pid")));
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
      {"a handle offered under another process's id", [] { return std::string("other-pid"); },
       siteOf(kSupervision, "SCM agrees with handoff worker", 13)},
      {"a final report that is no object", [] { return std::string("array-report"); },
       siteOf(kSupervision, "Private report lacks worker identity", 13, 0)},
      {"a final report that names no worker", [] { return std::string("anonymous-report"); },
       siteOf(kSupervision, "Private report lacks worker identity", 13, 1)},
      {"an ended process named, its process object still held",
       [&] {
         other.reset(quenfold::testing::exitedProbe());
         return "substitute " + std::to_string(GetProcessId(other.get()));
       },
       siteOf(kSupervision, "Terminal PID lacks retained verified identity", 13)},
      {"a live process named that the controller may not open",
       [&] {
         other = quenfold::testing::sleepingProcess(600000);
         PSECURITY_DESCRIPTOR closed = nullptr;
         EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &closed, nullptr));
         BOOL present = FALSE, defaulted = FALSE;
         PACL dacl = nullptr;
         EXPECT_TRUE(GetSecurityDescriptorDacl(closed, &present, &dacl, &defaulted));
         EXPECT_EQ(SetSecurityInfo(other.get(), SE_KERNEL_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr),
                   static_cast<DWORD>(ERROR_SUCCESS));
         LocalFree(closed);
         return "substitute " + std::to_string(GetProcessId(other.get()));
       },
       siteOf(kSupervision, "Worker absence must be proved", 13)},
      {"a worker that runs on after its service stopped", [] { return std::string("stays-after-stop"); },
       siteOf(kSupervision, "Own worker exited before retirement", 13)},
      {"a service kept from its deletion", [] { return std::string("keeps-service"); },
       siteOf(kSupervision, "Own probe deletion deadline", ERROR_TIMEOUT)},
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
    if (fs::exists(host("hostile-worker.pid"))) {
      const QuenfoldLauncher::Handle left{
          OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(text("hostile-worker.pid"))))};
      if (left.valid()) TerminateProcess(left.get(), 1);
    }
  }
}

// A controller that never acknowledges: the worker gives up after its bounded wait with 13,
// its report still at the hand-off.
TEST_F(WorkerRun, AWorkerWithoutAcknowledgementFails) {
  fastClock("5");
  engine("pass");
  // A controller of the same image that only waits, started as the elevated player.
  const auto idle = startAsElevatedPlayer(L"\"" + staging() + L"\\Quenfold.Setup.exe\" idle");
  ASSERT_TRUE(idle.valid());
  EXPECT_EQ(runWorkerService(GetProcessId(idle.get())), 13u);
  const json written = report();
  EXPECT_EQ(written["phase"], "worker-handoff");
  EXPECT_EQ(siteIn(written), siteOf(kWorker, "Bounded worker handoff acknowledgement", 13));
  EXPECT_EQ(WaitForSingleObject(idle.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(idle.get(), 1);
}

// A controller that is another signed program of the Setup's role, started as the elevated
// player: the worker refuses it before it offers its own process, so it transfers no handle.
TEST_F(WorkerRun, AWorkerRefusesAControllerOfAnotherSignedImage) {
  fastClock("5");
  engine("pass");
  const fs::path other = quenfold::testing::onDriveC(machine(), "C:\\Program Files\\Other\\Quenfold.Setup.exe");
  fs::create_directories(other.parent_path());
  fs::copy_file(quenfold::testing::buildTool("uninstall_handoff_probe"), other);
  ASSERT_EQ(quenfold::testing::stampImage(other, {"--string", "ProductName=Quenfold.Setup"}), 0);
  quenfold::testing::signImage(other, "publisher");
  const auto controller = startAsElevatedPlayer(L"\"C:\\Program Files\\Other\\Quenfold.Setup.exe\" sleep 600000");
  ASSERT_TRUE(controller.valid());
  EXPECT_EQ(runWorkerService(GetProcessId(controller.get())), 13u);
  const json written = report();
  EXPECT_EQ(written["phase"], "worker-custody-admitted");
  EXPECT_EQ(siteIn(written), siteOf(kSupervision, "Handoff exact same pinned signed image", 13));
  EXPECT_FALSE(written.contains("controllerWorkerHandle")) << written.dump();
  EXPECT_EQ(WaitForSingleObject(controller.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(controller.get(), 1);
}

// What the worker refuses before its run begins, with the controller it would serve waiting: the
// service manager's arguments, a report already there (left exactly as it was), and an
// acknowledgement that names another worker. The first two fail before the worker has a report
// of its own, so they show as the exit code 13 and the files they leave.
TEST_F(WorkerRun, AWorkerRefusesArgumentsAnOldReportAndAForeignAcknowledgement) {
  struct Case {
    const char* name;
    std::vector<std::wstring> arguments;
    std::optional<std::string> oldReport;
    std::optional<std::string> ack;
    std::optional<std::string> site;  // kept in the worker's own report
  };
  const std::string reportName = "purge-result-" + std::string(kNonce, kNonce + 38) + ".json";
  const std::string ackName = "handoff-ack-" + std::string(kNonce, kNonce + 38) + ".json";
  const std::vector<Case> cases = {
      // "Fixed purge SCM arguments"
      {"an argument from the service manager", {L"extra"}, std::nullopt, std::nullopt, std::nullopt},
      // "Fresh diagnostic report only"
      {"a report of an earlier run", {}, std::string(R"({"phase":"earlier","workerPid":1})"), std::nullopt, std::nullopt},
      {"an acknowledgement for another worker", {}, std::nullopt, std::string(R"({"workerPid":1})"),
       siteOf(kWorker, "Exact worker handoff acknowledged", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    fastClock("5");
    engine("pass");
    if (c.oldReport) stageFile(reportName, *c.oldReport);
    if (c.ack) stageFile(ackName, *c.ack);
    const auto idle = startAsElevatedPlayer(L"\"" + staging() + L"\\Quenfold.Setup.exe\" idle");
    ASSERT_TRUE(idle.valid());
    EXPECT_EQ(runWorkerService(GetProcessId(idle.get()), c.arguments), 13u);
    if (c.site) {
      EXPECT_EQ(siteIn(report()), *c.site);
    } else if (c.oldReport) {
      EXPECT_EQ(text(reportName), *c.oldReport);
    } else {
      EXPECT_FALSE(reportFile().has_value()) << "the worker began a report";
    }
    TerminateProcess(idle.get(), 1);
  }
}

// --- Each end's own proofs, in this process against processes of the machine ---------------

class Supervision : public quenfold::testing::MachineTest {
 protected:
  static std::wstring imageOf(HANDLE process) {
    std::vector<wchar_t> buffer(32768);
    DWORD length = static_cast<DWORD>(buffer.size());
    EXPECT_TRUE(QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) << GetLastError();
    return std::wstring(buffer.data(), length);
  }
  static std::optional<quenfold::testing::AdmissionSite> refusal(const char* check) {
    if (check == nullptr) return std::nullopt;
    const auto site = quenfold::testing::checkSite(kSupervision, check);
    return quenfold::testing::AdmissionSite{site.file, site.line, 13};
  }
};

// The worker offers its process only to a live controller that is another process, runs the
// worker's own image, and is elevated and interactive.
TEST_F(Supervision, TheWorkerHandsOffOnlyToAnElevatedInteractiveControllerOfItsImage) {
  struct Case {
    const char* name;
    const char* identity;
    std::optional<std::uint32_t> session;
    bool self;
    bool otherImage;
    const char* check;
  };
  const std::vector<Case> cases = {
      {"an elevated interactive controller of the same image", "elevated-player", std::nullopt, false, false, nullptr},
      {"the worker's own process", "system", 0u, true, false, "Distinct retained controller"},
      {"a controller of another image", "elevated-player", std::nullopt, false, true,
       "Handoff exact same pinned signed image"},
      {"a controller that is not elevated", "player", std::nullopt, false, false, "Handoff elevated controller only"},
      {"an elevated controller in session 0", "elevated-player", 0u, false, false, "Handoff interactive controller only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quenfold::testing::assumeIdentity(c.identity, c.session);
    const QuenfoldLauncher::Handle controller =
        c.self ? QuenfoldLauncher::Handle{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                                      GetCurrentProcessId())}
               : quenfold::testing::sleepingProcess(600000);
    ASSERT_TRUE(controller.valid());
    const std::wstring image = c.otherImage ? L"C:\\Program Files\\Other\\Quenfold.Setup.exe" : imageOf(controller.get());
    quenfold::testing::assumeIdentity("system", 0);  // the worker's own identity
    EXPECT_EQ(quenfold::testing::admissionSite([&] { ProbeSupervision::authenticateReceiver(controller.get(), image); }),
              refusal(c.check));
    if (!c.self) TerminateProcess(controller.get(), 1);
  }
}

// The controller adopts only a handle that no child of it inherits, to the worker named, running
// the controller's own image.
TEST_F(Supervision, TheControllerAdoptsOnlyAPrivateHandleToTheWorkerOnItsImage) {
  quenfold::testing::assumeIdentity("elevated-player");
  const auto worker = quenfold::testing::sleepingProcess(600000);
  ASSERT_TRUE(worker.valid());
  const DWORD pid = GetProcessId(worker.get());
  const std::wstring image = imageOf(worker.get());
  struct Case {
    const char* name;
    BOOL inheritable;
    std::wstring ownImage;
    const char* check;
  };
  const std::vector<Case> cases = {
      {"a private handle to the worker", FALSE, image, nullptr},
      {"an inheritable handle", TRUE, image, "Transferred exact noninherited worker identity"},
      {"a handle to a process running another image", FALSE, L"C:\\Program Files\\Other\\Quenfold.Setup.exe",
       "Transferred worker has exact pinned image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE placed = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, c.inheritable, pid);
    ASSERT_NE(placed, nullptr) << GetLastError();
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(placed));
    EXPECT_EQ(quenfold::testing::admissionSite([&] { ProbeSupervision::adopt(value, pid, c.ownImage); }),
              refusal(c.check));
  }
  TerminateProcess(worker.get(), 1);
}

// Ending a process is only for a handle this process owns to another process: no handle, or one
// to itself (opened without the right to end it, so that a missing check fails at the wait), is
// refused before any wait.
TEST_F(Supervision, TerminationTakesOnlyAnOwnedHandleToAnotherProcess) {
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "100");
  const QuenfoldLauncher::Handle self{
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId())};
  ASSERT_TRUE(self.valid());
  for (HANDLE process : {static_cast<HANDLE>(nullptr), self.get()}) {
    EXPECT_EQ(quenfold::testing::admissionSite([&] { ProbeSupervision::terminateAndConfirm(process); }),
              refusal("Owned process handle only"));
  }
}


// The wait for the deleted worker service, on both answers Windows gives for a service marked
// for deletion: the open refused with 1072, or the open granted.
class ServiceRemoval : public Supervision, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Supervision::SetUp();
    if (GetParam()) quenfold::testing::setMachineSetting(machine(), "service-marked-opens", "1");
  }
  static quenfold::testing::AdmissionSite site(const char* check, int code) {
    const auto found = quenfold::testing::checkSite(kSupervision, check);
    return {found.file, found.line, code};
  }
};
INSTANTIATE_TEST_SUITE_P(MarkedForDeletion, ServiceRemoval, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OpensAndRefusesTheNextCall") : std::string("RefusesTheOpen");
                         });

// Each service is deleted in one state and the controller waits for it. One gone with its last
// handle ends the wait; one a handle keeps is waited for up to the deadline, whether the mark
// refuses the open or it opens stopped. Where a marked service opens, one still running or one
// whose descriptor no longer admits the controller is refused at once; where the open is
// refused, the mark hides both until the deadline.
TEST_P(ServiceRemoval, TheControllerWaitsOnlyForAStoppedServiceItMayStillRead) {
  const bool opens = GetParam();
  const auto deadline = site("Own probe deletion deadline", ERROR_TIMEOUT);
  struct Case {
    const char* name;
    const wchar_t* service;
    bool running;
    const wchar_t* sddl;  // a descriptor set before the deletion
    bool held;            // a handle keeps the marked service
    std::optional<quenfold::testing::AdmissionSite> refusedOpen, granted;
  };
  const std::vector<Case> cases = {
      {"gone with its last handle", L"RemovalGone", false, nullptr, false, std::nullopt, std::nullopt},
      {"stopped, kept by a handle", L"RemovalKept", false, nullptr, true, deadline, deadline},
      {"still running", L"RemovalRunning", true, nullptr, true, deadline,
       site("Only stopped own probe may retire", 13)},
      {"a descriptor that admits only LocalSystem", L"RemovalClosed", false, L"D:P(A;;0x201fd;;;SY)", true, deadline,
       site("Own probe removal status", 13)},
  };
  quenfold::testing::assumeIdentity("elevated-player");
  const QuenfoldLauncher::ServiceHandle manager{
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  ASSERT_TRUE(manager.valid()) << GetLastError();
  const std::wstring command =
      L"\"" + standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / "sample_service").text() + L"\" run";
  std::vector<QuenfoldLauncher::ServiceHandle> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuenfoldLauncher::ServiceHandle service{CreateServiceW(manager.get(), c.service, nullptr, SERVICE_ALL_ACCESS,
                                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                           SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                                           nullptr, nullptr, nullptr)};
    ASSERT_TRUE(service.valid()) << GetLastError();
    if (c.running) {
      ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
      SERVICE_STATUS status{};
      ASSERT_TRUE(QueryServiceStatus(service.get(), &status)) << GetLastError();
      ASSERT_NE(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    }
    if (c.sddl != nullptr) {
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
      const BOOL set = SetServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, descriptor);
      LocalFree(descriptor);
      ASSERT_TRUE(set) << GetLastError();
    }
    ASSERT_TRUE(DeleteService(service.get())) << GetLastError();
    if (c.held) kept.push_back(std::move(service));
  }
  // Raised only now, so that the sample service started within the manager's start timeout on a
  // loaded host: the waits that run to their deadline then pass in a tenth of a second each.
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "100");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quenfold::testing::admissionSite([&] { ProbeSupervision::awaitServiceGone(manager.get(), c.service); }),
              opens ? c.granted : c.refusedOpen);
  }
}

}  // namespace
