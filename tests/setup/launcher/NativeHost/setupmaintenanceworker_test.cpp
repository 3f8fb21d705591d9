#include "launcher/NativeHost/setupmaintenanceworker.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>

#include <cwctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/paths.h"
#include "internal/process_table.h"
#include "internal/service_database.h"
#include "internal/unicode.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcherpublisher.h"
#include "support/check_sites.h"
#include "support/eventlog.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/signing.h"

namespace {
const std::wstring kNonce = L"ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

struct WorkerCase {
  const char* name;
  std::vector<std::wstring> args;
  enum { Claimed, NotClaimed, Admission, Runtime } outcome;
  const char* check = nullptr;  // an admission refusal's check, and which of its sites
  int site = 0;
};

class WorkerParse : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerParse, ClaimsExactlyAndRefusesMalformed) {
  const auto& c = GetParam();
  std::vector<std::wstring_view> views(c.args.begin(), c.args.end());
  switch (c.outcome) {
    case WorkerCase::Claimed: {
      auto invocation = QuenfoldSetupMaintenanceWorker::parse(views);
      ASSERT_TRUE(invocation.has_value());
      EXPECT_EQ(invocation->parentPid, 4242u);
      EXPECT_EQ(invocation->mode, QuenfoldSetupMaintenance::Mode::Install);
      EXPECT_EQ(invocation->nonce[0], 0xff);
      EXPECT_EQ(invocation->nonce[31], 0x00);
      break;
    }
    case WorkerCase::NotClaimed:
      EXPECT_FALSE(QuenfoldSetupMaintenanceWorker::parse(views).has_value());
      break;
    case WorkerCase::Admission:
      try {
        QuenfoldSetupMaintenanceWorker::parse(views);
        FAIL() << "accepted";
      } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& e) {
        EXPECT_EQ(e.code().value(), 13);
        EXPECT_EQ(e.file, "setupmaintenanceworker.cpp");
        EXPECT_EQ(e.line, quenfold::testing::checkLine("setup/launcher/NativeHost/setupmaintenanceworker.cpp", c.check, c.site));
        EXPECT_EQ(e.detail, -1);
      }
      break;
    case WorkerCase::Runtime:
      try {
        QuenfoldSetupMaintenanceWorker::parse(views);
        FAIL() << "accepted";
      } catch (const std::system_error&) {
        FAIL() << "mode refusal must not be a system error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Fixed typed maintenance operation required");
      }
      break;
  }
}

