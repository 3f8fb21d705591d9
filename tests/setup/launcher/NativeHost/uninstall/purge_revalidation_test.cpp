// The removal-time revalidation: a sealed machine is accepted again only where it is unchanged,
// or where the journal shows this purge removing what is missing; every tampering is refused
// before anything is deleted. Also the registration's digest and verdict, which the
// revalidation applies.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_json_digest.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "launcher/NativeHost/uninstall/purge_journal_codec.h"
#include "launcher/NativeHost/uninstall/purge_registration.h"
#include "purge_engine_fixture.h"
#include "purge_roots_fixture.h"
#include "src/client/launcherhandle.h"
#include "support/check_sites.h"
#include "support/release_manifest.h"

namespace {
namespace fs = std::filesystem;
using QuenfoldFullPurge::Journal;
using QuenfoldFullPurgeNative::PredicateFailure;
using QuenfoldLauncher::ServiceHandle;
using QuenfoldSetupMaintenance::Detail::AdmissionFailure;
using quenfold::testing::checkSite;
using quenfold::testing::deleteThrough;
using quenfold::testing::handleOf;

const std::string kUnit = "setup/launcher/NativeHost/uninstall/purge_revalidation.cpp";
const std::string kPredicates = "setup/launcher/NativeHost/setupmaintenancepredicates.cpp";
const std::string kServices = "setup/launcher/NativeHost/uninstall/purge_services.cpp";

// How a call ended: the site and code of a predicate or admission failure, the name of a
// model failure, or nothing when it returned.
struct Refusal {
  std::string file;
  std::int32_t line = 0;
  int code = 0;
  std::string name;
  bool operator==(const Refusal&) const = default;
};
void PrintTo(const Refusal& r, std::ostream* out) {
  *out << (r.name.empty() ? r.file + ":" + std::to_string(r.line) + " (" + std::to_string(r.code) + ")" : r.name);
}
Refusal refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const PredicateFailure& failure) {
    return {failure.file, failure.line, failure.code().value(), {}};
  } catch (const AdmissionFailure& failure) {
    return {failure.file, failure.line, failure.code().value(), {}};
  } catch (const QuenfoldFullPurge::Failure& failure) {
    return {{}, 0, 0, failure.what()};
  }
  return {};
}
Refusal at(const std::string& unit, const char* check, int code = 13) {
  const auto site = checkSite(unit, check);
  return {site.file, site.line, code, {}};
}
Refusal named(const char* name) { return {{}, 0, 0, name}; }

Journal journal(std::vector<std::string> completed, std::string pending = {}) {
  Journal out;
  out.completed = std::move(completed);
  out.pending = std::move(pending);
  return out;
}

