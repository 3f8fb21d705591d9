// The journaled removal run over an installed product, driven as the purge worker drives it:
// the whole removal with its progress and final journal, a rerun over a finished journal, a
// service held open that makes the run wait for a restart, a service recreated after its step,
// and the crash sweep: the engine killed by the stand-in's crash setting after each pending
// save, inside each step's action and after each completion save, after the first save of a
// fresh journal and inside one save between its temporary file and its rename, then started
// again on the same plan, must always end Done with the same machine (the seven roots, every
// service of the machine and the whole uninstall key) and the same journal.
//
// ctest runs two samples of the cuts; QUENFOLD_PURGE_SWEEP=all runs every cut
// (scripts/purge-crash-sweep).
#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/purge_run.h"
#include "launcher/NativeHost/uninstall/purge_services.h"
#include "internal/service_database.h"
#include "purge_engine_fixture.h"
#include "purge_roots_fixture.h"
#include "support/purge_scope.h"
#include "support/secured_objects.h"
#include "support/service_entry.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::EngineRun;
using quenfold::testing::PurgeEngineTest;

const std::vector<std::string> kAliases = {"product",       "setup-cache",     "maintenance", "maintenance-workers",
                                           "local-profile", "roaming-profile", "start-menu"};
const std::vector<std::string> kSteps = {"quiesce",
                                         "quarantine",
                                         "service-QuenfoldBroker",
                                         "service-QuenfoldWorldLocal",
                                         "service-QuenfoldWorldLocalTls",
                                         "registration",
                                         "object-product",
                                         "object-setup-cache",
                                         "object-maintenance",
                                         "object-maintenance-workers",
                                         "object-local-profile",
                                         "object-roaming-profile",
                                         "object-start-menu",
                                         "object-reservations"};
const char* const kServices[] = {"QuenfoldBroker", "QuenfoldWorldLocal", "QuenfoldWorldLocalTls"};

// What is left of the product, what lies beside it, and the journal the run stored.
struct EndState {
  std::vector<std::wstring> roots;  // the roots that still exist
  bool registration = false;
  std::vector<std::string> services;  // the product services that still exist
  // Every service of the machine by name, with its configuration and whether it is marked for
  // deletion; every key below the uninstall key by path, with its values.
  std::map<std::wstring, std::wstring> machineServices;
  std::map<std::string, std::string> uninstallKeys;
  std::vector<std::string> completed;
  std::string pending;
  bool pendingReboot = false;
  std::uint32_t phase = 0;
  bool operator==(const EndState&) const = default;
};
void PrintTo(const EndState& s, std::ostream* out) {
  *out << s.roots.size() << " roots, registration " << s.registration << ", " << s.services.size() << " services, phase "
       << s.phase << ", pending '" << s.pending << "', completed";
  for (const auto& name : s.completed) *out << " " << name;
  *out << "; services";
  for (const auto& [name, entry] : s.machineServices) *out << " " << ::testing::PrintToString(entry);
  *out << "; uninstall keys";
  for (const auto& [path, values] : s.uninstallKeys) *out << " " << path << "=" << values;
}

// The host folder of a registry key below HKLM, found as the registry finds it (any case): a
// key's subkeys are the folders of its "keys" folder.
std::optional<fs::path> keyFolder(const fs::path& machine, const std::wstring& path) {
  fs::path folder = machine / "machine" / "registry" / "HKLM";
  std::wstring rest = path;
  while (!rest.empty()) {
    const std::size_t cut = rest.find(L'\\');
    const std::wstring wide = rest.substr(0, cut);
    const std::string part(wide.begin(), wide.end());  // key names here are ASCII
    rest = cut == std::wstring::npos ? L"" : rest.substr(cut + 1);
    std::optional<fs::path> next;
    if (!fs::is_directory(folder / "keys")) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(folder / "keys"))
      if (entry.is_directory() && QuenfoldLauncher::lowerAscii(entry.path().filename().string()) == QuenfoldLauncher::lowerAscii(part))
        next = entry.path();
    if (!next) return std::nullopt;
    folder = *next;
  }
  return folder;
}

