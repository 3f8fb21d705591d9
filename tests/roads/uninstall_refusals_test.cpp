// The integrated uninstall refused on a machine that the install road installed: the player
// starts the uninstall entry's command, approves the elevation and answers Yes, and the
// uninstall stops before it changes anything. A game that runs stops the preflight; an
// elevation approved with another administrator's credentials stops the preflight worker at
// its proof of the interactive user; a system PowerShell without a Microsoft signature stops
// the controller before any worker service exists. Each time the product (its roots, services
// and uninstall entry) is exactly as it was, and the staging folder keeps what the run left.
#include <windows.h>
#include <winreg.h>
#include <winsvc.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "internal/registry.h"
#include "internal/service_database.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/uninstall/purge_os_runtime.h"
#include "src/client/launcherhandle.h"
#include "src/client/launchertext.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/service_entry.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAdmission = "setup/launcher/NativeHost/uninstall/purge_admission.cpp";
constexpr const char* kOsRuntime = "setup/launcher/NativeHost/uninstall/purge_os_runtime.cpp";
constexpr const char* kBrokerUnit = "setup/launcher/NativeHost/setupmaintenancebroker.cpp";
constexpr const char* kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
constexpr const char* kPreserved = "Uninstallation could not be completed. Your installation has been preserved.";
// Only a bound that turns a stall into a failure: each wait ends as soon as what it waits for
// has happened. A controller's whole preflight on a loaded host (a build and a full parallel
// test run beside it) has taken over a minute.
constexpr auto kRealWait = std::chrono::seconds(180);
// The seven roots a full removal deletes: four under Program Files, then the player's three.
constexpr const char* kRoots[] = {"C:\\Program Files\\Quenfold",
                                  "C:\\Program Files\\QuenfoldSetup",
                                  "C:\\Program Files\\QuenfoldMaintenance",
                                  "C:\\Program Files\\QuenfoldMaintenanceWorkers",
                                  "C:\\Users\\player\\AppData\\Local\\Quenfold",
                                  "C:\\Users\\player\\AppData\\Roaming\\Quenfold",
                                  "C:\\Users\\player\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Quenfold"};
constexpr std::size_t kMachineRootCount = 4;

