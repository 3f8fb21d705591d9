// Crashes on purpose: the crash setting ends the chosen process at exactly its N-th mutating
// call, before that call changes anything, and the counting mode reports how many calls a run
// makes. Reads and opens of existing objects are not counted.
#include <windows.h>

#include <gtest/gtest.h>

#include <winsvc.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/paths.h"
#include "src/client/launcherhandle.h"
#include "support/crash_run.h"
#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::runCrashing;

class Crashes : public quenfold::testing::MachineTest {
 protected:
  fs::path host(const char* name) const { return machine() / "c" / name; }
  std::string content(const char* name) const {
    std::ifstream in(host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Create, two writes, flush, rename, then an open and a read that do not count.
void writeAndRename() {
  HANDLE file = CreateFileW(L"C:\\work.tmp", GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("create");
  DWORD done = 0;
  if (!WriteFile(file, "ab", 2, &done, nullptr) || !WriteFile(file, "cd", 2, &done, nullptr) || !FlushFileBuffers(file))
    throw std::runtime_error("write");
  const std::wstring target = L"\\\\?\\C:\\work.txt";
  std::vector<std::uint64_t> storage((sizeof(FILE_RENAME_INFO) + target.size() * sizeof(WCHAR) + 7) / 8 + 1);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->ReplaceIfExists = TRUE;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::copy(target.begin(), target.end(), info->FileName);
  if (!SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(storage.size() * 8)))
    throw std::runtime_error("rename");
  CloseHandle(file);
  HANDLE again = CreateFileW(L"C:\\work.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char buffer[8];
  if (again == INVALID_HANDLE_VALUE || !ReadFile(again, buffer, sizeof buffer, &done, nullptr)) throw std::runtime_error("read");
  CloseHandle(again);
}

TEST_F(Crashes, CountsEveryMutatingCallOfARun) {
  const auto run = runCrashing(machine(), "system", std::nullopt, writeAndRename);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.calls, 5u);
  EXPECT_EQ(content("work.txt"), "abcd");
}

TEST_F(Crashes, EndsTheProcessBeforeItsNthCall) {
  struct Case {
    std::uint64_t at;
    bool temporary, renamed;
    const char* data;
  };
  const Case cases[] = {
      {1, false, false, ""},    // the create never happens
      {2, true, false, ""},     // created, nothing written
      {3, true, false, "ab"},   // the second write never happens
      {5, true, false, "abcd"}, // written and flushed, never renamed
  };
  for (const Case& c : cases) {
    fs::remove(host("work.tmp"));
    const auto run = runCrashing(machine(), "system", c.at, writeAndRename);
    EXPECT_TRUE(run.killed) << c.at;
    EXPECT_EQ(run.calls, c.at - 1) << c.at;
    EXPECT_EQ(fs::exists(host("work.tmp")), c.temporary) << c.at;
    EXPECT_EQ(fs::exists(host("work.txt")), c.renamed) << c.at;
    if (c.temporary) {
      EXPECT_EQ(content("work.tmp"), c.data) << c.at;
    }
  }
  // The dead holder's exclusive open does not outlive it.
  HANDLE file = CreateFileW(L"C:\\work.tmp", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(file);
}

TEST_F(Crashes, SelectsOnlyTheNamedProcess) {
  quenfold::testing::setMachineSetting(machine(), "crash-at", "pid:1 1");
  const auto run = runCrashing(machine(), "system", std::nullopt, writeAndRename);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.exitCode, 0);
}

// ---- What a death leaves behind, as after a process death on Windows ----

// A delete the dead process had asked for through its handle happens.
TEST_F(Crashes, APendingDeleteOfTheDeadIsCarriedOut) {
  const auto run = runCrashing(machine(), "system", 3, [] {
    HANDLE doomed = CreateFileW(L"C:\\doomed.txt", GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (doomed == INVALID_HANDLE_VALUE) throw std::runtime_error("create");
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(doomed, FileDispositionInfo, &disposition, sizeof disposition))
      throw std::runtime_error("disposition");
    CreateFileW(L"C:\\never.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  });
  ASSERT_TRUE(run.killed);
  EXPECT_EQ(GetFileAttributesW(L"C:\\doomed.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(host("never.txt")));
}

// The server of a pipe whose client died reads a broken pipe.
TEST_F(Crashes, APipeWhoseClientDiedIsBroken) {
  QuenfoldLauncher::Handle server{CreateNamedPipeW(L"\\\\.\\pipe\\crash-sample", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096,
                                                   0, nullptr)};
  ASSERT_TRUE(server.valid()) << GetLastError();
  QuenfoldLauncher::Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED connect{};
  connect.hEvent = event.get();
  ASSERT_FALSE(ConnectNamedPipe(server.get(), &connect));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  const auto run = runCrashing(machine(), "system", 1, [] {
    HANDLE client = CreateFileW(L"\\\\.\\pipe\\crash-sample", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (client == INVALID_HANDLE_VALUE) throw std::runtime_error("connect");
    CreateFileW(L"C:\\never.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  });
  ASSERT_TRUE(run.killed);
  DWORD done = 0;
  EXPECT_TRUE(GetOverlappedResult(server.get(), &connect, &done, TRUE)) << GetLastError();
  char buffer[16];
  OVERLAPPED read{};
  read.hEvent = event.get();
  ResetEvent(event.get());
  if (!ReadFile(server.get(), buffer, sizeof buffer, nullptr, &read) && GetLastError() == ERROR_IO_PENDING) {
    EXPECT_FALSE(GetOverlappedResult(server.get(), &read, &done, TRUE));
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// A service whose process dies at a mutating call (here the sample service deleting its own
// entry when asked with control 202) is STOPPED with 1067, and the call it died at did nothing.
TEST_F(Crashes, AServiceThatDiesIsStoppedWithProcessAborted) {
  QuenfoldLauncher::ServiceHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  const std::wstring command =
      L"\"" + standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / "sample_service").text() + L"\" run";
  QuenfoldLauncher::ServiceHandle service{CreateServiceW(scm.get(), L"SampleCrash", nullptr, SERVICE_ALL_ACCESS,
                                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                         SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                                         nullptr, nullptr, nullptr)};
  ASSERT_TRUE(service.valid()) << GetLastError();
  quenfold::testing::setMachineSetting(machine(), "crash-at", "image:sample_service 1");
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  const auto status = [&] {
    SERVICE_STATUS_PROCESS now{};
    DWORD needed = 0;
    QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&now), sizeof now, &needed);
    return now;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (status().dwCurrentState != SERVICE_RUNNING && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status().dwProcessId);
  ASSERT_NE(process, nullptr) << GetLastError();
  SERVICE_STATUS answered{};
  ControlService(service.get(), 202, &answered);
  EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  CloseHandle(process);
  while (status().dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const auto stopped = status();
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(stopped.dwProcessId, 0u);
  QuenfoldLauncher::ServiceHandle again{OpenServiceW(scm.get(), L"SampleCrash", SERVICE_QUERY_STATUS)};
  EXPECT_TRUE(again.valid()) << GetLastError();  // the delete it died at never happened
}

// Service and registry changes are mutating calls too.
TEST_F(Crashes, CountsServiceAndRegistryChanges) {
  const auto run = runCrashing(machine(), "system", std::nullopt, [] {
    QuenfoldLauncher::ServiceHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
    QuenfoldLauncher::ServiceHandle service{CreateServiceW(scm.get(), L"SampleCounted", nullptr, SERVICE_ALL_ACCESS,
                                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                           SERVICE_ERROR_NORMAL, L"C:\\sample.exe", nullptr, nullptr,
                                                           nullptr, nullptr, nullptr)};
    if (!service.valid()) throw std::runtime_error("create service");
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, L"Counted"))
      throw std::runtime_error("change service");
    if (!DeleteService(service.get())) throw std::runtime_error("delete service");
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Counted", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      throw std::runtime_error("create key");
    RegCloseKey(key);
    if (RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Counted", KEY_WOW64_64KEY, 0) != ERROR_SUCCESS)
      throw std::runtime_error("delete key");
  });
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.calls, 5u);
}

}  // namespace