// Beside the product, and alike on every machine: a service and an uninstall entry of another program.
void bystanders() {
  QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  QuenfoldLauncher::ServiceHandle service{CreateServiceW(
      manager.get(), L"OtherVendorUpdate", L"Other vendor update", SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"\"C:\\Program Files\\Other\\update.exe\"", nullptr, nullptr, nullptr,
      nullptr, nullptr)};
  ASSERT_TRUE(service.valid()) << GetLastError();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other.App", 0,
                            nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring name = L"Other App";
  EXPECT_EQ(RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                           static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class PurgeRun : public PurgeEngineTest {
 protected:
  EndState endState() {
    EndState state;
    for (const auto& root : machineRoots())
      if (fs::exists(host(root))) state.roots.push_back(root);
    for (const auto& root : personalRoots())
      if (fs::exists(host(root))) state.roots.push_back(root);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) ==
        ERROR_SUCCESS) {
      state.registration = true;
      RegCloseKey(key);
    }
    for (const char* name : kServices)
      if (!QuenfoldFullPurgeNative::serviceGone(QuenfoldLauncher::widen(name))) state.services.push_back(name);
    standin::scm::withDatabase([&] {
      for (const auto& record : standin::scm::allServices())
        state.machineServices[record.name] = record.displayName + L"|" + record.binaryPath + L"|" + record.account + L"|" +
                                             std::to_wstring(record.startType) + (record.deletePending ? L"|marked" : L"");
    });
    if (const auto uninstall = keyFolder(machine(), L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall")) {
      for (const auto& entry : fs::recursive_directory_iterator(*uninstall)) {
        if (!entry.is_directory() || !fs::exists(entry.path() / "meta")) continue;
        // A key's identity differs from machine to machine; its name and values may not.
        const auto meta = nlohmann::json::parse(std::ifstream(entry.path() / "meta"), nullptr, false);
        state.uninstallKeys[fs::relative(entry.path(), *uninstall).string()] =
            meta.is_object() ? meta.value("values", nlohmann::json()).dump() : "unreadable";
      }
    }
    if (const auto journal = QuenfoldFullPurgeNative::openPrivate(kStaging)->load()) {
      state.completed = journal->completed;
      state.pending = journal->pending;
      state.pendingReboot = journal->pendingReboot;
      state.phase = journal->phase;
    }
    return state;
  }
  static EndState removed() {
    EndState state;
    state.completed = kSteps;
    state.phase = 8;
    return state;
  }
  // The progress names of a whole run from its start.
  static std::vector<std::string> wholeRun() {
    std::vector<std::string> names;
    for (const auto& alias : kAliases) names.push_back("revalidate-" + alias);
    names.push_back("journal-phase-0");
    for (const auto& step : kSteps) {
      names.push_back(step);
      std::uint32_t phase = step == "quiesce" ? 1 : step == "quarantine" ? 2 : step.starts_with("service-") ? 3
                            : step == "registration"                                                    ? 4
                            : step == "object-reservations"                                             ? 7
                            : step.ends_with("profile") || step == "object-start-menu"                  ? 6
                                                                                                        : 5;
      names.push_back("journal-phase-" + std::to_string(phase));
    }
    names.push_back("journal-phase-8");
    return names;
  }
  void sweep(const std::set<std::pair<std::string, std::string>>& sample);
  void preflight() {
    const EngineRun run = engine("preflight");
    ASSERT_TRUE(run.failure.empty()) << run.failure;
    ASSERT_EQ(run.report["passed"], true) << run.report.dump();
  }
};

TEST_F(PurgeRun, RemovesTheInstalledProductStepByStep) {
  preflight();
  ASSERT_FALSE(endState().roots.empty());
  const EngineRun run = engine("purge");
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  EXPECT_EQ(run.outcome, 0);
  EXPECT_EQ(run.names(), wholeRun());
  EXPECT_EQ(endState(), removed());

  // A run over the finished journal proves every step and the absence again, and stores phase 8 again.
  const EngineRun again = engine("purge");
  ASSERT_TRUE(again.failure.empty()) << again.failure;
  EXPECT_EQ(again.outcome, 0);
  std::vector<std::string> proof;
  for (const auto& alias : kAliases) proof.push_back("revalidate-" + alias);
  proof.push_back("journal-phase-8");
  EXPECT_EQ(again.names(), proof);
  EXPECT_EQ(endState(), removed());
}

TEST_F(PurgeRun, ServiceHeldOpenWaitsForARestartThenFinishes) {
  preflight();
  QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  QuenfoldLauncher::ServiceHandle held{OpenServiceW(manager.get(), L"QuenfoldBroker", SERVICE_QUERY_STATUS)};
  ASSERT_TRUE(held.valid()) << GetLastError();

  const EngineRun waiting = engine("purge");
  ASSERT_TRUE(waiting.failure.empty()) << waiting.failure;
  EXPECT_EQ(waiting.outcome, 1);
  const auto names = waiting.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"service-QuenfoldBroker", "service-QuenfoldBroker"}));
  EndState stopped = endState();
  EXPECT_EQ(stopped.completed, (std::vector<std::string>{"quiesce", "quarantine"}));
  EXPECT_EQ(stopped.pending, "service-QuenfoldBroker");
  EXPECT_TRUE(stopped.pendingReboot);
  EXPECT_EQ(stopped.phase, 2u);
  EXPECT_EQ(stopped.roots.size(), 7u) << "no file was touched";
  EXPECT_TRUE(stopped.registration);

  held.reset();
  const EngineRun resumed = engine("purge");
  ASSERT_TRUE(resumed.failure.empty()) << resumed.failure;
  EXPECT_EQ(resumed.outcome, 0);
  EXPECT_EQ(endState(), removed());
}

