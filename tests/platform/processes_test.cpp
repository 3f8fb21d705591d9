// Processes: creation with its command line, environment, directory and suspension,
// exit codes (also of processes that are not our children), termination, opening with
// the access check, images and their share mode at the start, the hold on an image from the
// process's creation to its end, what a suspended process holds (its own, nothing of its
// starter's), handle duplication.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/holds.h"
#include "internal/paths.h"
#include "internal/unicode.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;

struct Owned {
  HANDLE value = nullptr;
  Owned() = default;
  explicit Owned(HANDLE h) : value(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

std::wstring probeImage() { return standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / "process_probe").text(); }

struct Started {
  Owned process, thread;
  DWORD id = 0;
};

bool start(Started& out, const std::wstring& arguments, DWORD flags = 0, LPVOID environment = nullptr,
           const wchar_t* directory = nullptr) {
  std::wstring line = L"\"" + probeImage() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, environment, directory, &startup, &info))
    return false;
  out.process.value = info.hProcess;
  out.thread.value = info.hThread;
  out.id = info.dwProcessId;
  return true;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForFile(const fs::path& file, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(file);
}

class Processes : public quenfold::testing::MachineTest {};

TEST_F(Processes, ExitCodesAreThirtyTwoBits) {
  for (DWORD code : {0u, 1u, 259u + 1u, 0xDEADBEEFu, 0xC0000005u}) {
    Started p;
    ASSERT_TRUE(start(p, L"exit " + std::to_wstring(code))) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD exitCode = 7;
    ASSERT_TRUE(GetExitCodeProcess(p.process.value, &exitCode));
    EXPECT_EQ(exitCode, code);
  }
}

