// The integrated uninstall's first steps on a fresh machine: the unelevated request and its
// elevation, the bootstrap's consent, its hand-off to a staged controller, and the command lines
// that are refused. The hand-off runs between two processes of one signed program that plays
// both ends (tests/helpers/uninstall_handoff_probe), stamped and signed like Quenfold.Setup.exe.
#include <windows.h>
#include <aclapi.h>
#include <winsvc.h>
#include <sddl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/signing.h"
#include "src/client/launcherhandle.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::runInMachine;

constexpr const char* kBootstrap = "setup/launcher/NativeHost/uninstall/integratedbootstrap.cpp";
constexpr const char* kController = "setup/launcher/NativeHost/uninstall/integratedcontroller.cpp";

std::string playerText(const std::string& failure) {
  return "Quenfold could not complete this operation.\n\nComponent: Quenfold.Setup\nStage: integrated-uninstall\n" + failure;
}

class UninstallRoad : public quenfold::testing::MachineTest {
 protected:
  void queue(const std::string& kind, const std::string& answer) {
    fs::create_directories(machine() / "machine" / "answers");
    std::ofstream(machine() / "machine" / "answers" / kind, std::ios::app) << answer << '\n';
  }
  quenfold::testing::RunResult run(const std::string& image, std::vector<std::string> args, const std::string& identity = "") {
    args.insert(args.begin(), image);
    quenfold::testing::RunOptions options;
    options.identity = identity;
    return runInMachine(machine(), args, options);
  }
  quenfold::testing::RunResult setup(std::vector<std::string> args, const std::string& identity = "") {
    return run(QUENFOLD_SETUP_EXE, std::move(args), identity);
  }
  fs::path programFiles() const { return machine() / "c" / "Program Files"; }
  // The uninstall staging folders under Program Files.
  std::vector<fs::path> stagingFolders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(programFiles()))
      if (entry.path().filename().string().rfind("QuenfoldUninstall-", 0) == 0) found.push_back(entry.path());
    return found;
  }
  // Transcript entries of one kind.
  std::vector<nlohmann::json> seen(const std::string& kind) const {
    std::vector<nlohmann::json> entries;
    for (const auto& line : quenfold::testing::transcript(machine())) {
      auto entry = nlohmann::json::parse(line);
      if (entry.value("kind", "") == kind) entries.push_back(entry);
    }
    return entries;
  }
  // Waits on the machine's own record for a process the run did not wait for; the test's
  // deadline is real time, so a box that never comes fails instead of hanging.
  std::vector<nlohmann::json> awaitBoxes(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto boxes = seen("messagebox");
    while (boxes.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      boxes = seen("messagebox");
    }
    return boxes;
  }
};

void expectConsentBox(const nlohmann::json& box) {
  EXPECT_EQ(box["caption"], "Uninstall Quenfold");
  EXPECT_EQ(box["text"],
            "Uninstall Quenfold and remove its data for this Windows user? Close the game and launcher before continuing.");
  EXPECT_EQ(box["type"], 0x124);
}