// ---- Cuts ----

struct Cut {
  std::string step;
  // "after-pending", "in-action", "after-completion"; "after-save" of the fresh journal's first
  // save; "in-save": at the rename of the step's pending save, its temporary file written.
  std::string where;
  std::uint64_t at = 0;
};

// The step whose pending save is cut between its temporary file and its rename.
const std::string kSaveCutStep = "object-product";
// A journal save's last two mutating calls: the rename into place, then the flush after it.
constexpr std::uint64_t kRenameBeforeSaved = 1;

// The cuts of a counted run: after the fresh journal's first save (the next call opens the
// quiesce step's pending save), after each step's pending save, in the middle of its action when
// the action mutates more than once, after its completion save, and at the rename of one save.
std::vector<Cut> cutsOf(const EngineRun& counted) {
  std::vector<Cut> cuts;
  std::set<std::uint64_t> seen;
  const auto add = [&](const std::string& step, const char* where, std::uint64_t at) {
    if (seen.insert(at).second) cuts.push_back({step, where, at});
  };
  const auto& progress = counted.progress;
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
    const auto& [name, pending] = progress[i];
    if (name == "journal-phase-0") add(name, "after-save", pending + 1);
    if (name == kSaveCutStep) add(name, "in-save", pending - kRenameBeforeSaved);
    if (name.starts_with("journal-phase-") || name.starts_with("revalidate-")) continue;
    const std::uint64_t completion = progress[i + 1].second;
    add(name, "after-pending", pending + 1);
    if (completion > pending + 2) add(name, "in-action", pending + (completion - pending) / 2);
    add(name, "after-completion", completion + 1);
  }
  return cuts;
}

using CutSample = std::set<std::pair<std::string, std::string>>;