std::vector<WorkerCase> workerCases() {
  const std::wstring exe = L"C:\\Quenfold.Setup.exe";
  const std::wstring word = L"--machine-maintenance-worker";
  auto line = [&](std::wstring pid, std::wstring nonce, std::wstring mode) {
    return std::vector<std::wstring>{exe, word, std::move(pid), std::move(nonce), std::move(mode)};
  };
  std::wstring upper = kNonce;
  upper[0] = L'F';
  return {
      {"Valid", line(L"4242", kNonce, L"1"), WorkerCase::Claimed},
      {"OnlyProgram", {exe}, WorkerCase::NotClaimed},
      {"OtherWord", {exe, L"--stage-runtime"}, WorkerCase::NotClaimed},
      {"WordInOtherCase", {exe, L"--Machine-Maintenance-Worker", L"4242", kNonce, L"1"}, WorkerCase::NotClaimed},
      {"WordAlone", {exe, word}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"ThreeArguments", {exe, word, L"4242"}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"FourArguments", {exe, word, L"4242", kNonce}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"SixArguments", {exe, word, L"4242", kNonce, L"1", L"x"}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"EmptyProgram", {L"", word, L"4242", kNonce, L"1"}, WorkerCase::Admission, "Exact maintenance worker arguments"},
      {"PidZero", line(L"0", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID format"},
      {"PidLeadingZero", line(L"0123", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID format"},
      {"PidElevenDigits", line(L"12345678901", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID format"},
      {"PidLetter", line(L"42x2", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID digit"},
      {"PidTooLarge", line(L"4294967296", kNonce, L"1"), WorkerCase::Admission, "Maintenance parent PID range", 0},
      {"PidOwn", line(std::to_wstring(GetCurrentProcessId()), kNonce, L"1"), WorkerCase::Admission,
       "Maintenance parent PID range", 1},
      {"Nonce63", line(L"4242", kNonce.substr(1), L"1"), WorkerCase::Admission, "Fixed maintenance nonce"},
      {"Nonce65", line(L"4242", kNonce + L"f", L"1"), WorkerCase::Admission, "Fixed maintenance nonce"},
      {"NonceUpperCase", line(L"4242", upper, L"1"), WorkerCase::Admission, "Canonical maintenance nonce"},
      {"NonceAllZero", line(L"4242", std::wstring(64, L'0'), L"1"), WorkerCase::Admission, "Nonzero maintenance nonce"},
      // The mode is read before the nonce's characters: a malformed nonce with a wrong mode
      // is the plain runtime error, not an admission failure.
      {"NonceUpperCaseModeThree", line(L"4242", upper, L"3"), WorkerCase::Runtime},
      {"NonceAllZeroModeThree", line(L"4242", std::wstring(64, L'0'), L"3"), WorkerCase::Runtime},
      {"ModeTwo", line(L"4242", kNonce, L"2"), WorkerCase::Runtime},
      {"ModeThree", line(L"4242", kNonce, L"3"), WorkerCase::Runtime},
      {"ModeLeadingZero", line(L"4242", kNonce, L"01"), WorkerCase::Runtime},
      {"ModeSix", line(L"4242", kNonce, L"6"), WorkerCase::Runtime},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerParse, ::testing::ValuesIn(workerCases()),
                         [](const auto& info) { return std::string(info.param.name); });
// ---- the worker's proof of its parent ----

namespace Worker = QuenfoldSetupMaintenanceWorker;
constexpr const char* kWorkerUnit = "setup/launcher/NativeHost/setupmaintenanceworker.cpp";

// Parents are copies of the process probe that carry Setup's product name and the publisher's
// signature, so that a sleeping process passes for a Setup; the worker's own image is another
// such copy. The test runs the worker's side as LocalSystem in session 0.
class ParentProof : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    pin_ = quenfold::testing::pinOf("publisher");
    pins_ = {pin_};
  }
  void TearDown() override {
    for (auto& process : started_) {
      TerminateProcess(process.get(), 0);
      WaitForSingleObject(process.get(), INFINITE);
    }
    started_.clear();
    threads_.clear();
    MachineTest::TearDown();
  }

  // A byte-identical copy of C:\Setups\<from> as C:\Setups\<name> (signing again would
  // give other bytes: the signature carries its time).
  std::wstring copyOf(const std::string& from, const std::string& name) {
    std::filesystem::copy_file(quenfold::testing::onDriveC(machine(), "C:\\Setups\\" + from),
                               quenfold::testing::onDriveC(machine(), "C:\\Setups\\" + name));
    return L"C:\\Setups\\" + std::wstring(name.begin(), name.end());
  }
  // C:\Setups\<name>, stamped with the file version given and signed.
  std::wstring setupImage(const std::string& name, const std::string& fileVersion = "1.1.0.0") {
    const auto host = quenfold::testing::onDriveC(machine(), "C:\\Setups\\" + name);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(quenfold::testing::buildTool("process_probe"), host);
    EXPECT_EQ(quenfold::testing::stampImage(host, {"--string", "ProductName=Quenfold.Setup", "--string",
                                                   "FileVersion=" + fileVersion}),
              0);
    quenfold::testing::signImage(host, "publisher");
    return L"C:\\Setups\\" + std::wstring(name.begin(), name.end());
  }
  // The image started as `identity`, sleeping until the test ends it; its process id.
  DWORD start(const std::wstring& image, const std::string& identity, std::optional<std::uint32_t> session = std::nullopt,
              DWORD flags = 0) {
    quenfold::testing::assumeIdentity(identity, session);
    std::wstring line = L"\"" + image + L"\" sleep 600000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info);
    EXPECT_TRUE(started) << GetLastError();
    quenfold::testing::assumeIdentity("system", 0);
    if (!started) return 0;
    // Kept: a suspended process stays suspended only while its thread handle is held here.
    threads_.emplace_back(info.hThread);
    started_.emplace_back(info.hProcess);
    return info.dwProcessId;
  }
  // parentProcess for the parent `pid`, the worker's own image pinned as the worker pins it.
  QuenfoldLauncher::Handle prove(DWORD pid, const std::wstring& ownImage) {
    Worker::Invocation invocation;
    invocation.parentPid = pid;
    invocation.nonce.fill(0x5A);
    const auto own = QuenfoldLauncher::verifyPublisher(ownImage, pins_);
    return Worker::parentProcess(invocation, own.get(), pins_);
  }
  // The line of the admission failure `call` raised; 0 when it returned.
  template <class F>
  static int refusedAt(F&& call) {
    try {
      call();
    } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
      EXPECT_EQ(failure.code().value(), 13);
      return failure.line;
    }
    return 0;
  }

  std::string pin_;
  std::vector<std::string_view> pins_;
  std::vector<QuenfoldLauncher::Handle> started_;
  std::vector<QuenfoldLauncher::Handle> threads_;
};

// Only an elevated parent in an interactive session, whose token names the session its
// process runs in, is the original Setup.
TEST_F(ParentProof, OnlyAnElevatedInteractiveParentIsTheOriginal) {
  const std::wstring parent = setupImage("parent.exe");
  const std::wstring own = copyOf("parent.exe", "worker.exe");
  struct Case {
    const char* name;
    const char* identity;
    std::optional<std::uint32_t> session;
    std::optional<DWORD> processSession;  // the process table's session, set apart from the token's
    bool refused;
  };
  const std::vector<Case> cases = {
      {"ElevatedInSessionOne", "elevated-player", std::nullopt, std::nullopt, false},
      {"NotElevated", "player", std::nullopt, std::nullopt, true},
      {"ElevatedInSessionZero", "elevated-player", 0u, std::nullopt, true},
      {"TokenOfAnotherSession", "elevated-player", std::nullopt, 2u, true},
  };
  const int elevated = quenfold::testing::checkLine(kWorkerUnit, "Elevated original maintenance parent");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DWORD pid = start(parent, c.identity, c.session);
    if (c.processSession) {
      const auto key = standin::processKey(static_cast<pid_t>(pid));
      ASSERT_TRUE(key.has_value());
      standin::updateProcessRecord(*key, [&](nlohmann::json& record) { record["session"] = *c.processSession; });
    }
    const int line = refusedAt([&] {
      const auto handle = prove(pid, own);
      EXPECT_EQ(GetProcessId(handle.get()), pid);
    });
    EXPECT_EQ(line, c.refused ? elevated : 0);
  }
}

// The images are compared by content: a byte-identical copy at another path is the same Setup,
// a copy stamped with another version is not.
TEST_F(ParentProof, ParentAndWorkerRunTheSameSignedSetup) {
  const std::wstring parent = setupImage("parent.exe");
  const std::wstring twin = copyOf("parent.exe", "twin.exe");
  const std::wstring other = setupImage("other.exe", "1.1.0.1");
  const DWORD pid = start(parent, "elevated-player");
  EXPECT_EQ(refusedAt([&] { prove(pid, twin); }), 0);
  EXPECT_EQ(refusedAt([&] { prove(pid, other); }),
            quenfold::testing::checkLine(kWorkerUnit, "Maintenance parent and worker use exactly the same signed Setup"));
}

// A worker service set up by hand as the parent would set it up: the signed Setup copied into a
// sealed folder below the workers root, an exact sealed service entry whose command line names
// a genuine parent (the build's Setup, elevated, held suspended), and the pipe of the run
// created beforehand by `pipeOwner`. The service is started by the service manager; the test
// waits until the worker has stopped and answers its exit code.
class ScmWorker : public ParentProof {
 protected:
  void TearDown() override {
    if (service_) DeleteService(service_.get());
    service_.reset();
    manager_.reset();
    pipe_.reset();
    ParentProof::TearDown();
  }

  DWORD runWorker(const std::wstring& folderName) {
    const DWORD parent = start(standin::windowsPathOf(QUENFOLD_SETUP_EXE).text(), "elevated-player", std::nullopt,
                               CREATE_SUSPENDED);
    invocation_.parentPid = parent;
    invocation_.nonce.fill(0xC3);
    const std::wstring root = QuenfoldSetupMaintenance::Detail::programFiles() + L"\\" + Worker::kWorkersFolder;
    const std::wstring folder = root + L"\\" + folderName;
    const std::wstring image = folder + L"\\" + Worker::kWorkerImageName;
    {
      QuenfoldSetupStorage::RestorePrivilege privilege;
      QuenfoldSetupStorage::createStagingDirectory(root, false);
      QuenfoldSetupStorage::createStagingDirectory(folder, true);
      {
        const QuenfoldLauncher::Handle source{CreateFileW(standin::windowsPathOf(QUENFOLD_SETUP_EXE).text().c_str(),
                                                          GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                                          nullptr)};
        const QuenfoldLauncher::Handle copy = QuenfoldSetupStorage::createStagingFile(image);
        QuenfoldSetupMaintenance::Detail::copy(source.get(), copy.get());
      }
      QuenfoldSetupStorage::sealObject(image, false);
      QuenfoldSetupStorage::sealObject(folder, true);
    }
    pipe_ = Worker::createServerPipe(invocation_);

    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    service_.reset(CreateServiceW(manager_.get(), Worker::serviceName(invocation_).c_str(), Worker::kWorkerDisplayName,
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, Worker::commandLine(image, invocation_).c_str(), nullptr,
                                  nullptr, nullptr, L"LocalSystem", nullptr));
    EXPECT_TRUE(service_.valid()) << GetLastError();
    const QuenfoldSetupStorage::Descriptor sealed(Worker::kWorkerServiceSddl);
    EXPECT_TRUE(SetServiceObjectSecurity(service_.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         sealed.get()))
        << GetLastError();
    EXPECT_TRUE(StartServiceW(service_.get(), 0, nullptr)) << GetLastError();

    // The worker's process, once the service manager names it, ends the wait.
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    const ULONGLONG deadline = GetTickCount64() + 60000;
    for (;;) {
      EXPECT_TRUE(QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                       sizeof status, &needed));
      if (status.dwCurrentState == SERVICE_STOPPED || status.dwProcessId != 0 || GetTickCount64() > deadline) break;
      WaitForSingleObject(GetCurrentProcess(), 10);
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
      QuenfoldLauncher::Handle worker{OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId)};
      if (worker.valid()) {
        EXPECT_EQ(WaitForSingleObject(worker.get(), 60000), WAIT_OBJECT_0);
      }
      while (status.dwCurrentState != SERVICE_STOPPED && GetTickCount64() <= deadline) {
        WaitForSingleObject(GetCurrentProcess(), 10);
        QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                             &needed);
      }
    }
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    return status.dwWin32ExitCode;
  }
  std::vector<quenfold::testing::Failure> failures() { return quenfold::testing::failures(machine()); }

  Worker::Invocation invocation_;
  QuenfoldLauncher::Handle pipe_;
  QuenfoldLauncher::ServiceHandle manager_;
  QuenfoldLauncher::ServiceHandle service_;
};

// The worker connects to the pipe of its run, but the server end is this test's, not the
// parent's the command line names: it refuses before it sends anything.
TEST_F(ScmWorker, APipeServedByAnotherProcessIsNotTheParents) {
  EXPECT_EQ(runWorker(QuenfoldSetupMaintenance::Detail::guid()), 13u);
  EXPECT_EQ(failures(), (std::vector<quenfold::testing::Failure>{{"maintenance-worker-pipe-parent", "error code: 13"}}));
  // Nothing was written to the pipe: a refused parent hears no failure frame.
  DWORD available = 1;
  if (PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) {
    EXPECT_EQ(available, 0u);
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
}

// The folder of a worker image is the braced GUID exactly as the system writes it, in upper
// case; the same GUID in lower case is another folder.
TEST_F(ScmWorker, AWorkerFolderOfALowerCaseGuidIsRefused) {
  std::wstring folder = QuenfoldSetupMaintenance::Detail::guid();
  for (auto& c : folder) c = static_cast<wchar_t>(std::towlower(c));
  EXPECT_EQ(runWorker(folder), 13u);
  EXPECT_EQ(failures(), (std::vector<quenfold::testing::Failure>{{"maintenance-worker-image-path", "error code: 13"}}));
}

// One dispatch per process. The test process is made the process the service manager started
// for a worker service, so that the stand-in's dispatcher runs the service main in it; while
// that dispatch is held in progress (the service database locked before the service main can
// report its first status), a second runService of the process is refused.
TEST_F(ParentProof, ASecondDispatchInOneProcessIsRefused) {
  quenfold::testing::assumeIdentity("system", 0);
  Worker::Invocation invocation;
  invocation.parentPid = 4242;
  invocation.nonce.fill(0x11);
  const std::wstring name = Worker::serviceName(invocation);
  QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  QuenfoldLauncher::ServiceHandle service{CreateServiceW(manager.get(), name.c_str(), Worker::kWorkerDisplayName,
                                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"\"C:\\x.exe\"",
                                                         nullptr, nullptr, nullptr, L"LocalSystem", nullptr)};
  ASSERT_TRUE(service.valid()) << GetLastError();
  const auto record = standin::scm::findService(name);
  ASSERT_TRUE(record.has_value());
  standin::updateProcessRecord(standin::selfKey(), [&](nlohmann::json& own) {
    own["attributes"]["service"] = {{"name", standin::toUtf8(name)}, {"id", record->id}, {"arguments", nlohmann::json::array()}};
  });

  const Worker::Engine engine = [](QuenfoldSetupMaintenance::Mode, HANDLE) { return QuenfoldSetupMaintenance::Result{}; };
  int first = -1;
  std::thread dispatch([&] {
    try {
      first = Worker::runService(invocation, pins_, engine);
    } catch (const std::exception& failure) {
      ADD_FAILURE() << "the first dispatch failed: " << failure.what();
    }
  });
  int second = 0;
  bool held = false;
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (!held && GetTickCount64() < deadline) {
    standin::scm::withDatabase([&] {
      const auto now = standin::scm::findService(name);
      if (!now || !now->status.dispatcher) return;
      held = true;
      second = refusedAt([&] { Worker::runService(invocation, pins_, engine); });
    });
    if (!held) WaitForSingleObject(GetCurrentProcess(), 5);
  }
  dispatch.join();
  EXPECT_TRUE(held);
  EXPECT_EQ(second, quenfold::testing::checkLine(kWorkerUnit, "Single maintenance SCM dispatch"));
  // The first dispatch ran its service main to its end: this process is no sealed worker image.
  EXPECT_EQ(first, 13);
  EXPECT_EQ(quenfold::testing::failures(machine()),
            (std::vector<quenfold::testing::Failure>{{"maintenance-worker-image-path", "error code: 13"}}));
}

}  // namespace