TEST_F(UninstallRoad, RequestStartsTheElevatedBootstrapAndLeaves) {
  queue("consent", "approve");
  const auto result = setup({"--uninstall"}, "player");
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(result.err, "");
  const auto requests = seen("shell-execute");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["verb"], "runas");
  EXPECT_EQ(requests[0]["parameters"], "--uninstall-elevated");
  EXPECT_EQ(requests[0]["mask"], SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC);
  EXPECT_EQ(requests[0]["show"], SW_SHOWNORMAL);
  EXPECT_EQ(requests[0]["consent"], "approved");
  // The elevated bootstrap asks on its own; no answer queued is no Yes, so it creates nothing.
  const auto boxes = awaitBoxes(1);
  ASSERT_EQ(boxes.size(), 1u);
  expectConsentBox(boxes[0]);
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(UninstallRoad, RefusedElevationEndsWith1223AndSaysNothing) {
  queue("consent", "decline");
  const auto result = setup({"--uninstall"}, "player");
  EXPECT_EQ(result.exitCode, ERROR_CANCELLED);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(seen("messagebox").empty());
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(UninstallRoad, AnswerNoEndsTheBootstrapWithNothingCreated) {
  const auto before = quenfold::testing::transcript(machine()).size();
  queue("messagebox", std::to_string(IDNO));
  const auto result = setup({"--uninstall-elevated"});
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(result.err, "");
  const auto boxes = seen("messagebox");
  ASSERT_EQ(boxes.size(), 1u);
  expectConsentBox(boxes[0]);
  EXPECT_EQ(boxes[0]["answer"], IDNO);
  EXPECT_GT(quenfold::testing::transcript(machine()).size(), before);
  EXPECT_TRUE(stagingFolders().empty());
}

// Yes while a maintenance transaction is pending: the bootstrap stages the running Setup's exact
// bytes, the staged controller acknowledges it (the bootstrap leaves with 0), starts the
// retirement script and runs the preflight worker, which stops at the pending transaction. The
// player is told that the installation was preserved; the controller ends with 1 and leaves its
// folder as it is, with no plan and no clean-up manifest, so the retirement script deletes nothing.
TEST_F(UninstallRoad, PendingMaintenanceTransactionStopsAtThePreflight) {
  // The controller checks four signatures over the whole Setup image before it acknowledges;
  // a clock at a quarter of the host's rate gives that 80 real seconds of the 20 s hand-off.
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "1/4");
  quenfold::testing::assumeIdentity("system", 0);
  const std::wstring maintenance = L"C:\\Program Files\\QuenfoldMaintenance";
  ASSERT_TRUE(CreateDirectoryW(maintenance.c_str(), nullptr)) << GetLastError();
  ASSERT_TRUE(QuenfoldLauncher::Handle(CreateFileW((maintenance + L"\\transaction.bin").c_str(), GENERIC_WRITE, 0, nullptr,
                                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr))
                  .valid())
      << GetLastError();
  queue("messagebox", std::to_string(IDYES));
  const auto result = setup({"--uninstall-elevated"});
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(result.err, "");
  const auto folders = stagingFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(quenfold::testing::readBytes(folders[0] / "Quenfold.Setup.exe"), quenfold::testing::readBytes(QUENFOLD_SETUP_EXE));
  EXPECT_TRUE(std::regex_match(quenfold::testing::readBytes(folders[0] / "bootstrap.ack"), std::regex("[1-9][0-9]*")));

  const auto boxes = awaitBoxes(2);
  ASSERT_EQ(boxes.size(), 2u);
  expectConsentBox(boxes[0]);
  EXPECT_EQ(boxes[1]["caption"], "Quenfold");
  EXPECT_EQ(boxes[1]["text"], "Uninstallation could not be completed. Your installation has been preserved.");
  EXPECT_EQ(boxes[1]["type"], MB_ICONERROR);
  quenfold::testing::assumeIdentity("elevated-player");
  const QuenfoldLauncher::Handle controller{
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, boxes[1]["pid"].get<DWORD>())};
  ASSERT_TRUE(controller.valid()) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(controller.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(controller.get(), &code));
  EXPECT_EQ(code, 1u);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folders[0])) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 7u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "Quenfold.Setup.exe");
  EXPECT_EQ(names[1], "bootstrap.ack");
  EXPECT_EQ(names[2], "controller.lock");
  EXPECT_EQ(names[3], "gc.ready");
  EXPECT_TRUE(std::regex_match(names[4], std::regex(R"(handoff-ack-\{[0-9A-F-]{36}\}\.json)"))) << names[4];
  EXPECT_EQ(names[5], "operation.lock");
  EXPECT_TRUE(std::regex_match(names[6], std::regex(R"(purge-result-\{[0-9A-F-]{36}\}\.json)"))) << names[6];
  // One worker ran, and its service is gone.
  QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE)};
  const std::string service = "QuenfoldUninstall-" + names[6].substr(13, 38);
  QuenfoldLauncher::ServiceHandle worker{
      OpenServiceW(manager.get(), std::wstring(service.begin(), service.end()).c_str(), SERVICE_QUERY_STATUS)};
  EXPECT_FALSE(worker.valid());
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// The controller road belongs to a staged copy only: run from anywhere else it stops at its
// custody, whatever id it is given.
TEST_F(UninstallRoad, ControllerOutsideItsStagingFolderIsRefused) {
  const fs::path anchor = quenfold::testing::onDriveC(machine(), "C:\\Program Files\\QuenfoldUninstall-copy\\Quenfold.Setup.exe");
  fs::create_directories(anchor.parent_path());
  fs::copy_file(QUENFOLD_SETUP_EXE, anchor);
  for (const std::string& image : {std::string(QUENFOLD_SETUP_EXE), anchor.string()})
    for (const char* parent : {"0", "4242"}) {
      SCOPED_TRACE(image + " " + parent);
      const auto result = run(image, {"--uninstall-controller", parent});
      EXPECT_EQ(result.exitCode, 1u);
      EXPECT_EQ(result.err, playerText("error code: 13"));
    }
  EXPECT_TRUE(seen("messagebox").empty());
}