// Polls `done` until it holds or the real-time bound passes; answers whether it held.
bool within(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kRealWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// What an uninstall that stops must leave as it found it.
struct ServiceState {
  bool present = false;
  quenfold::testing::EntryState entry;
  DWORD state = 0, pid = 0;
  bool operator==(const ServiceState&) const = default;
};

struct ProductState {
  std::map<std::string, std::string> objects;  // every object of the seven roots: bytes, or "<folder>"
  std::map<std::string, ServiceState> services;
  std::vector<std::string> registration;  // the uninstall entry's keys, descriptors and values
  bool operator==(const ProductState&) const = default;
};

void PrintTo(const ProductState& state, std::ostream* out) {
  *out << state.objects.size() << " objects, " << state.services.size() << " services, "
       << state.registration.size() << " registration records";
}

class UninstallRefusalRoad : public quenfold::testing::MachineTest {
 protected:
  // The real bootstrap waits 20 s for the controller's acknowledgement, which first checks the
  // signatures and hashes of the whole debug Setup image: a machine clock at a quarter of the
  // host's rate gives a loaded host 80 real seconds for it, and changes nothing else the roads see.
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::setMachineSetting(machine(), "clock-rate", "1/4");
  }
  void queue(const std::string& kind, const std::string& answer) {
    fs::create_directories(machine() / "machine" / "answers");
    std::ofstream(machine() / "machine" / "answers" / kind, std::ios::app) << answer << '\n';
  }
  fs::path host(const std::string& windowsPath) const { return quenfold::testing::onDriveC(machine(), windowsPath); }
  fs::path programFiles() const { return host("C:\\Program Files"); }

  // The product as the player installs it, with data of the player's own in each personal root;
  // the broker starts `games` games with it. Answers the product's state.
  ProductState install(int games = 0) {
    if (games > 0) {
      fs::create_directories(machine() / "machine" / "broker");
      std::ofstream(machine() / "machine" / "broker" / "games") << games;
    }
    queue("consent", "approve");
    quenfold::testing::RunOptions options;
    options.identity = "player";
    const auto result = quenfold::testing::runInMachine(machine(), {QUENFOLD_SETUP_EXE}, options);
    EXPECT_EQ(result.exitCode, 0u) << result.err;
    quenfold::testing::assumeIdentity("player");
    for (std::size_t i = kMachineRootCount; i < std::size(kRoots); ++i) {
      const std::wstring folder = QuenfoldLauncher::widen(kRoots[i]);
      EXPECT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
      const QuenfoldLauncher::Handle file{CreateFileW((folder + L"\\player.dat").c_str(), GENERIC_WRITE, 0,
                                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
      DWORD written = 0;
      EXPECT_TRUE(WriteFile(file.get(), "kept", 4, &written, nullptr)) << GetLastError();
    }
    quenfold::testing::assumeIdentity("system", 0);
    const ProductState state = product();
    expectInstalled(state);
    return state;
  }

  ProductState product() const {
    ProductState state;
    for (const char* root : kRoots) {
      const fs::path top = host(root);
      if (!fs::exists(top)) continue;
      state.objects[root] = "<folder>";
      for (const auto& entry : fs::recursive_directory_iterator(top))
        state.objects[std::string(root) + "/" + fs::relative(entry.path(), top).generic_string()] =
            entry.is_directory() ? "<folder>" : quenfold::testing::readBytes(entry.path());
    }
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    for (const wchar_t* name : {L"QuenfoldBroker", L"QuenfoldWorldLocal", L"QuenfoldWorldLocalTls"}) {
      ServiceState& service = state.services[narrow(name)];
      QuenfoldLauncher::ServiceHandle handle{
          OpenServiceW(manager.get(), name, READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS)};
      if (!handle.valid()) continue;
      service.present = true;
      service.entry = quenfold::testing::stateOf(handle.get());
      SERVICE_STATUS_PROCESS status{};
      DWORD needed = 0;
      EXPECT_TRUE(QueryServiceStatusEx(handle.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                       &needed));
      service.state = status.dwCurrentState;
      service.pid = status.dwProcessId;
    }
    for (const auto& key : standin::registry::listTree(QuenfoldSetupMaintenance::kRegistrationKey)) {
      std::string record = narrow(key.path) + " " + key.descriptor;
      for (const auto& value : key.values) record += " " + narrow(value.name) + "=" + std::to_string(value.type) + ":" + value.data;
      state.registration.push_back(record);
    }
    return state;
  }

  // The installed product, running: the broker, its uninstall entry and all seven roots.
  void expectInstalled(const ProductState& state) const {
    EXPECT_TRUE(state.services.at("QuenfoldBroker").present);
    EXPECT_EQ(state.services.at("QuenfoldBroker").state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(state.registration.empty());
    for (const char* root : kRoots) EXPECT_EQ(state.objects.count(root), 1u) << root;
  }

  // The uninstall as Windows' list of programs starts it: the entry's command, run by the
  // player's shell. Answers the request's exit code; the request does not wait for the rest.
  std::optional<DWORD> uninstall(const std::string& consent) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    wchar_t text[1024] = {};
    DWORD size = sizeof text - sizeof(wchar_t), type = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"UninstallString", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    std::wstring command = text;
    EXPECT_TRUE(command.ends_with(L"\\Quenfold.Setup.exe\" --uninstall")) << narrow(command);
    queue("consent", consent);
    queue("messagebox", std::to_string(IDYES));
    quenfold::testing::assumeIdentity("player");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    const bool ran = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started);
    EXPECT_TRUE(ran) << GetLastError();
    quenfold::testing::assumeIdentity("system", 0);
    if (!ran) return std::nullopt;
    CloseHandle(started.hThread);
    const QuenfoldLauncher::Handle request{started.hProcess};
    EXPECT_TRUE(within([&] { return WaitForSingleObject(request.get(), 0) == WAIT_OBJECT_0; }));
    DWORD code = 0;
    if (!GetExitCodeProcess(request.get(), &code) || code == STILL_ACTIVE) return std::nullopt;
    return code;
  }

  std::vector<json> boxes() const {
    std::vector<json> found;
    for (const auto& line : quenfold::testing::transcript(machine()))
      if (auto entry = json::parse(line); entry.value("kind", "") == "messagebox") found.push_back(entry);
    return found;
  }

  // The controller's end, which the request does not wait for: the consent box and the outcome
  // box the controller raised, and the controller's exit code.
  struct Outcome {
    std::vector<json> boxes;
    std::optional<DWORD> exitCode;
  };
  Outcome awaitController() const {
    Outcome outcome;
    EXPECT_TRUE(within([&] { return boxes().size() >= 2; })) << "the controller raised no box";
    outcome.boxes = boxes();
    if (outcome.boxes.size() < 2) return outcome;
    const QuenfoldLauncher::Handle controller{
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, outcome.boxes[1]["pid"].get<DWORD>())};
    EXPECT_TRUE(controller.valid()) << GetLastError();
    if (!controller.valid()) return outcome;
    EXPECT_TRUE(within([&] { return WaitForSingleObject(controller.get(), 0) == WAIT_OBJECT_0; }));
    DWORD code = 0;
    if (GetExitCodeProcess(controller.get(), &code) && code != STILL_ACTIVE) outcome.exitCode = code;
    return outcome;
  }

  // The retirement script's runs, as the system's PowerShell records them when it ends.
  std::vector<json> retirementRuns() const {
    std::vector<json> runs;
    std::ifstream in(machine() / "machine" / "powershell" / "runs.jsonl");
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line));
    return runs;
  }

  fs::path staging() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(programFiles()))
      if (entry.path().filename().string().starts_with("QuenfoldUninstall-")) found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code gone;
    for (const auto& entry : fs::directory_iterator(folder, gone)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The staged worker's private report (the one worker run's).
  static json report(const fs::path& folder) {
    for (const auto& name : names(folder))
      if (name.starts_with("purge-result-")) return json::parse(quenfold::testing::readBytes(folder / name));
    ADD_FAILURE() << "no worker report in " << folder;
    return {};
  }

  // Who ran from the staged image, as the machine's process table recorded it: the identity of
  // each process.
  std::vector<std::string> stagedProcesses(const fs::path& folder) const {
    std::vector<std::string> identities;
    for (const auto& entry : fs::directory_iterator(machine() / "machine" / "processes")) {
      std::ifstream in(entry.path());
      const json record = json::parse(in, nullptr, false);
      if (record.is_discarded() || !record.contains("image") || !record.contains("token")) continue;
      if (fs::path(record["image"].get<std::string>()).lexically_normal() == (folder / "Quenfold.Setup.exe").lexically_normal())
        identities.push_back(record["token"]["identity"].get<std::string>());
    }
    std::sort(identities.begin(), identities.end());
    return identities;
  }

  // The worker services the service database holds now.
  static std::vector<std::string> uninstallServices() {
    std::vector<std::string> found;
    standin::scm::withDatabase([&] {
      for (const auto& service : standin::scm::allServices())
        if (service.name.starts_with(L"QuenfoldUninstall-")) found.push_back(narrow(service.name));
    });
    return found;
  }

  // The run stopped in its preflight worker: the player was told that the installation was
  // preserved, the controller ended with 1 and its retirement script, finding no clean-up
  // manifest, deleted nothing. The staging folder keeps the worker's report and the
  // acknowledgements, and holds no plan. Answers the worker's report.
  json expectPreservedByThePreflight(const Outcome& outcome, const std::string& bootstrapIdentity) {
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(1));
    EXPECT_EQ(outcome.boxes.size(), 2u);
    if (outcome.boxes.size() >= 2) {
      EXPECT_EQ(outcome.boxes[0]["caption"], "Uninstall Quenfold");
      EXPECT_EQ(outcome.boxes[0]["answer"], IDYES);
      EXPECT_EQ(outcome.boxes[1]["caption"], "Quenfold");
      EXPECT_EQ(outcome.boxes[1]["text"], kPreserved);
      EXPECT_EQ(outcome.boxes[1]["type"], MB_ICONERROR);
    }
    EXPECT_TRUE(within([&] { return !retirementRuns().empty(); })) << "the retirement script did not end";
    const auto runs = retirementRuns();
    EXPECT_EQ(runs.size(), 1u);
    if (!runs.empty()) {
      EXPECT_EQ(runs[0]["exit"], 0) << runs[0].dump();
    }
    const fs::path folder = staging();
    if (folder.empty()) return {};
    const auto left = names(folder);
    EXPECT_EQ(left.size(), 7u) << ::testing::PrintToString(left);
    const std::regex nonceFile(R"((handoff-ack|purge-result)-\{[0-9A-F-]{36}\}\.json)");
    for (const auto& name : left)
      EXPECT_TRUE(name == "Quenfold.Setup.exe" || name == "bootstrap.ack" || name == "controller.lock" || name == "gc.ready" ||
                  name == "operation.lock" || std::regex_match(name, nonceFile))
          << name;
    EXPECT_EQ(quenfold::testing::readBytes(folder / "Quenfold.Setup.exe"), quenfold::testing::readBytes(QUENFOLD_SETUP_EXE));
    // The controller ran as the one who approved the elevation, the preflight worker as the
    // service's LocalSystem; there was no second worker.
    EXPECT_EQ(stagedProcesses(folder), (std::vector<std::string>{bootstrapIdentity, "system"}));
    EXPECT_TRUE(within([] { return uninstallServices().empty(); })) << ::testing::PrintToString(uninstallServices());
    const json worker = report(folder);
    EXPECT_EQ(worker.value("passed", true), false);
    return worker;
  }
};

