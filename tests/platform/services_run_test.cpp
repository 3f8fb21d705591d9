// Running services: start through the monitor as the service's account, status
// transitions, controls, a process that dies without a final status, and start failures.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/paths.h"
#include "internal/service_database.h"
#include "internal/unicode.h"
#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;
using RunningServices = quenfold::testing::MachineTest;

struct Sc {
  SC_HANDLE h = nullptr;
  explicit Sc(SC_HANDLE v = nullptr) : h(v) {}
  ~Sc() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  void reset() {
    if (h != nullptr) CloseServiceHandle(h);
    h = nullptr;
  }
};

std::wstring sampleCommand(const wchar_t* mode) {
  return L"\"" + standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / "sample_service").text() + L"\" " + mode;
}

Sc createSample(SC_HANDLE scm, const wchar_t* name, const wchar_t* mode, DWORD start = SERVICE_DEMAND_START) {
  return Sc(CreateServiceW(scm, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                           sampleCommand(mode).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

SERVICE_STATUS_PROCESS status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS out{};
  DWORD needed = 0;
  EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&out), sizeof out, &needed));
  return out;
}

// Polls until the service reaches `state` (or 20 seconds pass).
SERVICE_STATUS_PROCESS waitFor(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS_PROCESS now{};
  for (int i = 0; i < 2000; ++i) {
    now = status(service);
    if (now.dwCurrentState == state) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return now;
}

TEST_F(RunningServices, ANewRunKeepsItsStatusWhenThePreviousProcessEndsLate) {
  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  Sc service = createSample(scm.h, L"SampleLinger", L"linger");
  ASSERT_NE(service.h, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr)) << GetLastError();
  const DWORD first = waitFor(service.h, SERVICE_RUNNING).dwProcessId;
  SERVICE_STATUS control{};
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &control)) << GetLastError();
  ASSERT_EQ(waitFor(service.h, SERVICE_STOPPED).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The first run's process is still ending when the second run starts.
  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr)) << GetLastError();
  const DWORD second = waitFor(service.h, SERVICE_RUNNING).dwProcessId;
  EXPECT_NE(second, first);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto now = status(service.h);
  EXPECT_EQ(now.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(now.dwProcessId, second);
  // And its controls still reach it.
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &control)) << GetLastError();
  EXPECT_EQ(waitFor(service.h, SERVICE_STOPPED).dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(RunningServices, RunsAsItsAccountWithOnlyItsPrivilegesAndStops) {
  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  Sc service = createSample(scm.h, L"SampleRun", L"run");
  ASSERT_NE(service.h, nullptr) << GetLastError();
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  ASSERT_TRUE(ChangeServiceConfig2W(service.h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid));
  SERVICE_REQUIRED_PRIVILEGES_INFOW privileges{const_cast<LPWSTR>(L"SeImpersonatePrivilege\0SeChangeNotifyPrivilege\0")};
  ASSERT_TRUE(ChangeServiceConfig2W(service.h, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &privileges));

  const fs::path report = machine() / "who.txt";
  const std::wstring reportArgument = report.wstring();
  LPCWSTR arguments[] = {reportArgument.c_str()};
  ASSERT_TRUE(StartServiceW(service.h, 1, arguments)) << GetLastError();
  const auto running = waitFor(service.h, SERVICE_RUNNING);
  ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(running.dwProcessId, 0u);
  EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));

  EXPECT_FALSE(StartServiceW(service.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  const auto who = lines(report);
  auto has = [&](const std::string& line) { return std::find(who.begin(), who.end(), line) != who.end(); };
  EXPECT_TRUE(has("user=S-1-5-18"));
  EXPECT_TRUE(has("session=0"));
  EXPECT_TRUE(has("stdout=none"));
  // NT SERVICE\SampleRun
  bool serviceSid = false;
  for (const auto& line : who) serviceSid = serviceSid || line.starts_with("group=S-1-5-80-");
  EXPECT_TRUE(serviceSid);
  std::vector<std::string> held;
  for (const auto& line : who)
    if (line.starts_with("privilege=")) held.push_back(line.substr(10));
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"SeChangeNotifyPrivilege", "SeImpersonatePrivilege"}));
  // ServiceMain gets the service's name (not the dispatch table's), then the start arguments.
  std::vector<std::string> argv;
  for (const auto& line : who)
    if (line.starts_with("argv=")) argv.push_back(line.substr(5));
  EXPECT_EQ(argv, (std::vector<std::string>{"SampleRun", report.string()}));

  SERVICE_STATUS control{};
  EXPECT_TRUE(ControlService(service.h, 200, &control)) << GetLastError();
  EXPECT_EQ(control.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(ControlService(service.h, SERVICE_CONTROL_PAUSE, &control));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &control)) << GetLastError();
  const auto stopped = waitFor(service.h, SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(stopped.dwProcessId, 0u);
  EXPECT_FALSE(ControlService(service.h, SERVICE_CONTROL_STOP, &control));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(RunningServices, ProcessThatDiesWithoutStoppingIsAbortedAndADeletedServiceGoesWithIt) {
  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  Sc service = createSample(scm.h, L"SampleCrash", L"run");
  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr)) << GetLastError();
  ASSERT_EQ(waitFor(service.h, SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(service.h));
  SERVICE_STATUS control{};
  ControlService(service.h, 201, &control);  // the process ends while answering
  const auto ended = waitFor(service.h, SERVICE_STOPPED);
  EXPECT_EQ(ended.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(ended.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  // The process is gone, but a handle still holds the deleted service.
  EXPECT_EQ(createSample(scm.h, L"SampleCrash", L"run").h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  service.reset();
  EXPECT_EQ(OpenServiceW(scm.h, L"SampleCrash", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(RunningServices, ADispatcherInAProcessTheScmDidNotStartFails) {
  std::wstring line = sampleCommand(L"run");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &exitCode));
  EXPECT_EQ(exitCode, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

TEST_F(RunningServices, AServiceDeletesItsOwnEntryAndRunsOnUntilItStops) {
  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  Sc service = createSample(scm.h, L"SampleSelfDelete", L"run");
  ASSERT_TRUE(StartServiceW(service.h, 0, nullptr)) << GetLastError();
  const DWORD process = waitFor(service.h, SERVICE_RUNNING).dwProcessId;
  HANDLE processHandle = OpenProcess(SYNCHRONIZE, FALSE, process);
  ASSERT_NE(processHandle, nullptr) << GetLastError();
  SERVICE_STATUS control{};
  ASSERT_TRUE(ControlService(service.h, 202, &control)) << GetLastError();
  // Marked for delete, but still running and still answering.
  EXPECT_EQ(status(service.h).dwProcessId, process);
  EXPECT_EQ(createSample(scm.h, L"SampleSelfDelete", L"run").h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  ASSERT_TRUE(ControlService(service.h, SERVICE_CONTROL_STOP, &control)) << GetLastError();
  const auto stopped = waitFor(service.h, SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  // Gone once its process has ended and the last handle is closed.
  EXPECT_EQ(WaitForSingleObject(processHandle, 20000), WAIT_OBJECT_0);
  CloseHandle(processHandle);
  service.reset();
  EXPECT_EQ(OpenServiceW(scm.h, L"SampleSelfDelete", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(RunningServices, StartFailures) {
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "20");
  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  Sc disabled = createSample(scm.h, L"SampleDisabled", L"run", SERVICE_DISABLED);
  EXPECT_FALSE(StartServiceW(disabled.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));

  Sc silent = createSample(scm.h, L"SampleSilent", L"no-dispatcher");
  EXPECT_FALSE(StartServiceW(silent.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  EXPECT_EQ(waitFor(silent.h, SERVICE_STOPPED).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));

  Sc missing(CreateServiceW(scm.h, L"SampleMissing", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\Nowhere\\absent.exe", nullptr, nullptr,
                            nullptr, nullptr, nullptr));
  EXPECT_FALSE(StartServiceW(missing.h, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
// StartServiceW answers whether the service's dispatcher took the start, however late its
// starter looks. The machine clock stands still while the run goes on, so that the starter
// looks once before the dispatcher and next only after the manager recorded the run's end,
// as a starter does that a loaded host keeps from running.
TEST_F(RunningServices, AStartIsAnsweredByItsDispatcherEvenAfterTheRunHasEnded) {
  struct Case {
    const wchar_t* name;
    std::wstring command;
    std::optional<DWORD> control;  // sent once the service runs
    DWORD exitCode;                // of the stopped service
    DWORD started;                 // StartServiceW's answer, ERROR_SUCCESS for TRUE
  };
  const std::wstring exits =
      L"\"" + standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / "process_probe").text() + L"\" exit 0";
  const Case cases[] = {
      {L"SampleStoppedEarly", sampleCommand(L"run"), SERVICE_CONTROL_STOP, NO_ERROR, ERROR_SUCCESS},
      {L"SampleDiedEarly", sampleCommand(L"run"), 201, ERROR_PROCESS_ABORTED, ERROR_SUCCESS},
      // No dispatcher ever takes this start: the process's end is the start's failure.
      {L"SampleNeverDispatched", exits, std::nullopt, ERROR_PROCESS_ABORTED, ERROR_PROCESS_ABORTED},
  };
  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  for (const auto& c : cases) {
    SCOPED_TRACE(standin::toUtf8(c.name));
    Sc service(CreateServiceW(scm.h, c.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, c.command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(service.h, nullptr) << GetLastError();
    quenfold::testing::setMachineSetting(machine(), "clock-frozen", std::to_string(GetTickCount64()));
    auto start = std::async(std::launch::async, [&] {
      return StartServiceW(service.h, 0, nullptr) ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError();
    });
    // Declared after the start, so that an early return lets the clock go before the start is awaited.
    struct Thaw {
      fs::path setting;
      ~Thaw() {
        std::error_code ignored;
        fs::remove(setting, ignored);
      }
    } thaw{machine() / "machine" / "settings" / "clock-frozen"};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (c.control) {
      while (status(service.h).dwCurrentState != SERVICE_RUNNING && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      SERVICE_STATUS answered{};
      ControlService(service.h, *c.control, &answered);
    }
    // Ended: the manager has recorded that the run's process is gone.
    const auto ended = [&] {
      bool gone = false;
      standin::scm::withDatabase([&] {
        const auto record = standin::scm::findService(c.name);
        gone = record && record->status.state == SERVICE_STOPPED && record->status.process.pid == 0;
      });
      return gone;
    };
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(ended()) << "the run never ended";
    fs::remove(thaw.setting);
    EXPECT_EQ(start.get(), c.started);
    EXPECT_EQ(status(service.h).dwWin32ExitCode, c.exitCode);
  }
}

// A service's image must be executable by the account the service runs as.
TEST_F(RunningServices, TheAccountNeedsExecuteOnTheImage) {
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "20");
  Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  struct Case {
    const wchar_t* name;
    const char* folder;
    const wchar_t* sddl;
    DWORD error;
  };
  const Case cases[] = {
      {L"SampleRunnable", "Runnable", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;LS)", ERROR_SUCCESS},
      {L"SampleReadOnly", "ReadOnly", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;LS)", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
    const std::wstring folder = L"C:\\" + std::wstring(c.folder, c.folder + std::strlen(c.folder));
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), &attributes));
    LocalFree(sd);
    fs::copy_file(fs::path(QUENFOLD_BUILD_DIR) / "sample_service", machine() / "c" / c.folder / "sample.exe");
    const std::wstring command = L"\"" + folder + L"\\sample.exe\" run";
    Sc service(CreateServiceW(scm.h, c.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                              L"NT AUTHORITY\\LocalService", nullptr));
    ASSERT_NE(service.h, nullptr) << GetLastError();
    const BOOL started = StartServiceW(service.h, 0, nullptr);
    EXPECT_EQ(started ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(), c.error) << c.folder;
    if (started) {
      SERVICE_STATUS stopped{};
      waitFor(service.h, SERVICE_RUNNING);
      ControlService(service.h, SERVICE_CONTROL_STOP, &stopped);
      waitFor(service.h, SERVICE_STOPPED);
    }
  }
}
}  // namespace