// Claimed command lines of the wrong shape or caller, and a word that only looks claimed.
TEST_F(UninstallRoad, MisusedCommandLinesAreRefusedBeforeAnyBox) {
  struct Case {
    std::vector<std::string> args;
    std::string identity;
    std::string err;
  };
  const std::string refused = playerText("error code: 13");
  const std::vector<Case> cases = {
      {{"--uninstall", "extra"}, "player", refused},
      // The token is proved before the count is looked at.
      {{"--uninstall-elevated"}, "player", refused},
      {{"--uninstall-elevated", "extra"}, "player", refused},
      {{"--uninstall-elevated", "extra"}, "", refused},
      {{"--uninstall-controller"}, "player", refused},
      {{"--uninstall-controller"}, "", refused},
      {{"--uninstall-controller", "4242", "extra"}, "", refused},
      // Not claimed: the Setup command line refuses it as it refuses any unknown word.
      {{"--Uninstall"}, "player", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()) + " " + c.identity);
    const auto result = setup(c.args, c.identity);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_TRUE(seen("messagebox").empty());
  EXPECT_TRUE(seen("shell-execute").empty());
  EXPECT_TRUE(stagingFolders().empty());
}

// The hand-off between a bootstrap and the controller it stages, both the probe program.
class UninstallHandOff : public UninstallRoad {
 protected:
  void SetUp() override {
    UninstallRoad::SetUp();
    image_ = quenfold::testing::onDriveC(machine(), "C:\\Anchor\\Quenfold.Setup.exe");
    fs::create_directories(image_.parent_path());
    fs::copy_file(quenfold::testing::buildTool("uninstall_handoff_probe"), image_);
    ASSERT_EQ(quenfold::testing::stampImage(image_, {"--string", "ProductName=Quenfold.Setup"}), 0);
    quenfold::testing::signImage(image_, "publisher");
  }
  quenfold::testing::RunResult bootstrap() { return run(image_.string(), {"--uninstall-elevated"}); }
  static std::string siteText(const char* source, const char* check, int code = 13) {
    const auto site = quenfold::testing::checkSite(source, check);
    return site.file + ":" + std::to_string(site.line) + " " + std::to_string(code);
  }
  fs::path image_;
};

std::string sddlOf(const fs::path& machine, const fs::path& host) {
  const std::string relative = fs::relative(host, machine / "c").string();
  std::wstring path = L"C:\\";
  for (char c : relative) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  const QuenfoldLauncher::Handle object{CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!object.valid() || GetSecurityInfo(object.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &raw) != ERROR_SUCCESS)
    return "unreadable";
  QuenfoldLauncher::LocalMemory descriptor{raw};
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(raw, SDDL_REVISION_1,
                                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
                                                            nullptr))
    return "unconvertible";
  QuenfoldLauncher::LocalMemory owned{text};
  return std::string(text, text + wcslen(text));
}