// The installed product's broker runs a game: the preflight captures and checks everything,
// stops at the running game alone and seals no plan. Nothing of the product changed, the
// broker still runs in the same process, and the game with it.
TEST_F(UninstallRefusalRoad, ARunningGameStopsThePreflightAndPreservesTheInstallation) {
  const ProductState before = install(1);

  EXPECT_EQ(uninstall("approve"), std::optional<DWORD>(0));
  const json worker = expectPreservedByThePreflight(awaitController(), "elevated-player");

  // The preflight ran to its end and reported; it did not fail.
  EXPECT_EQ(worker.value("complete", false), true);
  EXPECT_FALSE(worker.contains("error"));
  EXPECT_EQ(worker.value("phase", ""), "preflight-complete");
  const auto game = quenfold::testing::checkSite(kBrokerUnit, "Close the game before maintenance");
  std::vector<std::string> stopped, blocked;
  for (const auto& check : worker.value("checks", json::array())) {
    const std::string name = check["check"];
    if (check["status"] == "STOP") stopped.push_back(name);
    if (check["status"] == "DEPENDENCY_BLOCKED") blocked.push_back(name);
    if (name != "no-games") continue;
    EXPECT_EQ(check["status"], "STOP");
    EXPECT_EQ(check.value("unit", ""), game.file);
    EXPECT_EQ(check.value("line", 0), game.line);
    EXPECT_EQ(check.value("error", 0), ERROR_BUSY);
  }
  EXPECT_EQ(stopped, std::vector<std::string>{"no-games"});
  EXPECT_EQ(blocked, std::vector<std::string>{"complete-plan-shards"});
  EXPECT_EQ(product(), before);
  std::ifstream log(machine() / "machine" / "broker" / "log");
  std::vector<DWORD> games;
  for (std::string line; std::getline(log, line);)
    if (line.starts_with("game ")) games.push_back(static_cast<DWORD>(std::stoul(line.substr(5))));
  ASSERT_EQ(games.size(), 1u);
  const QuenfoldLauncher::Handle running{OpenProcess(SYNCHRONIZE, FALSE, games[0])};
  ASSERT_TRUE(running.valid()) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(running.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the game still runs";
}

// The elevation prompt approved with the credentials of another administrator: the bootstrap,
// the controller and its worker all run as that administrator, and the preflight worker refuses
// to remove the player's data for a controller that is not the signed-in player.
TEST_F(UninstallRefusalRoad, AnOverTheShoulderAdministratorIsRefusedBeforeThePreflightChecks) {
  const ProductState before = install();

  EXPECT_EQ(uninstall("approve-as administrator"), std::optional<DWORD>(0));
  const json worker = expectPreservedByThePreflight(awaitController(), "administrator");

  const auto site = quenfold::testing::checkSite(kAdmission, "Do not substitute an over-the-shoulder administrator profile");
  EXPECT_EQ(worker.value("complete", true), false);
  EXPECT_EQ(worker.value("error", 0), 13);
  EXPECT_EQ(worker.value("predicateUnit", ""), site.file);
  EXPECT_EQ(worker.value("predicateLine", 0), site.line);
  EXPECT_FALSE(worker.contains("checks")) << "no check ran";
  EXPECT_EQ(product(), before);
}

// The system's PowerShell, as the road finds it. Without a Microsoft signature the controller
// stops before its retirement script and before any worker: the player sees the failure with
// its code, no worker service was ever created, and only the staged copy and its
// acknowledgement were written. Signed through an installed catalog it is accepted, and the
// road goes on to the preflight (which a running game stops).
TEST_F(UninstallRefusalRoad, TheSystemsPowerShellMustCarryAMicrosoftSignature) {
  const auto unsign = [this] {
    const fs::path copy = machine() / "powershell-copy.exe";
    fs::copy_file(host(kPowerShell), copy);
    quenfold::testing::stripSignature(copy);
    quenfold::testing::writeBytes(host(kPowerShell), quenfold::testing::readBytes(copy));  // its descriptor stays
  };
  for (const bool catalog : {false, true}) {
    SCOPED_TRACE(catalog ? "signed through a catalog" : "unsigned");
    TearDown();
    SetUp();
    unsign();
    if (catalog)
      quenfold::testing::writeCatalog(host("C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}") / "os.cat",
                                      "microsoft", {host(kPowerShell)});
    const ProductState before = install(catalog ? 1 : 0);

    EXPECT_EQ(uninstall("approve"), std::optional<DWORD>(0));
    const Outcome outcome = awaitController();
    if (catalog) {
      expectPreservedByThePreflight(outcome, "elevated-player");
      EXPECT_EQ(product(), before);
      continue;
    }
    EXPECT_EQ(outcome.exitCode, std::optional<DWORD>(1));
    ASSERT_EQ(outcome.boxes.size(), 2u);
    EXPECT_EQ(outcome.boxes[1]["caption"], "Quenfold");
    EXPECT_EQ(outcome.boxes[1]["text"],
              "Quenfold could not complete this operation.\n\nComponent: Quenfold.Setup\nStage: integrated-uninstall\n"
              "error code: 13");
    EXPECT_EQ(outcome.boxes[1]["type"], MB_ICONERROR);
    // The check that refused it, on this machine's PowerShell.
    quenfold::testing::assumeIdentity("elevated-player");
    const auto site = quenfold::testing::checkSite(kOsRuntime, "Installed signed OS catalog member");
    EXPECT_EQ(quenfold::testing::admissionSite([] { QuenfoldIntegratedPurgeOs::powershell(); }),
              (quenfold::testing::AdmissionSite{site.file, site.line, 13}));
    quenfold::testing::assumeIdentity("system", 0);
    EXPECT_TRUE(retirementRuns().empty());
    const fs::path folder = staging();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(names(folder), (std::vector<std::string>{"Quenfold.Setup.exe", "bootstrap.ack"}));
    EXPECT_EQ(stagedProcesses(folder), std::vector<std::string>{"elevated-player"});
    EXPECT_TRUE(uninstallServices().empty());
    EXPECT_EQ(product(), before);
  }
}

}  // namespace