void setInstallLocation(const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  const std::wstring data = text + L'\0';
  EXPECT_EQ(RegSetValueExW(key, L"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}
void deleteRegistration() {
  ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
}

class Revalidation : public quenfold::testing::SealedPurgeTest {
 public:
  // A world service entry; its configuration is all the digest sees.
  void createWorld(const wchar_t* command = L"\"C:\\Program Files\\Quenfold\\worlds\\World.Host.exe\"") {
    const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
    const ServiceHandle service{CreateServiceW(manager.get(), L"QuenfoldWorldLocal", L"Quenfold local world", SERVICE_ALL_ACCESS,
                                               SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command,
                                               nullptr, nullptr, nullptr, L"LocalSystem", nullptr)};
    ASSERT_TRUE(service.valid()) << GetLastError();
  }
  // Deletes the world service; the returned handle keeps it marked for deletion.
  ServiceHandle markWorld() {
    const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    ServiceHandle service{OpenServiceW(manager.get(), L"QuenfoldWorldLocal", DELETE | SERVICE_QUERY_STATUS)};
    EXPECT_TRUE(service.valid() && DeleteService(service.get())) << GetLastError();
    return service;
  }
  // Everything under Program Files and in the player's root, as host paths.
  std::vector<fs::path> onDisk() const {
    std::vector<fs::path> out;
    for (const std::wstring_view folder : {L"C:\\Program Files", L"C:\\Users\\player\\AppData"})
      for (const auto& entry : fs::recursive_directory_iterator(host(folder))) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Revalidation, AnUnchangedMachineIsHeldOpenRootByRoot) {
  seal();
  std::vector<std::string> progress;
  QuenfoldFullPurgeNative::progressHook = [&](const char* step) { progress.emplace_back(step); };
  backend().preflight(backend().scope, Journal{});
  QuenfoldFullPurgeNative::progressHook = nullptr;
  EXPECT_EQ(progress, (std::vector<std::string>{"revalidate-product", "revalidate-setup-cache", "revalidate-maintenance",
                                                "revalidate-maintenance-workers", "revalidate-local-profile",
                                                "revalidate-roaming-profile", "revalidate-start-menu"}));
  for (const auto& root : backend().roots)
    EXPECT_EQ(root.retained.has_value(), !root.inventory.empty()) << root.alias;
  // The product root is held without delete access until its quarantine, every other root with it.
  EXPECT_EQ(deleteThrough(handleOf(*backend().root("product").retained, "app/launcher.exe")),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(deleteThrough(handleOf(*backend().root("setup-cache").retained, std::string(kRuntime) + "/installation/setup.bin")), 0u);
  EXPECT_FALSE(backend().quarantined);

  // A run resumed after its quarantine holds the product with delete access and is quarantined.
  backend().preflight(backend().scope, journal({"quiesce", "quarantine"}));
  EXPECT_TRUE(backend().quarantined);
  EXPECT_EQ(deleteThrough(handleOf(*backend().root("product").retained, "app/launcher.exe")), 0u);
}

TEST_F(Revalidation, EveryChangeSinceTheSealIsRefusedBeforeAnythingIsDeleted) {
  const struct {
    const char* name;
    std::function<void(Revalidation&)> change;
    Refusal refusal;
  } cases[] = {
      {"a file added to the setup cache",
       [](Revalidation& t) { std::ofstream(t.host(kCache) / kRuntime / "installation" / "new.bin") << "new"; },
       at(kPredicates, "Complete maintenance recovery inventory")},
      {"a product file gone", [](Revalidation& t) { fs::remove(t.host(kProduct) / "app" / "data" / "pack.bin"); },
       at(kPredicates, "Complete maintenance recovery inventory")},
      {"a product file rewritten", [](Revalidation& t) { std::ofstream(t.host(kProduct) / "app" / "launcher.exe") << "other"; },
       at(kPredicates, "Maintenance recovery object identity/content kind")},
      {"the player's root gone", [](Revalidation& t) { fs::remove_all(t.host(kLocal)); },
       at(kUnit, "Sealed root missing only once its erase has begun")},
      {"a workers root that was absent", [](Revalidation&) {
         quenfold::testing::SealedTree(L"C:\\Program Files\\QuenfoldMaintenanceWorkers");
       },
       at(kUnit, "Root absent at the preflight is still absent")},
      {"a service that was absent", [](Revalidation& t) { t.createWorld(); }, at(kUnit, "Service configuration as sealed")},
      {"the registration's InstallLocation in other letter case",
       [](Revalidation&) { setInstallLocation(L"c:\\PROGRAM FILES\\quenfold"); }, named("registration-substitution")},
      {"the registration deleted", [](Revalidation&) { deleteRegistration(); },
       named("registration-absence-without-intent")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reseal();
    c.change(*this);
    const auto before = onDisk();
    EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, Journal{}); }), c.refusal);
    EXPECT_EQ(onDisk(), before);
  }
}

TEST_F(Revalidation, WhatTheJournalShowsBeingRemovedMayBeMissing) {
  const struct {
    const char* name;
    std::function<void(Revalidation&)> change;
    Journal journal;
    Refusal refusal;
  } cases[] = {
      {"part of the product gone while its erase is pending",
       [](Revalidation& t) { fs::remove(t.host(kProduct) / "app" / "data" / "pack.bin"); },
       journal({"quiesce", "quarantine"}, "object-product"), {}},
      {"a reservation gone while the product erase is pending",
       [](Revalidation& t) { fs::remove(t.host(kProduct) / "broker" / "identity-provision-v1" / "failure.json"); },
       journal({"quiesce", "quarantine"}, "object-product"),
       at(kUnit, "Product reservations untouched before their own step")},
      {"a reservation gone while the reservations erase is pending",
       [](Revalidation& t) {
         fs::remove_all(t.host(kProduct) / "app");
         fs::remove(t.host(kProduct) / "broker" / "identity-provision-v1" / "failure.json");
       },
       journal({"quiesce", "quarantine", "object-product"}, "object-reservations"), {}},
      {"the product root gone after both erases",
       [](Revalidation& t) { fs::remove_all(t.host(kProduct)); },
       journal({"quiesce", "quarantine", "object-product", "object-reservations"}), {}},
      {"the product root gone before its erase", [](Revalidation& t) { fs::remove_all(t.host(kProduct)); },
       journal({"quiesce", "quarantine"}), at(kUnit, "Sealed root missing only once its erase has begun")},
      {"a product file rewritten while its erase is pending",
       [](Revalidation& t) { std::ofstream(t.host(kProduct) / "app" / "launcher.exe") << "other"; },
       journal({"quiesce", "quarantine"}, "object-product"), at(kPredicates, "Maintenance recovery object identity/content kind")},
      {"the registration deleted inside its step", [](Revalidation&) { deleteRegistration(); },
       journal({"quiesce", "quarantine"}, "registration"), {}},
      {"the registration back after its step", [](Revalidation&) {}, journal({"quiesce", "quarantine", "registration"}),
       named("registration-substitution")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reseal();
    c.change(*this);
    EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, c.journal); }), c.refusal);
  }
}

