// The admission of a full removal: the host digest and the staging folder binding, the
// controller and program checks of the backend's constructor, the plan files that decide its
// mode, the preflight checks with their dependencies and the seal, and the binding proof that
// refuses a plan sealed elsewhere. The engine runs as the worker services run it: the signed
// helper staged as the program, started as LocalSystem for a controller running the same image.
#include "launcher/NativeHost/uninstall/purge_admission.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "launcher/NativeHost/uninstall/purge_inventory_budget.h"
#include "launcher/NativeHost/uninstall/purge_journal_codec.h"
#include "src/client/launcherrelease.h"
#include "purge_engine_fixture.h"
#include "support/check_sites.h"
#include "support/probe_process.h"
#include "support/release_manifest.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::assumeIdentity;
using quenfold::testing::EngineRun;
using quenfold::testing::PurgeEngineTest;

constexpr const char* kAdmission = "setup/launcher/NativeHost/uninstall/purge_admission.cpp";

// The helper's failure line for a check of the admission.
std::string failureAt(const char* kind, const char* source, const char* check, int code = 13) {
  const auto site = quenfold::testing::checkSite(source, check);
  return std::string(kind) + " " + site.file + " " + std::to_string(site.line) + " " + std::to_string(code);
}
std::string predicate(const char* check) { return failureAt("predicate", kAdmission, check); }