TEST_F(UninstallHandOff, YesStagesAnExactCopyAndWaitsForItsAcknowledgement) {
  const auto result = bootstrap();
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  const auto folders = stagingFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0].filename().string(),
                               std::regex(R"(QuenfoldUninstall-\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folders[0])) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Quenfold.Setup.exe", "bootstrap.ack"}));
  EXPECT_EQ(quenfold::testing::readBytes(folders[0] / "Quenfold.Setup.exe"), quenfold::testing::readBytes(image_));
  EXPECT_TRUE(std::regex_match(quenfold::testing::readBytes(folders[0] / "bootstrap.ack"), std::regex("[1-9][0-9]*")));
  quenfold::testing::assumeIdentity("elevated-player");
  EXPECT_EQ(sddlOf(machine(), folders[0]), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(sddlOf(machine(), folders[0] / "Quenfold.Setup.exe"), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(sddlOf(machine(), folders[0] / "bootstrap.ack"), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

// Each way a controller can fail the bootstrap, at the check that refuses it; the staged copy
// and its folder stay for the controller, which owns them from their creation.
TEST_F(UninstallHandOff, ControllersThatDoNotAcknowledgeFailTheBootstrap) {
  struct Case {
    const char* mode;
    const char* rate;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"exit", "1", siteText(kBootstrap, "Private controller admitted")},
      {"line-end", "1", siteText(kBootstrap, "Controller retains this bootstrap before exit")},
      {"hold 300", "1", ""},
      // Last: its controller sleeps on after the bootstrap has given up.
      {"silent", "1000", siteText(kBootstrap, "Private controller handoff deadline")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    quenfold::testing::setMachineSetting(machine(), "handoff-probe", c.mode);
    quenfold::testing::setMachineSetting(machine(), "clock-rate", c.rate);
    const auto result = bootstrap();
    EXPECT_EQ(result.exitCode, c.err.empty() ? 0u : 1u);
    EXPECT_EQ(result.err, c.err);
    const auto folders = stagingFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(quenfold::testing::readBytes(folders[0] / "Quenfold.Setup.exe"), quenfold::testing::readBytes(image_));
    fs::remove_all(folders[0]);
  }
}

// The controller's side on its own: it acknowledges only a live bootstrap that runs the same
// signed bytes, and only in a new file, and then the bootstrap must leave within 20 s.
TEST_F(UninstallHandOff, ControllerHoldsOnlyToItsOwnBootstrap) {
  const fs::path other = quenfold::testing::onDriveC(machine(), "C:\\Other\\Quenfold.Setup.exe");
  fs::create_directories(other.parent_path());
  fs::copy_file(quenfold::testing::buildTool("uninstall_handoff_probe"), other);
  ASSERT_EQ(quenfold::testing::stampImage(other, {"--string", "ProductName=Quenfold.Setup", "--string", "Comments=other"}), 0);
  quenfold::testing::signImage(other, "publisher");
  const fs::path ack = image_.parent_path() / "bootstrap.ack";
  struct Case {
    const char* name;
    const wchar_t* bootstrap;  // the image the bootstrap runs; none: a process id of no process
    bool staleAck;
    const char* rate;
    const wchar_t* sleep;  // how long the bootstrap stays, in machine milliseconds
    std::string err;
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"its own bootstrap", L"C:\\Anchor\\Quenfold.Setup.exe", false, "1", L"2000", "", true},
      {"a bootstrap of other bytes", L"C:\\Other\\Quenfold.Setup.exe", false, "1", L"2000",
       siteText(kController, "Same signed bootstrap package"), false},
      {"no such process", nullptr, false, "1", L"0",
       siteText(kController, "Retain original uninstall bootstrap", ERROR_INVALID_PARAMETER), false},
      {"an acknowledgement left over", L"C:\\Anchor\\Quenfold.Setup.exe", true, "1", L"2000", "", false},
      // 20 s of the machine clock pass long before the bootstrap leaves (it is ended below).
      {"a bootstrap that stays", L"C:\\Anchor\\Quenfold.Setup.exe", false, "1000", L"60000000",
       siteText(kController, "Bootstrap exited before its anchor/cache can be removed"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ack);
    if (c.staleAck) quenfold::testing::writeBytes(ack, "1");
    quenfold::testing::assumeIdentity("elevated-player");
    quenfold::testing::setMachineSetting(machine(), "clock-rate", c.rate);
    QuenfoldLauncher::Handle process;
    std::string parent = "4294967295";
    if (c.bootstrap) {
      PROCESS_INFORMATION bootstrap{};
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      std::wstring line = L"\"" + std::wstring(c.bootstrap) + L"\" sleep " + c.sleep;
      ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &bootstrap))
          << GetLastError();
      process.reset(bootstrap.hProcess);
      CloseHandle(bootstrap.hThread);
      parent = std::to_string(bootstrap.dwProcessId);
    }
    const auto result = run(image_.string(), {"--uninstall-controller", parent});
    quenfold::testing::setMachineSetting(machine(), "clock-rate", "1");
    if (c.staleAck) {
      const auto site = quenfold::testing::sourceSite("setup/launcher/NativeHost/uninstall/controller_ack_creation.cpp", "throw PredicateFailure(GetLastError()");
      EXPECT_EQ(result.err, site.file + ":" + std::to_string(site.line) + " " + std::to_string(ERROR_FILE_EXISTS));
      EXPECT_EQ(quenfold::testing::readBytes(ack), "1");
    } else {
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(fs::exists(ack), c.acknowledged);
      if (c.acknowledged) {
        EXPECT_EQ(quenfold::testing::readBytes(ack), parent);
      }
    }
    EXPECT_EQ(result.exitCode, result.err.empty() ? 0u : 1u);
    if (process.valid()) TerminateProcess(process.get(), 0);
  }
}

TEST_F(UninstallHandOff, UnsignedBootstrapCreatesNothing) {
  quenfold::testing::stripSignature(image_);
  const auto result = bootstrap();
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(result.err, "Launcher code signature is not trusted.");
  EXPECT_TRUE(stagingFolders().empty());
}
}  // namespace
