// The integrated uninstall on a machine the install road has installed: the player's request
// from the Windows uninstall entry, consent, the staged controller, both worker services, the
// outcome box and the retirement script that removes the controller's staging folder once the
// controller has exited. The boxes are held open by the machine's answers so that the test can
// look at the machine while the player still has them in front of them.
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "src/client/launcherhandle.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/product_tree.h"
#include "support/setup_image.h"
#include "setup/launcher/NativeHost/uninstall/purge_engine_fixture.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::RunResult;
using Engine = quenfold::testing::PurgeEngineTest;

constexpr const char* kConsentText =
    "Uninstall Quenfold and remove its data for this Windows user? Close the game and launcher before continuing.";
const std::vector<std::wstring> kProductServices = {L"QuenfoldBroker", L"QuenfoldWorldLocal", L"QuenfoldWorldLocalTls"};

// Waits, in real time, for something the machine does after the call the test waited on.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::yield();
  }
  return true;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UninstallCycle : public quenfold::testing::MachineTest {
 protected:
  // The real bootstrap waits 20 s for the controller's acknowledgement, which first checks the
  // signatures and hashes of the whole debug Setup image: a machine clock at a quarter of the
  // host's rate gives a loaded host 80 real seconds for it, and changes nothing else the roads see.
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::setMachineSetting(machine(), "clock-rate", "1/4");
  }
  void answer(const std::string& kind, const std::string& line) {
    fs::create_directories(machine() / "machine" / "answers" / "released");
    std::ofstream(machine() / "machine" / "answers" / kind, std::ios::app) << line << '\n';
  }
  void release(const std::string& token) {
    std::ofstream(machine() / "machine" / "answers" / "released" / token).close();
  }
  // `image` run by the signed-in player, who approves the elevation prompt.
  RunResult asPlayer(const fs::path& image, const std::vector<std::string>& args = {}) {
    answer("consent", "approve");
    std::vector<std::string> argv{image.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    quenfold::testing::RunOptions options;
    options.identity = "player";
    return quenfold::testing::runInMachine(machine(), argv, options);
  }

  fs::path programFiles() const { return machine() / "c" / "Program Files"; }
  fs::path profile() const { return machine() / "c" / "Users" / "player"; }
  // The seven roots the uninstall removes, by their host paths.
  std::map<std::string, fs::path> roots() const {
    const fs::path roaming = profile() / "AppData" / "Roaming";
    return {{"product", programFiles() / "Quenfold"},
            {"setup-cache", programFiles() / "QuenfoldSetup"},
            {"maintenance", programFiles() / "QuenfoldMaintenance"},
            {"maintenance-workers", programFiles() / "QuenfoldMaintenanceWorkers"},
            {"local-profile", profile() / "AppData" / "Local" / "Quenfold"},
            {"roaming-profile", roaming / "Quenfold"},
            {"start-menu", roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Quenfold"}};
  }
  // What the launcher leaves in the player's personal roots once it has run: a settings file
  // in each, made as the player.
  void launcherHasRun() {
    quenfold::testing::assumeIdentity("player");
    for (const auto& root : Engine::personalRoots()) {
      for (std::size_t at = root.find(L'\\', 3); at != std::wstring::npos; at = root.find(L'\\', at + 1))
        CreateDirectoryW(root.substr(0, at).c_str(), nullptr);
      ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr)) << GetLastError();
      Engine::writeFile(root + L"\\settings.json", "{\"volume\":3}");
    }
  }

  std::vector<fs::path> stagingFolders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(programFiles()))
      if (entry.path().filename().string().starts_with("QuenfoldUninstall-")) found.push_back(entry.path());
    return found;
  }
  // The message boxes shown so far.
  std::vector<nlohmann::json> boxes() const {
    std::vector<nlohmann::json> found;
    for (const auto& line : quenfold::testing::transcript(machine())) {
      auto entry = nlohmann::json::parse(line);
      if (entry.value("kind", "") == "messagebox") found.push_back(entry);
    }
    return found;
  }
  // The box held under `token`, once it is shown (null when it never is).
  nlohmann::json heldBox(const std::string& token) const {
    nlohmann::json box;
    eventually([&] {
      for (const auto& shown : boxes())
        if (shown.value("held", "") == token) box = shown;
      return !box.is_null();
    });
    return box;
  }
  static QuenfoldLauncher::Handle openProcess(const nlohmann::json& box) {
    quenfold::testing::assumeIdentity("elevated-player");
    return QuenfoldLauncher::Handle{
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, box["pid"].get<DWORD>())};
  }
  static DWORD exitCode(const QuenfoldLauncher::Handle& process) {
    EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(process.get(), &code));
    return code;
  }
  // The runs of the retirement script, as the PowerShell of the machine logs them.
  std::vector<nlohmann::json> retirementRuns() const {
    std::vector<nlohmann::json> runs;
    std::ifstream log(machine() / "machine" / "powershell" / "runs.jsonl");
    for (std::string line; std::getline(log, line);) runs.push_back(nlohmann::json::parse(line));
    return runs;
  }

  // The command the uninstall entry gives Windows: the maintenance anchor with "--uninstall".
  fs::path registeredAnchor() const {
    quenfold::testing::assumeIdentity("player");
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_READ, &key),
              ERROR_SUCCESS);
    wchar_t text[1024] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    EXPECT_EQ(RegQueryValueExW(key, L"UninstallString", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string command(text, text + wcslen(text));
    std::smatch parts;
    EXPECT_TRUE(std::regex_match(command, parts, std::regex(R"re("(C:\\Program Files\\QuenfoldMaintenance\\[^"]+\\Quenfold\.Setup\.exe)" --uninstall)re")))
        << command;
    return parts.size() == 2 ? quenfold::testing::onDriveC(machine(), parts[1].str()) : fs::path{};
  }

  // One uninstall from the entry up to the outcome box, which stays open: the request, the
  // consent answered Yes, the bootstrap's hand-off, and the controller with both workers.
  struct Uninstall {
    DWORD request = 0;
    DWORD bootstrap = 0;
    nlohmann::json outcome;
    QuenfoldLauncher::Handle controller;
    fs::path staging;
  };
  Uninstall uninstallUpToTheOutcome() {
    Uninstall run;
    answer("messagebox", "hold consent " + std::to_string(IDYES));
    answer("messagebox", "hold outcome");
    const auto request = asPlayer(registeredAnchor(), {"--uninstall"});
    run.request = request.exitCode;
    const auto consent = heldBox("consent");
    EXPECT_FALSE(consent.is_null()) << "the consent box was never shown: " << request.err
                                    << ::testing::PrintToString(quenfold::testing::transcript(machine()));
    if (consent.is_null()) return run;
    EXPECT_EQ(consent["caption"], "Uninstall Quenfold");
    EXPECT_EQ(consent["text"], kConsentText);
    EXPECT_EQ(consent["type"], 0x124);
    const auto bootstrap = openProcess(consent);
    EXPECT_TRUE(bootstrap.valid()) << GetLastError();
    release("consent");
    run.bootstrap = exitCode(bootstrap);
    run.outcome = heldBox("outcome");
    EXPECT_FALSE(run.outcome.is_null()) << "no outcome box";
    if (run.outcome.is_null()) return run;
    run.controller = openProcess(run.outcome);
    EXPECT_TRUE(run.controller.valid()) << GetLastError();
    const auto folders = stagingFolders();
    EXPECT_EQ(folders.size(), 1u);
    if (folders.size() == 1) run.staging = folders[0];
    return run;
  }

  // The product as installed: every root, the broker's service, the uninstall entry. (The
  // Setup's archive carries no local world, so the install road creates no world service.)
  void expectInstalled() {
    for (const auto& [alias, root] : roots()) EXPECT_TRUE(fs::is_directory(root)) << alias;
    quenfold::testing::assumeIdentity("system", 0);
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    EXPECT_TRUE(QuenfoldLauncher::ServiceHandle(OpenServiceW(manager.get(), L"QuenfoldBroker", SERVICE_QUERY_STATUS)).valid())
        << GetLastError();
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    if (key != nullptr) RegCloseKey(key);
  }
  static bool serviceGone(SC_HANDLE manager, const std::wstring& name) {
    QuenfoldLauncher::ServiceHandle service{OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS)};
    return !service.valid() && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  }
  // Nothing of the product is left: roots, services (the worker services named by the reports'
  // nonces among them) and the uninstall entry.
  void expectClean(const std::vector<std::wstring>& workerServices) {
    for (const auto& [alias, root] : roots()) EXPECT_FALSE(fs::exists(root)) << alias;
    quenfold::testing::assumeIdentity("system", 0);
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    ASSERT_TRUE(manager.valid()) << GetLastError();
    std::vector<std::wstring> services = kProductServices;
    services.insert(services.end(), workerServices.begin(), workerServices.end());
    for (const auto& name : services)
      EXPECT_TRUE(eventually([&] { return serviceGone(manager.get(), name); }))
          << std::string(name.begin(), name.end());
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
  }

  // Folders of maintenance transactions beside the product root ("new" or "old").
  std::vector<std::string> maintenanceFolders(const std::string& kind) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(programFiles()))
      if (entry.path().filename().string().starts_with("QuenfoldMaintenance-" + kind + "-"))
        found.push_back(entry.path().filename().string());
    return found;
  }
  // The uninstall keys that are not the entry itself: what a killed entry write leaves.
  static std::vector<std::wstring> pendingKeys() {
    quenfold::testing::assumeIdentity("system", 0);
    std::vector<std::wstring> found;
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kUninstallParent, 0, KEY_READ, &parent) != ERROR_SUCCESS)
      return found;
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      DWORD units = 256;
      if (RegEnumKeyExW(parent, index, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      if (std::wstring(name, units) != QuenfoldSetupMaintenance::kRegistrationName) found.emplace_back(name, units);
    }
    RegCloseKey(parent);
    return found;
  }

  // The workers' reports in the staging folder: one per worker run, named by its nonce.
  std::map<std::wstring, nlohmann::json> workerReports(const fs::path& staging) const {
    std::map<std::wstring, nlohmann::json> reports;
    const std::regex name(R"(purge-result-(\{[0-9A-F-]{36}\})\.json)");
    std::smatch parts;
    for (const auto& leaf : namesIn(staging))
      if (std::regex_match(leaf, parts, name)) {
        const std::string nonce = parts[1].str();
        reports[L"QuenfoldUninstall-" + std::wstring(nonce.begin(), nonce.end())] =
            nlohmann::json::parse(quenfold::testing::readBytes(staging / leaf));
      }
    return reports;
  }

  // A Setup whose payload embeds a rebuilt broker and the launcher seed of this sequence.
  fs::path upgradeSetup(std::int64_t sequence) {
    std::map<std::string, std::string> installation = {
        {"broker/QuenfoldBroker.exe", quenfold::testing::rebuiltBrokerImage(machine() / "rebuilt")}};
    installation.merge(quenfold::testing::seedFiles(quenfold::testing::launcherBundle(sequence)));
    return quenfold::testing::setupImageWithInstallation(machine() / "images" / "newer", installation);
  }
};