TEST_F(Processes, RunningTerminatedAndNotOurChild) {
  Started p;
  ASSERT_TRUE(start(p, L"sleep 60000"));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(p.process.value, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(p.process.value, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(GetProcessId(p.process.value), p.id);
  ASSERT_TRUE(TerminateProcess(p.process.value, 0x1234ABCD));
  ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetExitCodeProcess(p.process.value, &code));
  EXPECT_EQ(code, 0x1234ABCDu);
  EXPECT_FALSE(TerminateProcess(p.process.value, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // A grandchild: opened by id, its exit code comes from the machine's process table.
  const fs::path report = machine() / "grandchild";
  Started parent;
  ASSERT_TRUE(start(parent, L"spawn \"" + standin::fromUtf8(report.string()) + L"\" 3000000000"));
  ASSERT_EQ(WaitForSingleObject(parent.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(waitForFile(report, 5000));
  const DWORD grandchild = static_cast<DWORD>(std::stoul(readAll(report)));
  Owned opened(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, grandchild));
  ASSERT_NE(opened.value, nullptr) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(opened.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetExitCodeProcess(opened.value, &code));
  EXPECT_EQ(code, 3000000000u);
}

// Windows gives a GUI program standard handles only when its starter hands them over: not
// through the shell, not from CreateProcessW without inheritance; the machine tool's run passes
// the caller's.
TEST_F(Processes, StandardHandlesOnlyWhenHandedOver) {
  const fs::path report = machine() / "handles.json";
  const std::wstring arguments = L"report \"" + standin::fromUtf8(report.string()) + L"\"";
  const auto standardError = [&](const std::function<bool()>& run) {
    fs::remove(report);
    EXPECT_TRUE(run());
    return nlohmann::json::parse(readAll(report))["standardError"].get<bool>();
  };
  const auto created = [&](BOOL inherit) {
    return [&, inherit] {
      std::wstring line = L"\"" + probeImage() + L"\" " + arguments;
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr, &startup, &info)) return false;
      Owned process{info.hProcess}, thread{info.hThread};
      return WaitForSingleObject(info.hProcess, 10000) == WAIT_OBJECT_0;
    };
  };
  EXPECT_FALSE(standardError(created(FALSE)));
  EXPECT_TRUE(standardError(created(TRUE)));
  EXPECT_FALSE(standardError([&] {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    const std::wstring file = probeImage();
    info.lpFile = file.c_str();
    info.lpParameters = arguments.c_str();
    if (!ShellExecuteExW(&info)) return false;
    Owned process{info.hProcess};
    return WaitForSingleObject(info.hProcess, 10000) == WAIT_OBJECT_0;
  }));
  EXPECT_TRUE(standardError([&] {
    return quenfold::testing::runInMachine(machine(), {(fs::path(QUENFOLD_BUILD_DIR) / "process_probe").string(), "report",
                                                       report.string()})
               .exitCode == 0;
  }));
}

TEST_F(Processes, CommandLineEnvironmentDirectoryAndToken) {
  const fs::path report = machine() / "report.json";
  fs::create_directories(machine() / "c" / "Work Dir");
  const std::wstring arguments = L"report \"" + standin::fromUtf8(report.string()) + L"\"  \"odd  spacing\" x";
  const wchar_t environment[] = L"FOO=bar baz\0OTHER=1\0";
  quenfold::testing::assumeIdentity("player");
  Started p;
  ASSERT_TRUE(start(p, arguments, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, const_cast<wchar_t*>(environment),
                    L"C:\\work dir"));
  ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  auto json = nlohmann::json::parse(readAll(report));
  EXPECT_EQ(json["commandLine"], standin::toUtf8(L"\"" + probeImage() + L"\" " + arguments));  // exactly as given
  EXPECT_EQ(json["foo"], "bar baz");
  EXPECT_EQ(fs::path(json["directory"].get<std::string>()).filename(), "Work Dir");
  EXPECT_EQ(json["identity"], "player");  // the starter's token

  Started missing;
  EXPECT_FALSE(start(missing, L"x", 0, nullptr, L"C:\\no such dir"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  std::wstring line = L"C:\\Windows\\nothing.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Processes, SuspendedUntilResumed) {
  const fs::path report = machine() / "resumed.json";
  Started p;
  ASSERT_TRUE(start(p, L"report \"" + standin::fromUtf8(report.string()) + L"\"", CREATE_SUSPENDED));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(report));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(p.process.value, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(ResumeThread(p.thread.value), 1u);
  ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(fs::exists(report));
  EXPECT_EQ(ResumeThread(p.thread.value), 0u);
}

TEST_F(Processes, OpenProcessChecksTheProcessDescriptor) {
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  Started elevated;  // runs with the test's token: the elevated player
  ASSERT_TRUE(start(elevated, L"sleep 60000"));
  quenfold::testing::assumeIdentity("player");
  Started limited;
  ASSERT_TRUE(start(limited, L"sleep 60000"));
  // The limited player may not open its own elevated process, only its limited one.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, elevated.id), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Owned mine(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, limited.id));
  EXPECT_NE(mine.value, nullptr);
  // The elevated player may open both.
  quenfold::testing::assumeIdentity("elevated-player");
  Owned both(OpenProcess(PROCESS_TERMINATE, FALSE, limited.id));
  ASSERT_NE(both.value, nullptr);
  Owned other(OpenProcess(SYNCHRONIZE, FALSE, elevated.id));
  EXPECT_NE(other.value, nullptr);
  // A handle has only the rights it was opened with.
  EXPECT_EQ(GetProcessId(both.value), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WaitForSingleObject(both.value, 0), WAIT_FAILED);
  EXPECT_TRUE(TerminateProcess(both.value, 9));
  EXPECT_TRUE(TerminateProcess(elevated.process.value, 9));
}

TEST_F(Processes, AProcessDescriptorSetThroughAHandleDecidesLaterOpens) {
  Started elevated;  // the elevated player's: the limited player may not open it
  ASSERT_TRUE(start(elevated, L"sleep 60000"));
  Owned writer(OpenProcess(WRITE_DAC | READ_CONTROL, FALSE, elevated.id));
  ASSERT_NE(writer.value, nullptr) << GetLastError();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00101000;;;IU)",
                                                                   SDDL_REVISION_1, &descriptor, nullptr));
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_EQ(SetSecurityInfo(writer.value, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(descriptor);
  // A process handle is a kernel object, not a file.
  EXPECT_EQ(SetSecurityInfo(writer.value, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  PSECURITY_DESCRIPTOR read = nullptr;
  ASSERT_EQ(GetSecurityInfo(writer.value, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            &read),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(read, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                   nullptr));
  EXPECT_EQ(std::wstring(text), L"D:AI(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x101000;;;IU)");
  LocalFree(text);
  LocalFree(read);

  // Now the limited player may wait on it and query it, and nothing more.
  quenfold::testing::assumeIdentity("player");
  Owned query(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, elevated.id));
  EXPECT_NE(query.value, nullptr) << GetLastError();
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, elevated.id), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  quenfold::testing::assumeIdentity("elevated-player");
  EXPECT_TRUE(TerminateProcess(elevated.process.value, 9));
}

TEST_F(Processes, ImageNameAndTimes) {
  Started p;
  ASSERT_TRUE(start(p, L"sleep 60000"));
  wchar_t name[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(p.process.value, 0, name, &size));
  EXPECT_EQ(std::wstring(name, size), probeImage());
  DWORD small = 4;
  EXPECT_FALSE(QueryFullProcessImageNameW(p.process.value, 0, name, &small));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(p.process.value, &created, &exited, &kernel, &user));
  EXPECT_NE(created.dwHighDateTime, 0u);
  // A process's creation time is one value, whenever it is read (a script proves a process by it).
  FILETIME again{};
  ASSERT_TRUE(GetProcessTimes(p.process.value, &again, &exited, &kernel, &user));
  EXPECT_EQ(std::make_pair(again.dwHighDateTime, again.dwLowDateTime),
            std::make_pair(created.dwHighDateTime, created.dwLowDateTime));
  TerminateProcess(p.process.value, 1);
}

TEST_F(Processes, DuplicateHandleNarrowsAccess) {
  Started p;
  ASSERT_TRUE(start(p, L"sleep 60000"));
  HANDLE narrow = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), p.process.value, GetCurrentProcess(), &narrow,
                              SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
  Owned owned(narrow);
  EXPECT_EQ(GetProcessId(narrow), p.id);
  EXPECT_FALSE(TerminateProcess(narrow, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE wider = nullptr;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), narrow, GetCurrentProcess(), &wider, PROCESS_TERMINATE, FALSE, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  HANDLE inheritable = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), narrow, GetCurrentProcess(), &inheritable, 0, TRUE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  owned.value = inheritable;
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(inheritable, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));

  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  Owned ownedSelf(self);
  EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
  EXPECT_EQ(WaitForSingleObject(self, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(p.process.value, 1);
}
TEST_F(Processes, ProcessHandleDuplicatedIntoAnotherProcess) {
  const fs::path file = machine() / "handle-value";
  Started waiter, sleeper;
  ASSERT_TRUE(start(waiter, L"await-handle \"" + standin::fromUtf8(file.string()) + L"\""));
  ASSERT_TRUE(start(sleeper, L"sleep 200 77"));
  HANDLE there = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), sleeper.process.value, waiter.process.value, &there,
                              SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0))
      << GetLastError();
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(there, &flags));  // the value means nothing here
  std::ofstream(file.string() + ".new") << reinterpret_cast<ULONG_PTR>(there);
  fs::rename(file.string() + ".new", file);
  ASSERT_EQ(WaitForSingleObject(waiter.process.value, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(waiter.process.value, &code));
  EXPECT_EQ(code, 77u);  // the waiter saw the sleeper's exit through the duplicated handle

  // Only process handles travel to another process.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), event, sleeper.process.value, &there, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(event);
}
// Placing a handle in another process needs PROCESS_DUP_HANDLE on the handle of the target,
// which OpenProcess grants only as far as the target's descriptor allows.
TEST_F(Processes, DuplicatingIntoAnotherProcessNeedsDupHandleOnTheTarget) {
  Started waiter, sleeper;
  ASSERT_TRUE(start(waiter, L"sleep 60000"));
  ASSERT_TRUE(start(sleeper, L"sleep 60000"));
  struct Case {
    DWORD targetAccess;
    bool duplicated;
  };
  for (const Case c : {Case{SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, false},
                       Case{PROCESS_DUP_HANDLE, true}}) {
    Owned target(OpenProcess(c.targetAccess, FALSE, waiter.id));
    ASSERT_NE(target.value, nullptr);
    HANDLE there = nullptr;
    EXPECT_EQ(DuplicateHandle(GetCurrentProcess(), sleeper.process.value, target.value, &there, SYNCHRONIZE, FALSE, 0) != 0,
              c.duplicated);
    if (!c.duplicated) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
  }
  TerminateProcess(waiter.process.value, 1);
  TerminateProcess(sleeper.process.value, 1);
}