// Counts a whole run, then cuts a fresh installation at each chosen cut (every cut when the
// sample is empty) and starts the removal again on the same plan.
void PurgeRun::sweep(const CutSample& sample) {
  bystanders();
  preflight();
  const EngineRun counted = engine("purge", std::nullopt, true);
  ASSERT_EQ(counted.outcome, 0) << counted.failure;
  ASSERT_EQ(counted.names(), wholeRun());
  const EndState reference = endState();
  ASSERT_TRUE(reference.machineServices.contains(L"OtherVendorUpdate") && reference.uninstallKeys.contains("keys/Other.App"))
      << ::testing::PrintToString(reference);
  EndState product = reference;
  product.machineServices.clear();
  product.uninstallKeys.clear();
  ASSERT_EQ(product, removed());
  const std::uint64_t total = counted.progress.back().second;

  std::vector<Cut> cuts = cutsOf(counted);
  if (!sample.empty()) {
    std::erase_if(cuts, [&](const Cut& cut) { return !sample.contains({cut.step, cut.where}); });
    ASSERT_EQ(cuts.size(), sample.size());
  } else {
    std::cout << "[ sweep    ] " << cuts.size() << " cuts of a run of " << total << " mutating calls" << std::endl;
  }
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.step + " " + cut.where + " at call " + std::to_string(cut.at) + " of " + std::to_string(total));
    TearDown();
    SetUp();
    bystanders();
    preflight();
    const EngineRun crashed = engine("purge", cut.at);
    EXPECT_FALSE(crashed.ended()) << "the run was not cut: " << crashed.failure;
    const EndState left = endState();
    if (cut.where == "after-save") {
      // The rerun starts from the stored fresh journal.
      EXPECT_TRUE(left.completed.empty() && left.pending.empty() && left.phase == 0) << ::testing::PrintToString(left);
      EXPECT_EQ(crashed.names().back(), "journal-phase-0");
    }
    if (cut.where == "in-save") {
      // The new journal lies written in its temporary file; the stored one is the step's predecessor's.
      bool temporary = false;
      for (const auto& entry : fs::directory_iterator(host(kStaging))) temporary |= entry.path().extension() == ".tmp";
      EXPECT_TRUE(temporary) << "no journal save was cut";
      EXPECT_TRUE(left.pending.empty() && !left.completed.empty()) << ::testing::PrintToString(left);
      EXPECT_NE(left.completed.back(), cut.step);
    }
    const EngineRun resumed = engine("purge");
    EXPECT_TRUE(resumed.failure.empty()) << resumed.failure;
    EXPECT_EQ(resumed.outcome, 0);
    EXPECT_EQ(endState(), reference);
  }
}

// A sample that crosses every kind of step and every kind of cut, one cut a test: each cut
// installs the product afresh twice, so a sample swept in one test outlasts a test's time on a
// loaded host.
class PurgeRunCut : public PurgeRun, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(PurgeRunCut, ResumesToTheSameEnd) { sweep({GetParam()}); }