// Install, repair with the same Setup, upgrade with a newer one, then the player uninstalls
// from the entry: every process ends as it should, the player is told, and once the outcome
// box is closed nothing of the product is left, not even the controller's staging folder.
TEST_F(UninstallCycle, InstallRepairUpgradeThenUninstallLeavesAMachineWithoutTheProduct) {
  ASSERT_EQ(asPlayer(QUENFOLD_SETUP_EXE).exitCode, 0u);
  launcherHasRun();
  const auto repaired = asPlayer(QUENFOLD_SETUP_EXE);
  ASSERT_EQ(repaired.exitCode, 0u) << repaired.err;
  const auto upgraded = asPlayer(upgradeSetup(14));
  ASSERT_EQ(upgraded.exitCode, 0u) << upgraded.err;
  expectInstalled();

  auto run = uninstallUpToTheOutcome();
  ASSERT_FALSE(run.outcome.is_null());
  EXPECT_EQ(run.request, 0u);
  EXPECT_EQ(run.bootstrap, 0u);
  EXPECT_EQ(run.outcome["caption"], "Quenfold");
  EXPECT_EQ(run.outcome["text"], "Quenfold was uninstalled.");
  EXPECT_EQ(run.outcome["type"], MB_ICONINFORMATION);
  // While the player reads it, the staging folder is whole: the workers' passed reports and
  // the clean-up manifest that names every file in it.
  ASSERT_FALSE(run.staging.empty());
  const auto reports = workerReports(run.staging);
  ASSERT_EQ(reports.size(), 2u);
  std::vector<std::string> phases;
  for (const auto& [service, report] : reports) {
    EXPECT_EQ(report["passed"], true) << report.dump();
    EXPECT_EQ(report["complete"], true);
    phases.push_back(report["phase"]);
  }
  std::sort(phases.begin(), phases.end());
  EXPECT_EQ(phases, (std::vector<std::string>{"preflight-complete", "removal-complete"}));
  const auto manifest = nlohmann::json::parse(quenfold::testing::readBytes(run.staging / "cleanup-manifest.json"));
  std::vector<std::string> listed{"cleanup-manifest.json"};
  for (const auto& file : manifest["files"]) listed.push_back(file["name"]);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, namesIn(run.staging));
  EXPECT_TRUE(retirementRuns().empty()) << "the retirement script waits for the controller";
  std::vector<std::wstring> workers;
  for (const auto& [service, report] : reports) workers.push_back(service);
  expectClean(workers);

  release("outcome");
  EXPECT_EQ(exitCode(run.controller), 0u);
  EXPECT_TRUE(eventually([&] { return !fs::exists(run.staging); })) << ::testing::PrintToString(namesIn(run.staging));
  ASSERT_TRUE(eventually([&] { return !retirementRuns().empty(); }));
  EXPECT_EQ(retirementRuns()[0]["exit"], 0);
  EXPECT_TRUE(stagingFolders().empty());
}