TEST_F(Revalidation, AServiceIsAcceptedOnlyAsSealedOrAsItsStepLeftIt) {
  createWorld();
  seal();
  ASSERT_TRUE(backend().scope.services[1].present);
  const Journal fresh;
  const Journal removing = journal({"quiesce", "quarantine", "service-QuenfoldBroker"}, "service-QuenfoldWorldLocal");
  const Journal removed = journal({"quiesce", "quarantine", "service-QuenfoldBroker", "service-QuenfoldWorldLocal"});
  {
    // Marked for deletion: only the step that marked it, now repeated, explains that.
    const ServiceHandle holder = markWorld();
    EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, fresh); }),
              at(kServices, "No inaccessible/marked service in new inventory", ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, removed); }),
              at(kServices, "No inaccessible/marked service in new inventory", ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, removing); }), Refusal{});
  }
  // Gone: only once its step has begun.
  EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, fresh); }),
            at(kUnit, "Present service gone only by its removal step"));
  EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, removing); }), Refusal{});
  EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, removed); }), Refusal{});
  // Recreated with another command line: never the sealed service.
  createWorld(L"\"C:\\Elsewhere\\World.Host.exe\"");
  EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, removing); }), at(kUnit, "Service configuration as sealed"));
  // Recreated exactly as sealed after its step completed: its configuration passes here, and
  // the completed step's readback, that the service is gone, is what refuses it in the run.
  markWorld();  // the handle closes at once, and the entry with it
  createWorld();
  EXPECT_EQ(refusal([&] { backend().preflight(backend().scope, removed); }), Refusal{});
  EXPECT_FALSE(QuenfoldFullPurgeNative::serviceGone(L"QuenfoldWorldLocal"));
}

// ---- The broker after the quarantine, on an installed product ----

class RevalidationAfterQuarantine : public quenfold::testing::PurgeEngineTest {};

// A journal that shows the quarantine done is believed only while the broker is still stopped:
// a broker running again refuses the run before anything more is deleted, whether the product
// root is still held or already erased.
TEST_F(RevalidationAfterQuarantine, RunningBrokerRefusesTheRun) {
  const struct {
    const char* name;
    bool productErased;
    int occurrence;  // the check's site for an absent product root comes first in the unit
  } cases[] = {{"product root held", false, 1}, {"product root erased", true, 0}};
  for (const auto& c : cases) {
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    const quenfold::testing::EngineRun sealed = engine("preflight");
    ASSERT_EQ(sealed.report["passed"], true) << c.name << " " << sealed.failure;
    QuenfoldFullPurgeNative::Backend reader;
    reader.stagingDirectory = kStaging;
    QuenfoldFullPurge::Journal journal;
    journal.scope = QuenfoldFullPurge::decode(reader.loadPlan().at("initialJournal")).scope;
    journal.completed = {"quiesce", "quarantine"};
    journal.phase = 2;
    if (c.productErased) {
      journal.pending = "object-product";
      fs::remove_all(host(kProduct));  // the broker keeps running from its deleted image
    }
    QuenfoldFullPurgeNative::openPrivate(kStaging)->save(journal);
    const nlohmann::json before = QuenfoldFullPurge::encode(journal);

    const quenfold::testing::EngineRun run = engine("purge");
    const auto site = checkSite(kUnit, "Broker stopped after the quarantine", c.occurrence);
    EXPECT_EQ(run.failure, "predicate " + site.file + " " + std::to_string(site.line) + " 13") << c.name;
    const auto after = QuenfoldFullPurgeNative::openPrivate(kStaging)->load();
    ASSERT_TRUE(after.has_value()) << c.name;
    EXPECT_EQ(QuenfoldFullPurge::encode(*after), before) << c.name << ": the journal stays as it was";
    EXPECT_TRUE(fs::exists(host(L"C:\\Program Files\\QuenfoldSetup"))) << c.name;
  }
}

