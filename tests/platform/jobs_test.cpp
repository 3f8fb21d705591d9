// Jobs and process containment: membership before resumption, kill-on-close (also at the
// holder's death), the one-process limit and the child-process policy enforced against
// CreateProcessW and raw forks, termination, the descriptor of a job made without one,
// mitigation policies, suspended starts altered by a machine setting; anonymous pipes, the
// NUL device, inherited standard handles and the profile folder of a token.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <userenv.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
  Owned(Owned&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  ~Owned() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
  HANDLE release() { return std::exchange(value, nullptr); }
};

std::wstring image(const char* name) { return standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / name).text(); }

HANDLE newJob(DWORD flags, DWORD activeLimit = 0) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  EXPECT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = flags;
  limits.BasicLimitInformation.ActiveProcessLimit = activeLimit;
  EXPECT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  return job;
}

struct Options {
  HANDLE job = nullptr;
  DWORD childPolicy = 0;
  DWORD64 mitigation = 0;
  HANDLE stdio[3] = {nullptr, nullptr, nullptr};
  bool handleList = false;
  bool suspended = false;
};

struct Child {
  Owned process, thread;
  DWORD id = 0;
  DWORD error = 0;  // of a refused creation
};

Child start(const std::wstring& program, const std::wstring& arguments, const Options& options) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 4, 0, &size);
  std::string buffer(size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  EXPECT_TRUE(InitializeProcThreadAttributeList(list, 4, 0, &size));
  HANDLE job = options.job;
  DWORD childPolicy = options.childPolicy;
  DWORD64 mitigation = options.mitigation;
  HANDLE handles[3] = {options.stdio[0], options.stdio[1], options.stdio[2]};
  if (job != nullptr) UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job, nullptr, nullptr);
  if (childPolicy != 0)
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY, &childPolicy, sizeof childPolicy,
                              nullptr, nullptr);
  if (mitigation != 0)
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &mitigation, sizeof mitigation, nullptr,
                              nullptr);
  if (options.handleList)
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  if (options.stdio[0] != nullptr || options.stdio[1] != nullptr || options.stdio[2] != nullptr) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = options.stdio[0];
    startup.StartupInfo.hStdOutput = options.stdio[1];
    startup.StartupInfo.hStdError = options.stdio[2];
  }
  startup.lpAttributeList = list;
  std::wstring line = L"\"" + program + L"\" " + arguments;
  PROCESS_INFORMATION info{};
  Child child;
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (options.suspended ? CREATE_SUSPENDED : 0);
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup.StartupInfo,
                     &info)) {
    child.process.value = info.hProcess;
    child.thread.value = info.hThread;
    child.id = info.dwProcessId;
  } else {
    child.error = GetLastError();
  }
  DeleteProcThreadAttributeList(list);
  return child;
}

DWORD activeProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  DWORD length = 0;
  EXPECT_TRUE(QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, &length));
  return accounting.ActiveProcesses;
}

DWORD exitCodeOf(HANDLE process) {
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  return code;
}

class JobsTest : public quenfold::testing::MachineTest {};