std::string utf16(const std::wstring& text) {
  std::string bytes;
  for (wchar_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  return bytes;
}

// ---- Bindings of the running program ----

class HostBinding : public quenfold::testing::MachineTest {};

TEST_F(HostBinding, DigestOfTheLabelAndTheUtf16Name) {
  for (const std::wstring& name : {std::wstring(L"QUENFOLD-PC"), std::wstring(L"A"), std::wstring(15, L'W'),
                                  std::wstring(L"\u00c9COLE-7")}) {
    const std::string utf8 = name == L"\u00c9COLE-7" ? "\xc3\x89" "COLE-7" : std::string(name.begin(), name.end());
    quenfold::testing::setMachineSetting(machine(), "computer-name", utf8);
    EXPECT_EQ(QuenfoldIntegratedPurgeBinding::physicalHostDigest(),
              quenfold::testing::sha256Hex(std::string(QuenfoldIntegratedPurgeBinding::kHostLabel) + utf16(name)));
  }
}

TEST_F(HostBinding, NameOutsideOneToFifteenCharactersIsRefused) {
  const struct {
    std::string name;
    const char* check;
    int code;
  } cases[] = {{"", "Bounded physical host binding", 13},
               {std::string(16, 'W'), "Read physical uninstall host binding", ERROR_MORE_DATA}};
  for (const auto& c : cases) {
    quenfold::testing::setMachineSetting(machine(), "computer-name", c.name);
    const auto site = quenfold::testing::admissionSite([] { QuenfoldIntegratedPurgeBinding::physicalHostDigest(); });
    const auto expected = quenfold::testing::checkSite(kAdmission, c.check);
    ASSERT_TRUE(site.has_value()) << c.name;
    EXPECT_EQ(*site, (quenfold::testing::AdmissionSite{expected.file, expected.line, c.code})) << c.name;
  }
}

TEST_F(HostBinding, ProgramOutsideAStagingFolderHasNoCoordinator) {
  const auto site = quenfold::testing::admissionSite([] { QuenfoldIntegratedPurgeBinding::coordinator(); });
  const auto expected = quenfold::testing::checkSite(kAdmission, "Canonical private integrated-uninstall staging only");
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(*site, (quenfold::testing::AdmissionSite{expected.file, expected.line, 13}));
}

// ---- Refusals before anything is measured (no product needed) ----

class AdmissionRefusals : public PurgeEngineTest {
 protected:
  bool withProduct() const override { return false; }
  // A controller of another image, run as `identity`.
  static QuenfoldLauncher::Handle probeAs(const std::string& identity) {
    assumeIdentity(identity);
    QuenfoldLauncher::Handle probe{quenfold::testing::startProbe(L"sleep 600000")};
    assumeIdentity("system", 0);
    return probe;
  }
};

TEST_F(AdmissionRefusals, ControllerMustBeTheElevatedPlayerRunningTheSameImage) {
  const struct {
    const char* name;
    std::function<QuenfoldLauncher::Handle(AdmissionRefusals&)> controller;
    std::string expected;
  } cases[] = {
      // The private image does not even run for a limited token: a limited controller of
      // another image is refused at its token, before its image is looked at.
      {"limited", [](AdmissionRefusals&) { return probeAs("player"); }, predicate("Elevated explicit purge controller")},
      {"session0", [](AdmissionRefusals& t) { return t.startController(kStaging, "system", 0); },
       predicate("Separate interactive controller retained")},
      {"otherImage", [](AdmissionRefusals&) { return probeAs("elevated-player"); },
       predicate("Exact same signed controller image")},
      {"overTheShoulder", [](AdmissionRefusals& t) { return t.startController(kStaging, "administrator"); },
       predicate("Do not substitute an over-the-shoulder administrator profile")},
      {"exited",
       [](AdmissionRefusals& t) {
         auto controller = t.startController(kStaging);
         TerminateProcess(controller.get(), 0);
         WaitForSingleObject(controller.get(), 10000);
         return controller;
       },
       failureAt("admission", "setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Maintenance parent exited",
                 ERROR_CANCELLED)},
  };
  for (const auto& c : cases) {
    replaceController(c.controller(*this));
    const EngineRun run = engine("preflight");
    EXPECT_EQ(run.failure, c.expected) << c.name;
    EXPECT_EQ(run.exitCode, 1u) << c.name;
  }
}

TEST_F(AdmissionRefusals, OnlyAnExplicitRequestWithAControllerAdmits) {
  // The worker's own process is the machine writer here: the test runs as LocalSystem in session 0.
  const auto launcherPolicy = launcherReleasePolicy();
  const auto setupPolicy = setupReleasePolicy();
  const struct {
    const char* name;
    bool request;
    HANDLE controller;
  } cases[] = {{"notRequested", false, controller_.get()},
               {"noController", true, nullptr},
               {"invalidController", true, INVALID_HANDLE_VALUE}};
  for (const auto& c : cases) {
    const auto site = quenfold::testing::failureSite<QuenfoldFullPurgeNative::PredicateFailure>([&] {
      QuenfoldFullPurgeNative::Backend backend(c.controller, c.request, launcherPolicy, setupPolicy,
                                               QuenfoldSetupPins::publisherPins(), true);
    });
    EXPECT_EQ(site, quenfold::testing::checkSite(kAdmission, "Explicit authenticated full-removal request")) << c.name;
  }
}

TEST_F(AdmissionRefusals, OnlyTheMachineWriterAdmits) {
  const EngineRun run = engine("preflight", std::nullopt, false, kStaging, "elevated-player", std::nullopt);
  const auto site = quenfold::testing::sourceSite("setup/launcher/NativeHost/machinewriter.cpp",
                                                  "IsWellKnownSid(user, WinLocalSystemSid)");
  EXPECT_EQ(run.failure, "release " + site.file + " " + std::to_string(site.line) + " 0");
}

TEST_F(AdmissionRefusals, StagingFolderMustBeCanonical) {
  for (const std::wstring& folder : {std::wstring(L"C:\\Program Files\\QuenfoldUninstall-{3f2504e0-4f89-41d3-9a0c-0305e82c3304}"),
                                    std::wstring(L"C:\\Program Files\\QuenfoldUninstall-{00000000-0000-0000-0000-000000000000}"),
                                    std::wstring(L"C:\\Program Files\\Quenfolduninstall-{3F2504E0-4F89-41D3-9A0C-0305E82C3302}"),
                                    std::wstring(L"C:\\ProgramData\\QuenfoldUninstall-{3F2504E0-4F89-41D3-9A0C-0305E82C3303}")}) {
    stage(folder);
    replaceController(startController(folder));
    const EngineRun run = engine("preflight", std::nullopt, false, folder);
    EXPECT_EQ(run.failure, failureAt("admission", kAdmission, "Canonical private integrated-uninstall staging only"))
        << std::string(folder.begin(), folder.end());
  }
}

TEST_F(AdmissionRefusals, PlanFilesDecideWhatMayRun) {
  const struct {
    const char* file;
    const char* mode;
    std::string expected;
  } cases[] = {
      {"scope.bin", "purge", predicate("Legacy monolithic plan requires separate review")},
      {"scope-index.bin", "preflight", predicate("Preflight fresh own staging only; no resume")},
      {"scope-building.bin", "preflight", predicate("Interrupted uncommitted plan: stop before mutation")},
  };
  for (const auto& c : cases) {
    const fs::path file = host(kStaging) / c.file;
    std::ofstream(file) << "x";
    const EngineRun run = engine(c.mode);
    EXPECT_EQ(run.failure, c.expected) << c.file;
    fs::remove(file);
  }
}

// ---- The preflight on an installed product ----

class Preflight : public PurgeEngineTest {
 public:
  const std::filesystem::path& machinePath() const { return machine(); }
  // The player's account gets another relative id: a new user with the old name and profile.
  void replacePlayerAccount() const {
    const fs::path file = machine() / "machine" / "accounts.json";
    nlohmann::json accounts = nlohmann::json::parse(std::ifstream(file));
    for (auto& account : accounts["accounts"])
      if (account["name"] == "player") account["rid"] = 1003;
    // Replaced whole, as the stand-in writes it, so no process reads half a database.
    std::ofstream(file.string() + ".new", std::ios::trunc) << accounts.dump(2);
    fs::rename(file.string() + ".new", file);
  }

 protected:
  static std::vector<std::pair<std::string, std::string>> statuses(const nlohmann::json& report) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& record : report["checks"]) out.emplace_back(record["check"], record["status"]);
    return out;
  }
  static const std::vector<std::string>& aliases() {
    static const std::vector<std::string> list = {"product",       "setup-cache",     "maintenance", "maintenance-workers",
                                                  "local-profile", "roaming-profile", "start-menu"};
    return list;
  }
  std::set<std::string> stagingFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(host(kStaging))) names.insert(entry.path().filename().string());
    return names;
  }
};