// Runs killed where they leave objects no later run reuses: a first install whose worker dies
// while it writes the uninstall entry (a pending key with the product's display name) and an
// upgrade whose worker dies while it stages (a whole staging root). The next Setup removes
// what each left, and the uninstall after them leaves no folder and no entry of the product.
TEST_F(UninstallCycle, WhatKilledRunsLeftIsGoneBeforeTheUninstall) {
  const std::string worker = "command:--machine-maintenance-worker";
  quenfold::testing::setMachineSetting(machine(), "crash-count", worker);
  ASSERT_EQ(asPlayer(QUENFOLD_SETUP_EXE).exitCode, 0u);
  std::uint64_t calls = 0;
  for (const auto& entry : fs::directory_iterator(machine() / "machine" / "crash-counts")) {
    std::uint64_t count = 0;
    std::ifstream(entry.path()) >> count;
    calls = std::max(calls, count);
  }
  ASSERT_GT(calls, 20u);

  TearDown();
  SetUp();
  // Among the last calls of a first install the entry is written (create, seven values, flush,
  // delete, rename); eight before the end the pending key holds some of its values.
  quenfold::testing::setMachineSetting(machine(), "crash-at", worker + " " + std::to_string(calls - 8));
  asPlayer(QUENFOLD_SETUP_EXE);
  ASSERT_FALSE(pendingKeys().empty()) << "the worker died before it created its pending key";
  fs::remove(machine() / "machine" / "settings" / "crash-at");
  ASSERT_EQ(asPlayer(QUENFOLD_SETUP_EXE).exitCode, 0u);
  EXPECT_EQ(pendingKeys(), std::vector<std::wstring>{});
  launcherHasRun();

  // Staging is most of an upgrade's calls; its 24th lies well inside it.
  const fs::path newer = upgradeSetup(14);
  quenfold::testing::setMachineSetting(machine(), "crash-at", worker + " 24");
  asPlayer(newer);
  ASSERT_EQ(maintenanceFolders("new").size(), 1u) << "the worker died outside staging";
  ASSERT_FALSE(fs::exists(programFiles() / "QuenfoldMaintenance" / "transaction.bin"));
  fs::remove(machine() / "machine" / "settings" / "crash-at");
  const auto upgraded = asPlayer(newer);
  ASSERT_EQ(upgraded.exitCode, 0u) << upgraded.err;
  EXPECT_EQ(maintenanceFolders("new"), std::vector<std::string>{});
  expectInstalled();

  auto run = uninstallUpToTheOutcome();
  ASSERT_FALSE(run.outcome.is_null());
  EXPECT_EQ(run.outcome["text"], "Quenfold was uninstalled.");
  std::vector<std::wstring> workers;
  for (const auto& [service, report] : workerReports(run.staging)) workers.push_back(service);
  expectClean(workers);
  EXPECT_EQ(maintenanceFolders("new"), std::vector<std::string>{});
  EXPECT_EQ(maintenanceFolders("old"), std::vector<std::string>{});
  EXPECT_EQ(pendingKeys(), std::vector<std::wstring>{});
  release("outcome");
  EXPECT_EQ(exitCode(run.controller), 0u);
}