INSTANTIATE_TEST_SUITE_P(Sample, PurgeRunCut,
                         ::testing::Values(std::pair<std::string, std::string>{"journal-phase-0", "after-save"},
                                           std::pair<std::string, std::string>{"quiesce", "in-action"},
                                           std::pair<std::string, std::string>{"quarantine", "after-pending"},
                                           std::pair<std::string, std::string>{"service-QuenfoldBroker", "in-action"},
                                           std::pair<std::string, std::string>{"registration", "after-completion"},
                                           std::pair<std::string, std::string>{"object-product", "in-save"},
                                           std::pair<std::string, std::string>{"object-product", "in-action"},
                                           std::pair<std::string, std::string>{"object-local-profile", "in-action"},
                                           std::pair<std::string, std::string>{"object-reservations", "after-pending"}),
                         [](const ::testing::TestParamInfo<std::pair<std::string, std::string>>& info) {
                           std::string name = info.param.first + "_" + info.param.second;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The whole sweep, skipped before any machine is made unless asked for.
class WholeSweep : public PurgeRun {
 protected:
  void SetUp() override {
    const char* sweepAll = std::getenv("QUENFOLD_PURGE_SWEEP");
    if (sweepAll == nullptr || std::string(sweepAll) != "all") GTEST_SKIP() << "run by scripts/purge-crash-sweep";
    PurgeRun::SetUp();
  }
};

TEST_F(WholeSweep, EveryCutResumesToTheSameEnd) { sweep({}); }

TEST_F(PurgeRun, ServiceRecreatedAfterItsStepHasReappeared) {
  // A counted run finds the call right after the broker's step was stored completed.
  preflight();
  const EngineRun counted = engine("purge", std::nullopt, true);
  const auto& progress = counted.progress;
  const auto step = std::find_if(progress.begin(), progress.end(),
                                 [](const auto& entry) { return entry.first == "service-QuenfoldBroker"; });
  ASSERT_NE(step, progress.end());
  ASSERT_NE(std::next(step), progress.end());
  const std::uint64_t completed = std::next(step)->second;

  TearDown();
  SetUp();
  QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  quenfold::testing::EntryState broker;
  {
    QuenfoldLauncher::ServiceHandle service{OpenServiceW(manager.get(), L"QuenfoldBroker", READ_CONTROL | SERVICE_QUERY_CONFIG)};
    ASSERT_TRUE(service.valid()) << GetLastError();
    broker = quenfold::testing::stateOf(service.get());
  }
  preflight();
  // Counted too: where the cut fell is in the failure message, beside the counted run.
  const EngineRun cut = engine("purge", completed + 1, true);
  EXPECT_FALSE(cut.ended());
  ASSERT_EQ(endState().completed, (std::vector<std::string>{"quiesce", "quarantine", "service-QuenfoldBroker"}))
      << "cut at call " << completed + 1 << ", exit " << cut.exitCode << "\ncounted: " << ::testing::PrintToString(counted.progress)
      << "\ncut: " << ::testing::PrintToString(cut.progress);

  // The same entry again: type, command line, account, display name, descriptor, SID type, privileges.
  QuenfoldLauncher::ServiceHandle again{CreateServiceW(
      manager.get(), L"QuenfoldBroker", broker.display.c_str(), SERVICE_ALL_ACCESS, broker.type, broker.start,
      broker.errorControl, broker.command.c_str(), nullptr, nullptr, nullptr, broker.account.c_str(), nullptr)};
  ASSERT_TRUE(again.valid()) << GetLastError();
  SERVICE_SID_INFO sid{broker.sidType};
  ASSERT_TRUE(ChangeServiceConfig2W(again.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sid));
  auto privileges = quenfold::testing::multiString(broker.privileges);
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};
  ASSERT_TRUE(ChangeServiceConfig2W(again.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(broker.sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  const QuenfoldLauncher::LocalMemory owned{descriptor};
  ASSERT_TRUE(SetServiceObjectSecurity(again.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor))
      << GetLastError();
  ASSERT_EQ(quenfold::testing::stateOf(again.get()), broker);
  again.reset();

  const EngineRun rerun = engine("purge");
  EXPECT_EQ(rerun.failure, "model completed-state-reappeared");
  EXPECT_EQ(endState().completed, (std::vector<std::string>{"quiesce", "quarantine", "service-QuenfoldBroker"}));
}

// ---- The run's own checks on a backend built by hand over a sealed machine ----

constexpr const char* kRunUnit = "setup/launcher/NativeHost/uninstall/purge_run.cpp";

class SealedRun : public quenfold::testing::SealedPurgeTest {
 protected:
  static constexpr const wchar_t* kStagingFolder = L"C:\\ProgramData\\QuenfoldPurgeStaging";

  void TearDown() override {
    QuenfoldFullPurgeNative::progressHook = nullptr;
    SealedPurgeTest::TearDown();
  }
  // A service entry of the product's name, of no particular configuration.
  static void createService(const wchar_t* name) {
    const QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    const QuenfoldLauncher::ServiceHandle service{CreateServiceW(manager.get(), name, name, SERVICE_ALL_ACCESS,
                                                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED,
                                                                 SERVICE_ERROR_NORMAL, L"C:\\service.exe", nullptr,
                                                                 nullptr, nullptr, nullptr, nullptr)};
    ASSERT_TRUE(service.valid()) << GetLastError();
  }
};

TEST_F(SealedRun, FinalProofRefusesAnythingLeft) {
  auto& backend = this->backend();
  backend.fixedRoots(false);
  const auto clear = [&] {
    const QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    for (const char* name : QuenfoldFullPurge::kServiceNames) {
      const QuenfoldLauncher::ServiceHandle service{
          OpenServiceW(manager.get(), QuenfoldLauncher::widen(name).c_str(), DELETE)};
      if (service.valid()) {
        EXPECT_TRUE(DeleteService(service.get())) << GetLastError();
      }
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, KEY_WOW64_64KEY, 0);
    for (const auto& root : backend.roots) fs::remove_all(host(root.directory));
  };
  const struct {
    const char* name;
    std::function<void()> leave;
    quenfold::testing::CheckSite expected;
  } cases[] = {
      {"nothingLeft", [] {}, {}},
      {"service", [] { createService(L"QuenfoldWorldLocalTls"); },
       quenfold::testing::checkSite("setup/launcher/NativeHost/uninstall/purge_services.cpp", "All purge services absent")},
      {"registration",
       [] {
         HKEY key = nullptr;
         ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, nullptr, 0,
                                   KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                   ERROR_SUCCESS);
         RegCloseKey(key);
       },
       quenfold::testing::checkSite(kRunUnit, "Registration absent after the purge")},
      {"machineRoot", [&] { fs::create_directories(host(kCache)); },
       quenfold::testing::checkSite(kRunUnit, "Purge root absent after the purge")},
      {"personalRoot", [&] { fs::create_directories(host(kLocal)); },
       quenfold::testing::checkSite(kRunUnit, "Purge root absent after the purge")},
  };
  for (const auto& c : cases) {
    clear();
    c.leave();
    EXPECT_EQ(quenfold::testing::purgeFailureSite([&] { backend.verifyAbsent(backend.scope); }), c.expected) << c.name;
  }
}

// A service that comes back after its own step proved it gone stops the run before the
// registration and the files. Only another process acting in that instant can bring it back,
// so the test acts from the progress report of the last service step's completion save: the
// one place between that readback and the barrier where anything outside the run gets control.
TEST_F(SealedRun, ServiceBackAfterItsStepStopsTheRunBeforeTheFiles) {
  auto& backend = this->backend();
  seal();
  QuenfoldFullPurge::Scope scope = quenfold::testing::validScope();
  scope.services = backend.scope.services;
  scope.registry = backend.scope.registry;
  backend.scope = scope;
  ASSERT_TRUE(quenfold::testing::createSecured(kStagingFolder, L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true).valid());
  backend.stagingDirectory = kStagingFolder;
  backend.operationLock = QuenfoldFullPurgeNative::privateOperationLock(kStagingFolder);
  backend.store = QuenfoldFullPurgeNative::openPrivate(kStagingFolder);
  QuenfoldFullPurge::Journal resumed;
  resumed.scope = scope;
  resumed.phase = 3;
  resumed.completed = {"quiesce", "quarantine", "service-QuenfoldBroker", "service-QuenfoldWorldLocal"};
  backend.journal = resumed;
  std::vector<std::string> reported;
  QuenfoldFullPurgeNative::progressHook = [&](const char* name) {
    reported.emplace_back(name);
    if (reported.back() == "journal-phase-3") createService(L"QuenfoldWorldLocal");
  };
  std::string refusal;
  try {
    QuenfoldFullPurge::run(scope, backend);
  } catch (const QuenfoldFullPurge::Failure& failure) {
    refusal = failure.what();
  }
  EXPECT_EQ(refusal, "all-services-absent-before-files");
  EXPECT_EQ(reported.back(), "journal-phase-3") << "nothing stored after the barrier";
  const auto stored = QuenfoldFullPurgeNative::openPrivate(kStagingFolder)->load();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->pending, "");
  EXPECT_FALSE(stored->done("registration"));
  EXPECT_FALSE(backend.registrationAbsent(scope));
  EXPECT_TRUE(fs::exists(host(std::wstring(kProduct) + L"\\app\\launcher.exe")));
  EXPECT_TRUE(fs::exists(host(std::wstring(kLocal) + L"\\logs\\launcher.log")));
}

}  // namespace