TEST_F(Preflight, PassesOnTheInstalledProductAndSealsThePlan) {
  const EngineRun run = engine("preflight");
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  std::vector<std::pair<std::string, std::string>> expected = {{"personal-root-bindings", "PASS"},
                                                               {"maintenance-transaction", "PASS"},
                                                               {"registration", "PASS"}};
  for (const auto& alias : aliases()) expected.emplace_back("capture-" + alias, "PASS");
  for (const char* name : {"admit-product", "world-stopped", "tls-stopped", "service-QuenfoldBroker",
                           "service-QuenfoldWorldLocal", "service-QuenfoldWorldLocalTls", "no-games", "broker-authority",
                           "world-removal-authority", "tls-removal-authority"})
    expected.emplace_back(name, "PASS");
  for (const auto& alias : aliases()) expected.emplace_back("revalidate-" + alias, "PASS");
  expected.emplace_back("complete-plan-shards", "PASS");
  EXPECT_EQ(statuses(run.report), expected) << run.report.dump();
  EXPECT_TRUE(run.report["passed"]);
  std::vector<std::string> measured;
  for (const auto& root : run.report["measuredRoots"]) measured.push_back(root["alias"]);
  EXPECT_EQ(measured, aliases());
  // Progress names each capture and revalidation before its check.
  std::vector<std::string> progress;
  for (const auto& alias : aliases()) progress.push_back("capture-" + alias);
  for (const auto& alias : aliases()) progress.push_back("revalidate-" + alias);
  EXPECT_EQ(run.names(), progress);
  const auto files = stagingFiles();
  EXPECT_TRUE(files.contains("scope-index.bin"));
  EXPECT_FALSE(files.contains("purge.bin"));
  EXPECT_TRUE(files.contains("scope-building.bin")) << "the mark that sealing began stays";

  // The sealed scope: three consents, the three services, one object per root and the reservations.
  QuenfoldFullPurgeNative::Backend reader;
  reader.stagingDirectory = kStaging;
  const auto scope = QuenfoldFullPurge::decode(reader.loadPlan().at("initialJournal")).scope;
  std::vector<std::pair<std::string, int>> objects;
  for (const auto& object : scope.objects) objects.emplace_back(object.alias, object.kind);
  EXPECT_EQ(objects, (std::vector<std::pair<std::string, int>>{{"product", 0},
                                                               {"setup-cache", 1},
                                                               {"maintenance", 1},
                                                               {"maintenance-workers", 1},
                                                               {"local-profile", 3},
                                                               {"roaming-profile", 3},
                                                               {"start-menu", 3},
                                                               {"reservations", 4}}));
  for (const auto& object : scope.objects) EXPECT_TRUE(object.present) << object.alias;
  EXPECT_NE(scope.registry, quenfold::testing::sha256Hex("{\"absent\":true}"));
  EXPECT_EQ(scope.services[0].present, true);
  EXPECT_EQ(scope.services[1].present, false);
  EXPECT_EQ(scope.host, QuenfoldIntegratedPurgeBinding::physicalHostDigest());
  EXPECT_EQ(scope.package, quenfold::testing::sha256Hex(quenfold::testing::engineImage()));

  // A sealed staging folder never takes a second preflight.
  EXPECT_EQ(engine("preflight").failure, predicate("Preflight fresh own staging only; no resume"));
}

