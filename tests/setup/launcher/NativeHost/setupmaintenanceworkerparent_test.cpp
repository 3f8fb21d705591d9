// The worker service's profile as both ends check it: its exact SCM entry, the strings read
// from a configuration record, and the wait for the running worker; then the parent's own
// preconditions.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <winsvc.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/service_database.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceworker.h"
#include "launcher/NativeHost/setupstorage.h"
#include "support/check_sites.h"
#include "support/eventlog.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/setup_image.h"
#include "support/signing.h"

namespace {
namespace Worker = QuenfoldSetupMaintenanceWorker;
using QuenfoldLauncher::ServiceHandle;
using QuenfoldSetupMaintenance::Detail::AdmissionFailure;
using quenfold::testing::checkLine;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenanceworkerparent.cpp";
const std::wstring kImage = L"C:\\Program Files\\QuenfoldMaintenanceWorkers\\{905E63B6-C1BF-494E-B29C-65B732D3D21A}\\Quenfold.Setup.exe";

Worker::Invocation testInvocation() {
  Worker::Invocation invocation;
  invocation.parentPid = 4242;
  for (std::size_t i = 0; i < invocation.nonce.size(); ++i) invocation.nonce[i] = static_cast<std::uint8_t>(i + 1);
  return invocation;
}

// The line of the check that refused, or 0 when nothing did.
template <class F>
int refusedAt(F&& call, int expectedCode = 13) {
  try {
    call();
  } catch (const AdmissionFailure& e) {
    EXPECT_EQ(e.code().value(), expectedCode);
    return e.line;
  }
  return 0;
}

struct EntryCase {
  const char* name;
  std::wstring command;           // empty: the exact command line
  const wchar_t* account;
  const wchar_t* dependencies;    // a multi-string, or null
  bool sealed;
  const char* check;              // null: accepted
};

class WorkerService : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system", 0);
  }
  void TearDown() override {
    if (service_) DeleteService(service_.get());
    service_.reset();
    manager_.reset();
    MachineTest::TearDown();
  }
  SC_HANDLE create(const std::wstring& command, const wchar_t* account, const wchar_t* dependencies, bool sealed) {
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    service_.reset(CreateServiceW(manager_.get(), Worker::serviceName(invocation_).c_str(), Worker::kWorkerDisplayName,
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, dependencies, account,
                                  nullptr));
    EXPECT_TRUE(service_.valid()) << GetLastError();
    if (sealed) {
      QuenfoldSetupStorage::Descriptor descriptor(Worker::kWorkerServiceSddl);
      EXPECT_TRUE(SetServiceObjectSecurity(service_.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           descriptor.get()))
          << GetLastError();
    }
    return service_.get();
  }
  const Worker::Invocation invocation_ = testInvocation();
  ServiceHandle manager_;
  ServiceHandle service_;
};

class WorkerEntry : public WorkerService, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(WorkerEntry, OnlyTheSealedProfilePasses) {
  const auto& c = GetParam();
  const std::wstring command = c.command.empty() ? Worker::commandLine(kImage, invocation_) : c.command;
  SC_HANDLE service = create(command, c.account, c.dependencies, c.sealed);
  const int line = refusedAt([&] { Worker::workerService(service, kImage, invocation_); });
  EXPECT_EQ(line, c.check == nullptr ? 0 : checkLine(kUnit, c.check));
}