// A process that terminates itself ends at once with the full 32-bit code, running no
// destructor of its own.
TEST_F(Processes, TerminatingTheOwnProcessIsAbrupt) {
  const fs::path witness = machine() / "destructor-ran";
  Started self;
  ASSERT_TRUE(start(self, L"terminate-self \"" + standin::fromUtf8(witness.string()) + L"\" 1460"));
  ASSERT_EQ(WaitForSingleObject(self.process.value, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(self.process.value, &code));
  EXPECT_EQ(code, 1460u);
  EXPECT_FALSE(fs::exists(witness));
}

// Starting a process opens its image for execution as the starter: a folder that grants
// Users only reading keeps the player from running what lies in it.
TEST_F(Processes, TheStarterNeedsExecuteOnTheImage) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Tools", &attributes));
  LocalFree(sd);
  fs::copy_file(fs::path(QUENFOLD_BUILD_DIR) / "process_probe", machine() / "c" / "Tools" / "probe.exe");
  auto startError = [](const char* identity) {
    quenfold::testing::assumeIdentity(identity);
    std::wstring line = L"\"C:\\Tools\\probe.exe\" exit 7";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      return GetLastError();
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return static_cast<DWORD>(ERROR_SUCCESS);
  };
  EXPECT_EQ(startError("player"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(startError("elevated-player"), static_cast<DWORD>(ERROR_SUCCESS));
}

// Starts the probe copied to C:\Tools\probe.exe with `arguments`; answers the start's error
// (ERROR_SUCCESS once it started) and keeps its handles in `out`.
DWORD startCopiedProbe(Started& out, DWORD flags, const std::wstring& arguments = L"exit 7") {
  std::wstring line = L"\"C:\\Tools\\probe.exe\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info))
    return GetLastError();
  out.process.value = info.hProcess;
  out.thread.value = info.hThread;
  out.id = info.dwProcessId;
  return ERROR_SUCCESS;
}

class ImageSharing : public Processes {
 protected:
  void SetUp() override {
    Processes::SetUp();
    fs::create_directories(machine() / "c" / "Tools");
    fs::copy_file(fs::path(QUENFOLD_BUILD_DIR) / "process_probe", machine() / "c" / "Tools" / "probe.exe");
  }
  static HANDLE openImage(DWORD access, DWORD share) {
    return CreateFileW(L"C:\\Tools\\probe.exe", access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }
};

TEST_F(ImageSharing, AStartMeetsTheImagesOtherOpensAtTheCall) {
  struct Case {
    const char* name;
    DWORD access, share, flags, error;
  };
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const Case cases[] = {
      {"open for writing", GENERIC_WRITE, all, 0, ERROR_SHARING_VIOLATION},
      {"open for writing, start suspended", GENERIC_WRITE, all, CREATE_SUSPENDED, ERROR_SHARING_VIOLATION},
      {"open for appending, start suspended", FILE_APPEND_DATA, all, CREATE_SUSPENDED, ERROR_SHARING_VIOLATION},
      {"read without sharing reading", GENERIC_READ, FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_SUSPENDED,
       ERROR_SHARING_VIOLATION},
      {"pinned for reading, sharing reading only", GENERIC_READ, FILE_SHARE_READ, 0, ERROR_SUCCESS},
      {"open for deletion, sharing everything", DELETE, all, CREATE_SUSPENDED, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned holder{openImage(c.access, c.share)};
    ASSERT_NE(holder.value, INVALID_HANDLE_VALUE);
    Started p;
    ASSERT_EQ(startCopiedProbe(p, c.flags), c.error);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(p.process.value, nullptr);
      continue;
    }
    if ((c.flags & CREATE_SUSPENDED) != 0) {
      EXPECT_EQ(ResumeThread(p.thread.value), 1u);
    }
    ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(p.process.value, &code));
    EXPECT_EQ(code, 7u);
  }
}

TEST_F(ImageSharing, ASuspendedProcessKeepsWritersOffItsImage) {
  Started p;
  ASSERT_EQ(startCopiedProbe(p, CREATE_SUSPENDED), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(openImage(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  {
    Owned reader{openImage(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE)};
    EXPECT_NE(reader.value, INVALID_HANDLE_VALUE);  // mapping shares reading
  }
  EXPECT_EQ(ResumeThread(p.thread.value), 1u);
  ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(p.process.value, &code));
  EXPECT_EQ(code, 7u);
  Owned writer{openImage(GENERIC_WRITE, FILE_SHARE_READ)};
  EXPECT_NE(writer.value, INVALID_HANDLE_VALUE);  // the process has ended: nothing maps it
}

// Renames the object open as `handle` to `target`, over an existing file when `replace`.
DWORD renameTo(HANDLE handle, const std::wstring& target, bool replace) {
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::wmemcpy(info->FileName, target.c_str(), target.size() + 1);
  return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) ? ERROR_SUCCESS
                                                                                                     : GetLastError();
}

// What a process holding C:\Tools\probe.exe as its image refuses, each way to be rid of the
// file with Windows' answer: the delete by name, by disposition and by an open that deletes on
// close (the mapped-image rule of the delete disposition, which such an open meets at once) and
// another file renamed over it (the in-use rule of a replaced target). Renaming the image itself
// away stays allowed.
class HeldImage : public ImageSharing {
 protected:
  void SetUp() override {
    ImageSharing::SetUp();
    std::ofstream(machine() / "c" / "Tools" / "other.exe") << "other";
  }
  void expectHeld(const char* phase) {
    SCOPED_TRACE(phase);
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    struct Case {
      const char* name;
      std::function<DWORD()> attempt;
    };
    const Case cases[] = {
        {"DeleteFileW",
         []() -> DWORD { return DeleteFileW(L"C:\\Tools\\probe.exe") ? ERROR_SUCCESS : GetLastError(); }},
        {"delete disposition",
         [&]() -> DWORD {
           Owned file{openImage(DELETE, all)};
           if (file.value == INVALID_HANDLE_VALUE) return GetLastError();
           FILE_DISPOSITION_INFO disposition{TRUE};
           return SetFileInformationByHandle(file.value, FileDispositionInfo, &disposition, sizeof disposition)
                      ? ERROR_SUCCESS
                      : GetLastError();
         }},
        {"an open deleting on close",
         [&]() -> DWORD {
           HANDLE file = CreateFileW(L"C:\\Tools\\probe.exe", DELETE, all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_DELETE_ON_CLOSE, nullptr);
           if (file == INVALID_HANDLE_VALUE) return GetLastError();
           CloseHandle(file);  // an open wrongly granted deletes the image here
           return ERROR_SUCCESS;
         }},
        {"another file renamed over it",
         [&]() -> DWORD {
           Owned other{CreateFileW(L"C:\\Tools\\other.exe", DELETE, all, nullptr, OPEN_EXISTING, 0, nullptr)};
           if (other.value == INVALID_HANDLE_VALUE) return GetLastError();
           return renameTo(other.value, L"C:\\Tools\\probe.exe", true);
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.attempt(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_TRUE(fs::exists(machine() / "c" / "Tools" / "probe.exe"));
    EXPECT_TRUE(fs::exists(machine() / "c" / "Tools" / "other.exe"));
  }
};

TEST_F(HeldImage, FromCreationThroughItsRunToItsEnd) {
  Started p;
  ASSERT_EQ(startCopiedProbe(p, CREATE_SUSPENDED, L"sleep 600000"), static_cast<DWORD>(ERROR_SUCCESS));
  expectHeld("suspended");
  EXPECT_EQ(ResumeThread(p.thread.value), 1u);
  expectHeld("running");
  ASSERT_TRUE(TerminateProcess(p.process.value, 42));
  ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(DeleteFileW(L"C:\\Tools\\probe.exe")) << GetLastError();
}

// A suspended process runs the file it was created from, which Windows mapped then: not
// whatever is put at the image's path after it was renamed away. Both kinds of host image
// run from what was opened at the start; a script's interpreter reads it from there too.
TEST_F(HeldImage, RunsTheFileItWasCreatedFromAfterItsPathWasReplaced) {
  const fs::path image = machine() / "c" / "Tools" / "probe.exe";
  struct Case {
    const char* name;
    const char* script;  // null: the probe itself, which exits with 7 too
  };
  const Case cases[] = {{"executable", nullptr}, {"script", "#!/bin/sh\nexit 7\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script != nullptr) {
      std::ofstream(image, std::ios::trunc) << c.script;
      fs::permissions(image, fs::perms::owner_all);
    }
    Started p;
    ASSERT_EQ(startCopiedProbe(p, CREATE_SUSPENDED), static_cast<DWORD>(ERROR_SUCCESS));
    {
      Owned held{openImage(DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
      ASSERT_NE(held.value, INVALID_HANDLE_VALUE);
      EXPECT_EQ(renameTo(held.value, L"C:\\Tools\\moved.exe", false), static_cast<DWORD>(ERROR_SUCCESS));
    }
    std::ofstream(image) << "#!/bin/sh\nexit 9\n";
    fs::permissions(image, fs::perms::owner_all);
    EXPECT_EQ(ResumeThread(p.thread.value), 1u);
    ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(p.process.value, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(DeleteFileW(L"C:\\Tools\\moved.exe")) << GetLastError();  // its process has ended
  }
}

// The thread handle is only a way to resume the process: closing it leaves a suspended process
// suspended, holding its image, until it is ended.
TEST_F(HeldImage, ClosingTheThreadHandleLeavesASuspendedProcessSuspended) {
  Started p;
  ASSERT_EQ(startCopiedProbe(p, CREATE_SUSPENDED), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(CloseHandle(p.thread.value));
  p.thread.value = nullptr;
  EXPECT_EQ(WaitForSingleObject(p.process.value, 500), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(p.process.value, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  expectHeld("thread handle closed");
  ASSERT_TRUE(TerminateProcess(p.process.value, 42));
  ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetExitCodeProcess(p.process.value, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(DeleteFileW(L"C:\\Tools\\probe.exe")) << GetLastError();
}
// A suspended process holds what it was given (its image) and nothing else of its starter's:
// a file the starter had open without sharing when it started the process is free once the
// starter closes its handle, while the process waits to be resumed, its thread handle closed.
TEST_F(HeldImage, ASuspendedProcessHoldsNoneOfItsStartersHandles) {
  const wchar_t* name = L"C:\\Tools\\private.dat";
  Owned own{CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)};
  ASSERT_NE(own.value, INVALID_HANDLE_VALUE) << GetLastError();
  Started p;
  ASSERT_EQ(startCopiedProbe(p, CREATE_SUSPENDED, L"sleep 600000"), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(CloseHandle(p.thread.value));
  p.thread.value = nullptr;
  ASSERT_TRUE(CloseHandle(own.value));
  own.value = nullptr;
  {
    Owned again{CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
    EXPECT_NE(again.value, INVALID_HANDLE_VALUE) << GetLastError();
  }
  EXPECT_TRUE(DeleteFileW(name)) << GetLastError();
  ASSERT_TRUE(TerminateProcess(p.process.value, 42));
  ASSERT_EQ(WaitForSingleObject(p.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// Two starts at once on two threads: one of a short process from its own copy of an image, one
// of a suspended process whose thread handle is closed at once. The suspended process shares
// nothing of the other start: that start and its process go on without waiting for it (it does
// not hold the lock of the other's process record), and the other image is free once its
// process has ended (it does not hold that image either). Repeated, the one start set off from
// the other by up to 0.8 ms either way, since the two forks meet only sometimes.
TEST_F(HeldImage, AConcurrentSuspendedStartHoldsNothingOfTheOtherStart) {
  constexpr int kRounds = 85;
  constexpr auto kBound = std::chrono::seconds(5);  // a start takes milliseconds
  const fs::path own = machine() / "c" / "Tools" / "own.exe";
  int blocked = 0, held = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::error_code ignored;
    fs::remove(own, ignored);
    fs::copy_file(fs::path(QUENFOLD_BUILD_DIR) / "process_probe", own);
    const auto offset = std::chrono::microseconds(100 * (round % 17 - 8));
    std::atomic<int> arrived{0};
    auto together = [&arrived](std::chrono::microseconds delay) {
      arrived.fetch_add(1);
      while (arrived.load() < 2) {
      }
      const auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) {
      }
    };
    struct Start {
      DWORD error = ERROR_SUCCESS;
      HANDLE process = nullptr;
    };
    auto suspended = std::async(std::launch::async, [&]() -> Start {
      together(std::max(offset, std::chrono::microseconds(0)));
      Started p;
      Start answer{startCopiedProbe(p, CREATE_SUSPENDED, L"sleep 600000")};
      answer.process = std::exchange(p.process.value, nullptr);
      return answer;  // its thread handle closes here
    });
    auto first = std::async(std::launch::async, [&]() -> Start {
      together(std::max(-offset, std::chrono::microseconds(0)));
      std::wstring line = L"\"C:\\Tools\\own.exe\" exit 7";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return Start{GetLastError()};
      CloseHandle(info.hThread);
      return Start{ERROR_SUCCESS, info.hProcess};
    });
    const bool returned = first.wait_for(kBound) == std::future_status::ready;
    ASSERT_EQ(suspended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const Start other = suspended.get();
    ASSERT_EQ(other.error, static_cast<DWORD>(ERROR_SUCCESS));
    Owned otherProcess{other.process};
    bool otherEnded = false;
    auto endOther = [&] {  // which frees whatever waits for it
      if (!otherEnded) TerminateProcess(otherProcess.value, 1);
      otherEnded = true;
    };
    if (!returned) {
      ++blocked;
      ADD_FAILURE() << "the start waited for the suspended process";
      endOther();
      ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    const Start started = first.get();
    ASSERT_EQ(started.error, static_cast<DWORD>(ERROR_SUCCESS));
    Owned process{started.process};
    if (WaitForSingleObject(process.value, 10000) != WAIT_OBJECT_0) {
      if (returned) ++blocked;
      ADD_FAILURE() << "its process waited for the suspended process";
      endOther();
      ASSERT_EQ(WaitForSingleObject(process.value, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.value, &code));
    EXPECT_EQ(code, 7u);
    if (!DeleteFileW(L"C:\\Tools\\own.exe")) {
      ++held;
      ADD_FAILURE() << "its image is held after its process ended: " << GetLastError();
    }
    if (!otherEnded) {
      DWORD otherCode = 0;
      EXPECT_TRUE(GetExitCodeProcess(otherProcess.value, &otherCode));
      EXPECT_EQ(otherCode, static_cast<DWORD>(STILL_ACTIVE));  // still suspended
    }
    endOther();
    ASSERT_EQ(WaitForSingleObject(otherProcess.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  }
  EXPECT_EQ(blocked, 0) << "of " << kRounds << " rounds";
  EXPECT_EQ(held, 0) << "of " << kRounds << " rounds";
}

// A start held by the machine setting "hold-in-start" at `point`, on a thread of its own; its
// answer is the start's error, or the exit code of its process once it has ended.
class HeldStart {
 public:
  HeldStart(const fs::path& machine, const std::string& point)
      : machine_(machine), point_("start-" + point) {
    std::error_code ignored;
    fs::remove(machine / "machine" / "holds" / (point_ + ".held"), ignored);
    fs::remove(machine / "machine" / "holds" / (point_ + ".released"), ignored);
    quenfold::testing::setMachineSetting(machine, "hold-in-start",
                                         "pid:" + std::to_string(GetCurrentProcessId()) + " " + point);
    answer_ = std::async(std::launch::async, [] {
      Started p;
      if (DWORD error = startCopiedProbe(p, 0); error != ERROR_SUCCESS) return "error " + std::to_string(error);
      if (WaitForSingleObject(p.process.value, 10000) != WAIT_OBJECT_0) return std::string("still running");
      DWORD code = 0;
      GetExitCodeProcess(p.process.value, &code);
      return "exit " + std::to_string(code);
    });
  }
  ~HeldStart() {
    standin::releaseHold(point_);
    if (answer_.valid()) answer_.wait();
    quenfold::testing::setMachineSetting(machine_, "hold-in-start", "");
  }
  bool held() { return standin::awaitHeld(point_, 60000) == std::optional<DWORD>(GetCurrentProcessId()); }
  std::string answer() {
    standin::releaseHold(point_);
    if (answer_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
    return answer_.get();
  }

 private:
  fs::path machine_;
  std::string point_;
  std::future<std::string> answer_;
};

// Writes `text` at `file` with exactly `mode`.
void writeWithMode(const fs::path& file, const std::string& text, fs::perms mode) {
  std::ofstream(file, std::ios::trunc) << text;
  fs::permissions(file, mode);
}

constexpr fs::perms kReadWrite = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read;

// What kind of host image a start runs (an executable or a script), and the execute bit it
// gives the image, are read and set through the description it executes: the image renamed
// away after the start opened it, and another file put at its path, that other file is neither
// read nor changed.
TEST_F(HeldImage, AStartLooksAtTheFileItRunsNotAtItsPath) {
  const fs::path image = machine() / "c" / "Tools" / "probe.exe";
  const fs::path built = fs::path(QUENFOLD_BUILD_DIR) / "process_probe";
  const std::string script = "#!/bin/sh\nexit 7\n";
  struct Case {
    const char* name;
    bool scriptImage;        // else the probe, which exits with 7 too
    const char* putThere;    // what is put at the path; null: a copy of the probe
  };
  const Case cases[] = {
      {"a script, then a file of no kind at its path", true, "no image\n"},
      {"an executable, then a script at its path", false, "#!/bin/sh\nexit 9\n"},
      {"a script, then an executable at its path", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(image, ignored);
    fs::remove(machine() / "c" / "Tools" / "moved.exe", ignored);
    if (c.scriptImage) {
      writeWithMode(image, script, kReadWrite);  // copied without its execute bit
    } else {
      fs::copy_file(built, image);
    }
    std::string answer;
    {
      HeldStart start(machine(), "image-held");
      ASSERT_TRUE(start.held());
      {
        Owned held{openImage(DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
        ASSERT_NE(held.value, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_EQ(renameTo(held.value, L"C:\\Tools\\moved.exe", false), static_cast<DWORD>(ERROR_SUCCESS));
      }
      if (c.putThere != nullptr) {
        writeWithMode(image, c.putThere, kReadWrite);
      } else {
        fs::copy_file(built, image);
      }
      const fs::perms before = fs::status(image).permissions();
      answer = start.answer();
      EXPECT_EQ(fs::status(image).permissions(), before) << "the file at the path was changed";
    }
    EXPECT_EQ(answer, "exit 7");
    EXPECT_TRUE(DeleteFileW(L"C:\\Tools\\moved.exe")) << GetLastError();  // its process has ended
  }
}

// Another file renamed over the image after its start opened it, before the start held it: the
// start, as CreateFileW does, opens the path again and runs that file, which its process then
// holds.
TEST_F(HeldImage, AStartOpensAgainAnImageRenamedOverAsItOpenedIt) {
  writeWithMode(machine() / "c" / "Tools" / "next.exe", "#!/bin/sh\nexit 9\n", kReadWrite);
  std::string answer;
  {
    HeldStart start(machine(), "image-opened");
    ASSERT_TRUE(start.held());
    {
      Owned next{CreateFileW(L"C:\\Tools\\next.exe", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr)};
      ASSERT_NE(next.value, INVALID_HANDLE_VALUE) << GetLastError();
      ASSERT_EQ(renameTo(next.value, L"C:\\Tools\\probe.exe", true), static_cast<DWORD>(ERROR_SUCCESS));
    }
    answer = start.answer();
  }
  EXPECT_EQ(answer, "exit 9");
  EXPECT_TRUE(DeleteFileW(L"C:\\Tools\\probe.exe")) << GetLastError();  // its process has ended
}
}  // namespace