TEST_F(Preflight, StoppedChecksBlockTheirDependentsAndTheSeal) {
  // A pending maintenance transaction, and a product root holding a link.
  std::ofstream(host(L"C:\\Program Files\\QuenfoldMaintenance\\transaction.bin")) << "pending";
  fs::create_symlink("/etc", host(std::wstring(kProduct) + L"\\link"));
  const EngineRun run = engine("preflight");
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  EXPECT_FALSE(run.report["passed"]);
  std::map<std::string, std::string> status;
  for (const auto& [check, state] : statuses(run.report)) status[check] = state;
  EXPECT_EQ(status["maintenance-transaction"], "STOP");
  EXPECT_EQ(status["capture-product"], "STOP");
  for (const char* blocked : {"admit-product", "broker-authority", "world-removal-authority", "tls-removal-authority",
                              "revalidate-product", "complete-plan-shards"})
    EXPECT_EQ(status[blocked], "DEPENDENCY_BLOCKED") << blocked;
  // The other checks still ran.
  for (const char* ran : {"registration", "capture-setup-cache", "capture-local-profile", "no-games",
                          "service-QuenfoldBroker", "revalidate-setup-cache", "revalidate-start-menu"})
    EXPECT_EQ(status[ran], "PASS") << ran;
  const auto files = stagingFiles();
  for (const auto& name : files) EXPECT_FALSE(name.starts_with("scope-")) << name;
}

// ---- The binding proof in removal mode ----

TEST_F(Preflight, PlanSealedElsewhereIsRefusedBeforeAnyJournal) {
  const struct {
    const char* name;
    std::function<void(Preflight&)> change;
    std::string expected;
  } cases[] = {
      {"otherComputer",
       [](Preflight& t) { quenfold::testing::setMachineSetting(t.machinePath(), "computer-name", "OTHER-PC"); },
       predicate("Sealed scope bound to this physical host")},
      {"otherProgram",
       [](Preflight& t) {
         // Another build of the program in the same place, and its controller.
         fs::remove(t.host(std::wstring(kStaging) + L"\\Quenfold.Setup.exe"));
         t.stageImage(kStaging, "another build");
         t.replaceController(t.startController(kStaging));
       },
       predicate("Sealed scope bound to this program image")},
      {"otherUser",
       [](Preflight& t) {
         // The player's account is replaced by another of the same name, who signs in to the
         // same session and elevates the same staged controller.
         t.replacePlayerAccount();
         t.replaceController(t.startController(kStaging));
       },
       predicate("Sealed scope bound to this interactive user")},
  };
  for (const auto& c : cases) {
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    ASSERT_EQ(engine("preflight").report["passed"], true) << c.name;
    c.change(*this);
    const EngineRun run = engine("purge");
    EXPECT_EQ(run.failure, c.expected) << c.name;
    EXPECT_FALSE(fs::exists(host(std::wstring(kStaging) + L"\\purge.bin"))) << c.name;
  }
}

// A plan re-sealed with valid plan files after a change of its content: the plan files verify,
// so only the admission's own reading of the plan can refuse it.
TEST_F(Preflight, ResealedPlanIsRefusedBeforeAnyJournal) {
  ASSERT_EQ(engine("preflight").report["passed"], true);
  QuenfoldFullPurgeNative::Backend reader;
  reader.stagingDirectory = kStaging;
  const nlohmann::json sealed = reader.loadPlan();
  const auto reseal = [&](const nlohmann::json& plan) {
    for (const auto& entry : fs::directory_iterator(host(kStaging))) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("scope-")) continue;
      ASSERT_TRUE(DeleteFileW((std::wstring(kStaging) + L"\\" + std::wstring(name.begin(), name.end())).c_str()))
          << name << " " << GetLastError();
    }
    const QuenfoldFullPurgeNative::PlanStorage storage{kStaging};
    QuenfoldFullPurgeNative::ShardedPlan<QuenfoldFullPurgeNative::PlanStorage>(storage).save(plan);
  };
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string expected;
  } cases[] = {
      {"inventoryChanged",
       [](nlohmann::json& plan) {
         // One object fewer in a personal root; the initial journal and its scope stay as sealed.
         auto objects = QuenfoldFullPurgeNative::decodeInventory(plan["roots"]["local-profile"]);
         ASSERT_EQ(objects.erase("settings.json"), 1u);
         plan["roots"]["local-profile"] = QuenfoldFullPurgeNative::encodeInventory(objects);
       },
       predicate("Sealed scope bound to the sealed inventories")},
      {"rootMissing", [](nlohmann::json& plan) { plan["roots"].erase("start-menu"); },
       predicate("Exact fixed root count")},
      {"rootAdded", [](nlohmann::json& plan) { plan["roots"]["other"] = plan["roots"]["start-menu"]; },
       predicate("Exact fixed root count")},
  };
  for (const auto& c : cases) {
    nlohmann::json plan = sealed;
    c.change(plan);
    reseal(plan);
    const EngineRun run = engine("purge");
    EXPECT_EQ(run.failure, c.expected) << c.name;
    EXPECT_FALSE(fs::exists(host(std::wstring(kStaging) + L"\\purge.bin"))) << c.name;
  }
  // The plan as sealed is admitted: each refusal above was the change's own.
  reseal(sealed);
  EXPECT_EQ(engine("purge").outcome, 0);
}