TEST_F(JobsTest, MembershipIsSetBeforeResumeAndKillOnCloseEndsTheMember) {
  Owned job{newJob(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)};
  Options options;
  options.job = job.value;
  options.suspended = true;
  Child member = start(image("process_probe"), L"sleep 600000", options);
  ASSERT_EQ(member.error, 0u);
  BOOL inJob = FALSE;
  ASSERT_TRUE(IsProcessInJob(member.process.value, job.value, &inJob));
  EXPECT_TRUE(inJob);
  ASSERT_TRUE(IsProcessInJob(member.process.value, nullptr, &inJob));
  EXPECT_TRUE(inJob);
  ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), job.value, &inJob));
  EXPECT_FALSE(inJob);
  EXPECT_EQ(activeProcesses(job.value), 1u);
  EXPECT_EQ(ResumeThread(member.thread.value), 1u);
  EXPECT_EQ(WaitForSingleObject(member.process.value, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  CloseHandle(job.release());
  EXPECT_EQ(WaitForSingleObject(member.process.value, 10000), WAIT_OBJECT_0);
}

TEST_F(JobsTest, WithoutKillOnCloseTheMemberOutlivesTheJob) {
  Owned job{newJob(0)};
  Options options;
  options.job = job.value;
  Child member = start(image("process_probe"), L"sleep 600000", options);
  ASSERT_EQ(member.error, 0u);
  CloseHandle(job.release());
  EXPECT_EQ(WaitForSingleObject(member.process.value, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(TerminateProcess(member.process.value, 9));
}

TEST_F(JobsTest, KillOnCloseActsWhenTheHolderDies) {
  // A named job's name goes with its last holder: the next open finds nothing and ends the
  // member at once, before the job's monitor gets there.
  for (const std::string name : {"", "Global\\ProbeHeld"}) {
    SCOPED_TRACE(name);
    const fs::path idFile = machine() / "member.id";
    std::vector<std::string> argv = {(fs::path(QUENFOLD_BUILD_DIR) / "job_probe").string(), "hold", idFile.string(),
                                     (fs::path(QUENFOLD_BUILD_DIR) / "process_probe").string()};
    if (!name.empty()) argv.push_back(name);
    auto result = quenfold::testing::runInMachine(machine(), argv);
    ASSERT_EQ(result.exitCode, 3u) << result.err;
    DWORD id = 0;
    std::ifstream(idFile) >> id;
    ASSERT_NE(id, 0u);
    Owned member{OpenProcess(SYNCHRONIZE, FALSE, id)};
    if (!name.empty()) {
      EXPECT_EQ(OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, standin::fromUtf8(name).c_str()), nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    if (member.value == nullptr) continue;  // already gone
    EXPECT_EQ(WaitForSingleObject(member.value, 10000), WAIT_OBJECT_0);
  }
}

// A job's name finds the one job of that name until its last handle closes; a second creator
// opens it (ERROR_ALREADY_EXISTS) and keeps its descriptor. Names ignore letter case; a bare
// name is local to the caller's session, which in session 0 is the global namespace.
TEST_F(JobsTest, NamedJobsAreOneObjectUntilTheirLastHandleCloses) {
  Owned first{CreateJobObjectW(nullptr, L"Global\\Children")};
  ASSERT_NE(first.value, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  Options options;
  options.job = first.value;
  Child member = start(image("process_probe"), L"sleep 600000", options);
  ASSERT_EQ(member.error, 0u);

  Owned opened{OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, L"global\\CHILDREN")};
  ASSERT_NE(opened.value, nullptr) << GetLastError();
  EXPECT_EQ(activeProcesses(opened.value), 1u);
  Owned again{CreateJobObjectW(nullptr, L"Global\\Children")};
  ASSERT_NE(again.value, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(activeProcesses(again.value), 1u);
  // The elevated player runs in session 1: its local namespace is its own.
  EXPECT_EQ(OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, L"Children"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, L"Global\\Children\\Deeper"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  quenfold::testing::assumeIdentity("system", 0);
  Owned local{OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, L"Local\\Children")};
  EXPECT_NE(local.value, nullptr) << GetLastError();
  quenfold::testing::assumeIdentity("elevated-player");

  ASSERT_TRUE(TerminateProcess(member.process.value, 9));
  ASSERT_EQ(WaitForSingleObject(member.process.value, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(activeProcesses(opened.value), 0u);
  for (Owned* handle : {&first, &opened, &again, &local}) CloseHandle(handle->release());
  EXPECT_EQ(OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, L"Global\\Children"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Opening a job checks its descriptor; GetSecurityInfo reads that descriptor back and needs
// READ_CONTROL like any kernel object.
TEST_F(JobsTest, NamedJobsCheckAccessAndShowTheirDescriptor) {
  const std::wstring sddl = L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x4;;;BA)";
  PSECURITY_DESCRIPTOR given = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &given, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, given, FALSE};
  quenfold::testing::assumeIdentity("system", 0);
  Owned job{CreateJobObjectW(&attributes, L"Global\\Private")};
  LocalFree(given);
  ASSERT_NE(job.value, nullptr) << GetLastError();
  PSECURITY_DESCRIPTOR read = nullptr;
  ASSERT_EQ(GetSecurityInfo(job.value, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &read),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      read, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(std::wstring(text), L"O:SYD:P(A;;GA;;;SY)(A;;LC;;;BA)");
  LocalFree(text);
  LocalFree(read);
  EXPECT_EQ(GetSecurityInfo(job.value, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            &read),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Administrators may query, nothing more; the player may not open it at all.
  quenfold::testing::assumeIdentity("elevated-player");
  Owned query{OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, L"Global\\Private")};
  ASSERT_NE(query.value, nullptr) << GetLastError();
  EXPECT_EQ(GetSecurityInfo(query.value, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            &read),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(OpenJobObjectW(JOB_OBJECT_QUERY | READ_CONTROL, FALSE, L"Global\\Private"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateJobObjectW(nullptr, L"Global\\Private"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  quenfold::testing::assumeIdentity("player");
  EXPECT_EQ(OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, L"Global\\Private"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // A new DACL set through the creator's handle decides the next open.
  quenfold::testing::assumeIdentity("system", 0);
  PSECURITY_DESCRIPTOR wider = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;0x00020004;;;BA)", SDDL_REVISION_1,
                                                                   &wider, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(wider, &present, &dacl, &defaulted));
  EXPECT_EQ(SetSecurityInfo(job.value, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(wider);
  quenfold::testing::assumeIdentity("elevated-player");
  Owned readable{OpenJobObjectW(JOB_OBJECT_QUERY | READ_CONTROL, FALSE, L"Global\\Private")};
  EXPECT_NE(readable.value, nullptr) << GetLastError();
}

// A job made without a descriptor takes the default DACL of its creator's token: SYSTEM's
// lets Administrators read and execute it, a standard user's does not name them at all.
TEST_F(JobsTest, AJobWithoutADescriptorTakesItsCreatorsDefaultDacl) {
  struct Case {
    const char* creator;
    std::optional<std::uint32_t> session;
    const wchar_t* dacl;  // null: names the creator's own SID, which differs per machine
    bool administratorsQuery, administratorsTerminate;
  };
  const Case cases[] = {
      {"system", 0, L"D:(A;;GA;;;SY)(A;;GXGR;;;BA)", true, false},
      {"elevated-player", std::nullopt, L"D:(A;;GA;;;BA)(A;;GA;;;SY)", true, true},
      {"standard-user", std::nullopt, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.creator);
    quenfold::testing::assumeIdentity(c.creator, c.session);
    Owned job{CreateJobObjectW(nullptr, L"Global\\Defaulted")};
    ASSERT_NE(job.value, nullptr) << GetLastError();
    PSECURITY_DESCRIPTOR read = nullptr;
    ASSERT_EQ(GetSecurityInfo(job.value, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &read),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(read, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    if (c.dacl != nullptr) {
      EXPECT_EQ(std::wstring(text), c.dacl);
    } else {
      EXPECT_EQ(std::wstring(text).find(L";;;BA)"), std::wstring::npos) << std::wstring(text);
    }
    LocalFree(text);
    LocalFree(read);

    quenfold::testing::assumeIdentity("elevated-player");
    Owned query{OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, L"Global\\Defaulted")};
    EXPECT_EQ(query.value != nullptr, c.administratorsQuery) << GetLastError();
    Owned terminate{OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, L"Global\\Defaulted")};
    EXPECT_EQ(terminate.value != nullptr, c.administratorsTerminate) << GetLastError();
  }
}

// A process that may have no descendants is refused by CreateProcessW with the Windows
// code and by the host when it forks on its own.
TEST_F(JobsTest, OneProcessJobsAndRestrictedPolicyRefuseEveryDescendant) {
  struct Case {
    const char* name;
    DWORD limitFlags;
    DWORD childPolicy;
    DWORD createProcess;
  };
  const Case cases[] = {
      {"one-process job", JOB_OBJECT_LIMIT_ACTIVE_PROCESS, 0, ERROR_NOT_ENOUGH_QUOTA},
      {"restricted child policy", 0, PROCESS_CREATION_CHILD_PROCESS_RESTRICTED, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned job{newJob(c.limitFlags | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 1)};
    const fs::path report = machine() / (std::string(c.name) + ".json");
    Options options;
    options.job = job.value;
    options.childPolicy = c.childPolicy;
    Child child = start(image("job_probe"), L"spawn \"" + standin::fromUtf8(report.string()) + L"\"", options);
    ASSERT_EQ(child.error, 0u);
    ASSERT_EQ(WaitForSingleObject(child.process.value, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(child.process.value), 0u);
    auto seen = nlohmann::json::parse(std::ifstream(report));
    EXPECT_EQ(seen["createProcess"], c.createProcess);
    EXPECT_EQ(seen["fork"], EAGAIN);
    EXPECT_EQ(activeProcesses(job.value), 0u);
  }
}

TEST_F(JobsTest, AJobAtItsLimitTakesNoFurtherProcess) {
  Owned job{newJob(JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 1)};
  Options options;
  options.job = job.value;
  Child first = start(image("process_probe"), L"sleep 600000", options);
  ASSERT_EQ(first.error, 0u);
  Child second = start(image("process_probe"), L"sleep 600000", options);
  EXPECT_EQ(second.error, static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_EQ(activeProcesses(job.value), 1u);
}

TEST_F(JobsTest, TerminateJobObjectEndsMembersWithTheCode) {
  Owned job{newJob(0)};
  Options options;
  options.job = job.value;
  Child member = start(image("process_probe"), L"sleep 600000", options);
  ASSERT_EQ(member.error, 0u);
  ASSERT_TRUE(TerminateJobObject(job.value, 995));
  ASSERT_EQ(WaitForSingleObject(member.process.value, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(exitCodeOf(member.process.value), 995u);
  EXPECT_EQ(activeProcesses(job.value), 0u);
}

TEST_F(JobsTest, OnlyEnforcedLimitsAreAccepted) {
  Owned job{CreateJobObjectW(nullptr, nullptr)};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  EXPECT_FALSE(SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits - 1));
}

TEST_F(JobsTest, MitigationPolicyIsReportedAsCreated) {
  Options options;
  options.mitigation = 0x1110212101111105ull;
  options.suspended = true;
  Child child = start(image("process_probe"), L"exit 0", options);
  ASSERT_EQ(child.error, 0u);
  Child plain = start(image("process_probe"), L"exit 0", Options{.suspended = true});
  ASSERT_EQ(plain.error, 0u);
  struct Case {
    PROCESS_MITIGATION_POLICY policy;
    DWORD withPolicy;
  };
  for (const auto& c : {Case{ProcessDynamicCodePolicy, 0}, Case{ProcessExtensionPointDisablePolicy, 1},
                        Case{ProcessControlFlowGuardPolicy, 1}, Case{ProcessImageLoadPolicy, 7}}) {
    DWORD flags = 0xFF;
    ASSERT_TRUE(GetProcessMitigationPolicy(child.process.value, c.policy, &flags, sizeof flags));
    EXPECT_EQ(flags, c.withPolicy) << c.policy;
    ASSERT_TRUE(GetProcessMitigationPolicy(plain.process.value, c.policy, &flags, sizeof flags));
    EXPECT_EQ(flags, 0u) << c.policy;
  }
  TerminateProcess(child.process.value, 0);
  TerminateProcess(plain.process.value, 0);
}

// The machine setting "suspended-start-altered" changes one thing a starter checks before
// it resumes a suspended process; everything else answers as for an unaltered start.
TEST_F(JobsTest, AnAlteredSuspendedStartChangesOnlyTheAnswerItNames) {
  quenfold::testing::assumeIdentity("system", 0);
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
  TOKEN_STATISTICS ownStatistics{};
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(own, TokenStatistics, &ownStatistics, sizeof ownStatistics, &length));
  CloseHandle(own);
  struct Answers {
    bool inJob;
    DWORD session;
    bool sameLogon;
    DWORD controlFlowGuard;
    DWORD previousSuspendCount;
    bool operator==(const Answers&) const = default;
  };
  struct Case {
    const char* value;  // null: unset
    bool suspended;
    Answers expected;
  };
  const Case cases[] = {
      {nullptr, true, {true, 0, true, 1, 1}},
      {"job", true, {false, 0, true, 1, 1}},
      {"session", true, {true, 1, true, 1, 1}},
      {"logon", true, {true, 0, false, 1, 1}},
      {"mitigations", true, {true, 0, true, 0, 1}},
      {"suspend-count", true, {true, 0, true, 1, 2}},
      {"job", false, {true, 0, true, 1, 0}},  // only suspended starts are altered
      {"unknown", true, {true, 0, true, 1, 1}},
  };
  const fs::path setting = machine() / "machine" / "settings" / "suspended-start-altered";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "unset") + (c.suspended ? ", suspended" : ""));
    if (c.value != nullptr) {
      quenfold::testing::setMachineSetting(machine(), "suspended-start-altered", c.value);
    } else {
      fs::remove(setting);
    }
    Owned job{newJob(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)};
    Options options;
    options.job = job.value;
    options.mitigation = 0x1110212101111105ull;
    options.suspended = c.suspended;
    Child child = start(image("process_probe"), L"sleep 60000", options);
    ASSERT_EQ(child.error, 0u);
    Answers seen{};
    BOOL inJob = FALSE;
    ASSERT_TRUE(IsProcessInJob(child.process.value, job.value, &inJob));
    seen.inJob = inJob != FALSE;
    ASSERT_TRUE(ProcessIdToSessionId(child.id, &seen.session));
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(child.process.value, TOKEN_QUERY, &token));
    TOKEN_STATISTICS statistics{};
    EXPECT_TRUE(GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &length));
    CloseHandle(token);
    seen.sameLogon = statistics.AuthenticationId.LowPart == ownStatistics.AuthenticationId.LowPart &&
                     statistics.AuthenticationId.HighPart == ownStatistics.AuthenticationId.HighPart;
    ASSERT_TRUE(GetProcessMitigationPolicy(child.process.value, ProcessControlFlowGuardPolicy, &seen.controlFlowGuard,
                                           sizeof seen.controlFlowGuard));
    seen.previousSuspendCount = ResumeThread(child.thread.value);
    EXPECT_TRUE(seen == c.expected) << seen.inJob << " " << seen.session << " " << seen.sameLogon << " "
                                    << seen.controlFlowGuard << " " << seen.previousSuspendCount;
    // A job that still holds it ends it however it was altered.
    ASSERT_TRUE(TerminateJobObject(job.value, 9));
    ASSERT_EQ(WaitForSingleObject(child.process.value, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(exitCodeOf(child.process.value), 9u);
  }
}

TEST_F(JobsTest, AnonymousPipePeeksWithoutConsumingAndEndsOnlyWhenEmpty) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 4096));
  Owned reader{read}, writer{write};
  DWORD available = 99;
  ASSERT_TRUE(PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 0u);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(write, "abcdef", 6, &done, nullptr));
  CloseHandle(writer.release());
  char copy[4] = {};
  DWORD copied = 0;
  ASSERT_TRUE(PeekNamedPipe(read, copy, 3, &copied, &available, nullptr));
  EXPECT_EQ(available, 6u);
  EXPECT_EQ(std::string(copy, copied), "abc");
  char all[8] = {};
  ASSERT_TRUE(ReadFile(read, all, sizeof all, &done, nullptr));
  EXPECT_EQ(std::string(all, done), "abcdef");
  EXPECT_FALSE(PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(JobsTest, ListedStandardHandlesReachTheChildAndNothingElse) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inheritable, 4096));
  ASSERT_TRUE(CreatePipe(&errRead, &errWrite, &inheritable, 4096));
  Owned o1{outRead}, o2{outWrite}, e1{errRead}, e2{errWrite};
  Owned input{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr)};
  ASSERT_NE(input.value, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(input.value), static_cast<DWORD>(FILE_TYPE_CHAR));

  // A listed handle that is not inheritable is refused.
  ASSERT_TRUE(SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0));
  Options refused;
  refused.stdio[0] = input.value;
  refused.stdio[1] = outRead;
  refused.stdio[2] = errWrite;
  refused.handleList = true;
  EXPECT_EQ(start(image("job_probe"), L"write 5", refused).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  Options options;
  options.stdio[0] = input.value;
  options.stdio[1] = outWrite;
  options.stdio[2] = errWrite;
  options.handleList = true;
  Child child = start(image("job_probe"), L"write 5", options);
  ASSERT_EQ(child.error, 0u);
  CloseHandle(o2.release());
  CloseHandle(e2.release());
  ASSERT_EQ(WaitForSingleObject(child.process.value, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(exitCodeOf(child.process.value), 0u);  // its input, NUL, read nothing
  char bytes[16] = {};
  DWORD done = 0;
  ASSERT_TRUE(ReadFile(outRead, bytes, sizeof bytes, &done, nullptr));
  EXPECT_EQ(std::string(bytes, done), "xxxxx");
  ASSERT_TRUE(ReadFile(errRead, bytes, sizeof bytes, &done, nullptr));
  EXPECT_EQ(std::string(bytes, done), "err");
  EXPECT_FALSE(ReadFile(outRead, bytes, sizeof bytes, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(JobsTest, ProfileDirectoryFollowsTheTokenAndProbesItsSize) {
  struct Case {
    const char* identity;
    std::wstring profile;
  };
  for (const auto& c : {Case{"system", L"C:\\Windows\\system32\\config\\systemprofile"},
                        Case{"player", L"C:\\Users\\player"}}) {
    SCOPED_TRACE(c.identity);
    quenfold::testing::assumeIdentity(c.identity);
    HANDLE raw = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw));
    Owned token{raw};
    DWORD size = 0;
    EXPECT_FALSE(GetUserProfileDirectoryW(token.value, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_EQ(size, c.profile.size() + 1);
    std::wstring buffer(size, L'?');
    ASSERT_TRUE(GetUserProfileDirectoryW(token.value, buffer.data(), &size));
    EXPECT_EQ(buffer, c.profile + L'\0');
  }
}

}  // namespace