// The uninstall on both answers Windows gives for a service marked for deletion: the open
// refused with 1072, or the open granted and 1072 from the next change, delete or control.
class UninstallOnEachDeletionAnswer : public UninstallCycle, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    UninstallCycle::SetUp();
    if (GetParam()) quenfold::testing::setMachineSetting(machine(), "service-marked-opens", "1");
  }
};
INSTANTIATE_TEST_SUITE_P(MarkedForDeletion, UninstallOnEachDeletionAnswer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OpensAndRefusesTheNextCall") : std::string("RefusesTheOpen");
                         });

// A file that appears in the staging folder after the controller listed it: the retirement
// script finds one child more than the manifest names and deletes nothing at all.
TEST_P(UninstallOnEachDeletionAnswer, AFileAddedAfterTheManifestStopsTheRetirementBeforeAnyDelete) {
  ASSERT_EQ(asPlayer(QUENFOLD_SETUP_EXE).exitCode, 0u);
  auto run = uninstallUpToTheOutcome();
  ASSERT_FALSE(run.outcome.is_null());
  ASSERT_EQ(run.outcome["text"], "Quenfold was uninstalled.");
  ASSERT_FALSE(run.staging.empty());
  quenfold::testing::assumeIdentity("elevated-player");
  Engine::writeFile(L"C:\\Program Files\\" + run.staging.filename().wstring() + L"\\late.txt", "written after the manifest");
  const auto before = namesIn(run.staging);
  std::map<std::string, std::string> bytes;
  for (const auto& name : before) bytes[name] = quenfold::testing::readBytes(run.staging / name);

  release("outcome");
  EXPECT_EQ(exitCode(run.controller), 0u);
  ASSERT_TRUE(eventually([&] { return !retirementRuns().empty(); }));
  const auto runs = retirementRuns();
  EXPECT_EQ(runs[0]["exit"], 1);
  EXPECT_EQ(runs[0]["stopped"], "cleanup-count");
  EXPECT_EQ(namesIn(run.staging), before);
  for (const auto& name : before) EXPECT_EQ(quenfold::testing::readBytes(run.staging / name), bytes[name]) << name;
}

}  // namespace