// The three authorities over the services the removal will delete: each service that exists
// must be bound to what the captured product holds.
TEST_F(Preflight, ServiceAuthoritiesRefuseAnUnboundService) {
  const auto failed = [](const nlohmann::json& report, const std::string& check) {
    for (const auto& record : report["checks"])
      if (record["check"] == check) return record;
    return nlohmann::json();
  };
  const auto at = [](const char* source, const char* check) {
    const auto site = quenfold::testing::checkSite(source, check);
    return std::make_pair(site.file, site.line);
  };
  QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  ASSERT_TRUE(manager.valid()) << GetLastError();
  // A world service of the product's name, bound to no release.
  const auto createService = [&](const wchar_t* name) {
    const QuenfoldLauncher::ServiceHandle service{CreateServiceW(manager.get(), name, name, SERVICE_ALL_ACCESS,
                                                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED,
                                                                 SERVICE_ERROR_NORMAL, L"C:\\world.exe", nullptr,
                                                                 nullptr, nullptr, nullptr, nullptr)};
    ASSERT_TRUE(service.valid()) << GetLastError();
  };
  const struct {
    const char* name;
    std::function<void()> change;
    const char* check;
    std::pair<std::string, std::int32_t> site;
  } cases[] = {
      {"brokerUnreadable",
       [&] {
         QuenfoldLauncher::ServiceHandle broker{OpenServiceW(manager.get(), L"QuenfoldBroker", READ_CONTROL | WRITE_DAC)};
         ASSERT_TRUE(broker.valid()) << GetLastError();
         const QuenfoldSetupStorage::Descriptor denied(L"D:P(D;;GA;;;SY)(A;;GA;;;BA)");
         ASSERT_TRUE(SetServiceObjectSecurity(broker.get(), DACL_SECURITY_INFORMATION, denied.get())) << GetLastError();
       },
       "broker-authority", at(kAdmission, "Broker authority readable")},
      {"brokerTagOfAnotherProduct",
       [&] {
         QuenfoldLauncher::ServiceHandle broker{OpenServiceW(manager.get(), L"QuenfoldBroker", SERVICE_ALL_ACCESS)};
         const std::wstring display = L"Quenfold Protection Service [" + std::wstring(64, L'0') + L"]";
         ASSERT_TRUE(ChangeServiceConfigW(broker.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, display.c_str()))
             << GetLastError();
       },
       "broker-authority",
       at("setup/launcher/NativeHost/setupmaintenancebroker.cpp",
          "SCM correlation with retained authenticated product identity")},
      {"worldWithoutItsRelease", [&] { createService(L"QuenfoldWorldLocal"); }, "world-removal-authority",
       at(kAdmission, "World service bound to the captured world release")},
      {"tlsWithoutItsRelease", [&] { createService(L"QuenfoldWorldLocalTls"); }, "tls-removal-authority",
       at(kAdmission, "World service bound to the captured world release")},
  };
  for (const auto& c : cases) {
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
      manager = QuenfoldLauncher::ServiceHandle{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    }
    c.change();
    const EngineRun run = engine("preflight");
    ASSERT_TRUE(run.failure.empty()) << c.name << " " << run.failure;
    const nlohmann::json record = failed(run.report, c.check);
    EXPECT_EQ(record.value("status", ""), "STOP") << c.name << " " << run.report.dump();
    EXPECT_EQ(std::make_pair(record.value("unit", ""), record.value("line", 0)), c.site) << c.name;
    EXPECT_FALSE(run.report["passed"]) << c.name;
  }
}

}  // namespace