std::wstring upperCased(std::wstring text) {
  for (auto& c : text)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkerEntry,
    ::testing::Values(
        EntryCase{"Exact", L"", L"LocalSystem", nullptr, true, nullptr},
        EntryCase{"AccountInOtherCase", L"", L"LOCALSYSTEM", nullptr, true, nullptr},
        EntryCase{"OneEmptyDependency", L"", L"LocalSystem", L"\0", true, nullptr},
        EntryCase{"NamedDependency", L"", L"LocalSystem", L"Tcpip\0", true, "Fixed maintenance worker command/account"},
        EntryCase{"CommandInOtherCase", upperCased(Worker::commandLine(kImage, testInvocation())), L"LocalSystem",
                  nullptr, true, "Fixed maintenance worker command/account"},
        EntryCase{"OtherAccount", L"", L"NT AUTHORITY\\LocalService", nullptr, true,
                  "Fixed maintenance worker command/account"},
        EntryCase{"Unsealed", L"", L"LocalSystem", nullptr, false, "Protected maintenance worker service"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerService, AWorkerThatNeverRunsOrRunsElsewhereIsRefused) {
  SC_HANDLE service = create(Worker::commandLine(kImage, invocation_), L"LocalSystem", nullptr, true);
  // Stopped is not running.
  EXPECT_EQ(refusedAt([&] { Worker::awaitWorkerRunning(service, 4242, nullptr); }),
            checkLine(kUnit, "Running maintenance worker SCM PID"));
  EXPECT_EQ(refusedAt([&] { Worker::awaitWorkerRunning(service, 0, nullptr); }),
            checkLine(kUnit, "Own-process maintenance worker status"));
  SERVICE_STATUS_PROCESS running{};
  running.dwCurrentState = SERVICE_RUNNING;
  running.dwProcessId = 4242;
  EXPECT_EQ(refusedAt([&] { Worker::workerRunning(running, 4242); }), 0);
  EXPECT_EQ(refusedAt([&] { Worker::workerRunning(running, 4243); }), checkLine(kUnit, "Running maintenance worker SCM PID"));
}

TEST(WorkerConfigString, BoundedAndTerminatedInsideTheRecord) {
  std::vector<std::uint8_t> buffer(sizeof(QUERY_SERVICE_CONFIGW) + 8 * sizeof(WCHAR), 0);
  auto* text = reinterpret_cast<WCHAR*>(buffer.data() + sizeof(QUERY_SERVICE_CONFIGW));
  text[0] = L'a';
  text[1] = L'b';
  const std::span<const std::uint8_t> config(buffer);
  EXPECT_EQ(Worker::configString(config, text), L"ab");
  const int bounded = checkLine(kUnit, "Bounded maintenance worker SCM string");
  EXPECT_EQ(refusedAt([&] { Worker::configString(config, nullptr); }), bounded);
  EXPECT_EQ(refusedAt([&] { Worker::configString(config, reinterpret_cast<const WCHAR*>(buffer.data())); }), bounded);
  EXPECT_EQ(refusedAt([&] { Worker::configString(config, reinterpret_cast<const WCHAR*>(buffer.data() + 1) + sizeof(QUERY_SERVICE_CONFIGW) / sizeof(WCHAR)); }),
            bounded);
  EXPECT_EQ(refusedAt([&] { Worker::configString(config, reinterpret_cast<const WCHAR*>(buffer.data() + buffer.size())); }),
            bounded);
  for (int i = 0; i < 8; ++i) text[i] = L'x';
  EXPECT_EQ(refusedAt([&] { Worker::configString(config, text); }), checkLine(kUnit, "Terminated maintenance worker SCM string"));
}

// The parent's preconditions, each before any file or service is made.
class ParentRun : public quenfold::testing::MachineTest {
 protected:
  std::vector<std::pair<std::string, std::string>> failures() {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& record : quenfold::testing::eventLog(machine()))
      if (record.eventId == 1001 && record.strings.size() == 3) found.emplace_back(record.strings[1], record.strings[2]);
    return found;
  }
  bool workersFolder() {
    return std::filesystem::exists(machine() / "c" / "Program Files" / "QuenfoldMaintenanceWorkers");
  }
};

TEST_F(ParentRun, RefusesBeforeItCopiesOrCreatesAnything) {
  struct Case {
    const char* identity;
    std::optional<std::uint32_t> session;
    QuenfoldSetupMaintenance::Mode mode;
    bool cancelled;
    const char* unit;
    const char* check;
    int code;
  };
  const char* worker = "setup/launcher/NativeHost/setupmaintenanceworkerparent.cpp";
  const std::vector<Case> cases = {
      {"player", std::nullopt, QuenfoldSetupMaintenance::Mode::Install, false, worker,
       "Elevated interactive maintenance caller required", 5},
      {"elevated-player", 0u, QuenfoldSetupMaintenance::Mode::Install, false, worker,
       "Elevated interactive maintenance caller required", 5},
      {"elevated-player", std::nullopt, QuenfoldSetupMaintenance::Mode::Install, true,
       "setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Maintenance parent exited", 1223},
      {"elevated-player", std::nullopt, static_cast<QuenfoldSetupMaintenance::Mode>(3), false, worker,
       "Fixed elevated maintenance operation", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    quenfold::testing::assumeIdentity(c.identity, c.session);
    QuenfoldLauncher::Handle cancel{CreateEventW(nullptr, TRUE, c.cancelled, nullptr)};
    EXPECT_EQ(refusedAt([&] { Worker::run(c.mode, {}, cancel.get()); }, c.code), checkLine(c.unit, c.check));
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) expected.emplace_back("maintenance-parent-identity", "error code: " + std::to_string(c.code));
  EXPECT_EQ(failures(), expected);
  EXPECT_FALSE(workersFolder());
}

// Another validly signed Setup put in place of the worker copy between its copy and its
// publisher check: the parent, a signed program of the Setup's role, stops at the copy's own
// bytes and creates no service.
TEST_F(ParentRun, AnotherSignedSetupInPlaceOfTheWorkerCopyCreatesNoService) {
  namespace fs = std::filesystem;
  const fs::path image = quenfold::testing::onDriveC(machine(), "C:\\Anchor\\Quenfold.Setup.exe");
  fs::create_directories(image.parent_path());
  fs::copy_file(quenfold::testing::buildTool("maintenance_parent_probe"), image);
  ASSERT_EQ(quenfold::testing::stampImage(image, {"--string", "ProductName=Quenfold.Setup"}), 0);
  quenfold::testing::signImage(image, "publisher");
  const fs::path other = quenfold::testing::setupImageWithPayload(machine() / "other-build", std::string("another build"));
  quenfold::testing::setMachineSetting(
      machine(), "swap-created-file",
      "C:\\Program Files\\QuenfoldMaintenanceWorkers\\*\\Quenfold.Setup.exe\n" + other.string());

  const auto result = quenfold::testing::runInMachine(machine(), {image.string()});
  const auto site = quenfold::testing::checkSite(kUnit, "Exact signed maintenance worker copy");
  EXPECT_EQ(result.err, site.file + ":" + std::to_string(site.line) + " 13");
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(failures(), (std::vector<std::pair<std::string, std::string>>{{"maintenance-parent-staging", "error code: 13"}}));
  standin::scm::withDatabase([] {
    for (const auto& record : standin::scm::allServices()) EXPECT_NE(record.name.rfind(L"QuenfoldMaintenance-", 0), 0u);
  });
}

}  // namespace