// ---- The registration ----

TEST(RegistrationVerdict, AdmitsAMissingKeyOnlyWithIntentAndAPresentOneOnlyAsMeasured) {
  const Journal none;
  const Journal pending = journal({"quiesce"}, "registration");
  const Journal completed = journal({"quiesce", "registration"});
  const struct {
    bool absentNow, recordedAbsent, matchesNow;
    const Journal* journal;
    const char* verdict;  // null: admitted
  } cases[] = {
      {true, true, true, &none, nullptr},
      {true, true, false, &completed, nullptr},
      {true, false, true, &completed, nullptr},
      {true, false, true, &pending, nullptr},
      {true, false, true, &none, "registration-absence-without-intent"},
      {false, false, true, &none, nullptr},
      {false, false, true, &pending, nullptr},
      {false, false, true, &completed, "registration-substitution"},
      {false, true, true, &none, "registration-substitution"},
      {false, true, false, &pending, "registration-substitution"},
      {false, false, false, &none, "registration-substitution"},
      {false, false, false, &pending, "registration-substitution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.absentNow << c.recordedAbsent << c.matchesNow << " pending=" << c.journal->pending
                                    << " completed=" << c.journal->completed.size());
    EXPECT_EQ(refusal([&] { QuenfoldFullPurgeNative::admitRegistration(c.absentNow, c.recordedAbsent, c.matchesNow, *c.journal); }),
              c.verdict == nullptr ? Refusal{} : named(c.verdict));
  }
}

class PurgeRegistration : public quenfold::testing::SealedPurgeTest {};

TEST_F(PurgeRegistration, TheDigestCoversEveryValueAndTheAbsentKeyHasItsOwn) {
  const std::string present = backend().registrationDigest();
  EXPECT_FALSE(backend().registrationAbsent(backend().scope));
  setInstallLocation(L"c:\\PROGRAM FILES\\quenfold");
  const std::string changed = backend().registrationDigest();
  EXPECT_NE(changed, present);
  setInstallLocation(L"C:\\Program Files\\Quenfold");
  EXPECT_EQ(backend().registrationDigest(), present);

  deleteRegistration();
  EXPECT_TRUE(backend().registrationAbsent(backend().scope));
  EXPECT_EQ(backend().registrationDigest(), quenfold::testing::sha256Hex(R"({"absent":true})"));
  EXPECT_EQ(QuenfoldFullPurgeNative::absentRegistrationDigest(), quenfold::testing::sha256Hex(R"({"absent":true})"));
}

TEST_F(PurgeRegistration, TheStepRemovesTheKeyOnlyOnceEveryServiceIsGone) {
  const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  ServiceHandle tls{CreateServiceW(manager.get(), L"QuenfoldWorldLocalTls", L"TLS", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\x.exe", nullptr, nullptr, nullptr,
                                   L"LocalSystem", nullptr)};
  ASSERT_TRUE(tls.valid());
  EXPECT_EQ(refusal([&] { QuenfoldFullPurgeNative::removeRegistration(pins()); }), at(kServices, "All purge services absent"));
  EXPECT_FALSE(backend().registrationAbsent(backend().scope));
  ASSERT_TRUE(DeleteService(tls.get()));
  tls.reset();

  quenfold::testing::assumeIdentity("elevated-player");
  EXPECT_ANY_THROW(QuenfoldFullPurgeNative::removeRegistration(pins()));
  EXPECT_FALSE(backend().registrationAbsent(backend().scope));
  quenfold::testing::assumeIdentity("system", 0);

  EXPECT_EQ(QuenfoldFullPurgeNative::removeRegistration(pins()), QuenfoldFullPurge::Outcome::Done);
  EXPECT_TRUE(backend().registrationAbsent(backend().scope));
  // A step repeated after its key went: nothing left to remove, and it still passes.
  EXPECT_EQ(QuenfoldFullPurgeNative::removeRegistration(pins()), QuenfoldFullPurge::Outcome::Done);
}

TEST_F(PurgeRegistration, ATamperedKeyIsNeitherDigestedNorRemoved) {
  setInstallLocation(L"C:\\Program Files\\Other");
  EXPECT_ANY_THROW(backend().registrationDigest());
  EXPECT_ANY_THROW(QuenfoldFullPurgeNative::removeRegistration(pins()));
  EXPECT_FALSE(backend().registrationAbsent(backend().scope));
}

}  // namespace
