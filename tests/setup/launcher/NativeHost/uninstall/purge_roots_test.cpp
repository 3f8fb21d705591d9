// The purge roots: seven folders in a fixed order, the personal ones bound to the player's own
// profile and refused as a whole when any of its folders is redirected, aliases resolved byte
// for byte, and each root tested and inventoried with its own scan, the personal ones only as
// the player.
#include "launcher/NativeHost/uninstall/purge_roots.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "purge_roots_fixture.h"
#include "support/check_sites.h"
#include "src/client/launchertext.h"
#include "support/sealed_tree.h"

namespace {
namespace fs = std::filesystem;
using QuenfoldFullPurgeNative::Backend;
using QuenfoldFullPurgeNative::PredicateFailure;
using QuenfoldSetupMaintenance::Detail::AdmissionFailure;
using quenfold::testing::checkSite;
using quenfold::testing::CheckSite;
using quenfold::testing::deleteThrough;
using quenfold::testing::handleOf;
using quenfold::testing::purgeFailureSite;
using quenfold::testing::setMachineSetting;

const std::string kUnit = "setup/launcher/NativeHost/uninstall/purge_roots.cpp";
const std::wstring kProfile = L"C:\\Users\\player";

// Whether the calling thread impersonates anyone.
bool impersonating() {
  HANDLE raw = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) return false;
  CloseHandle(raw);
  return true;
}

class PurgeRoots : public quenfold::testing::PurgeBackendTest {};

TEST_F(PurgeRoots, SevenRootsInPurgeOrderBoundToThePlayersProfile) {
  backend().fixedRoots(false);
  const struct {
    const char* alias;
    std::wstring directory;
    bool personal;
  } expected[] = {
      {"product", L"C:\\Program Files\\Quenfold", false},
      {"setup-cache", L"C:\\Program Files\\QuenfoldSetup", false},
      {"maintenance", L"C:\\Program Files\\QuenfoldMaintenance", false},
      {"maintenance-workers", L"C:\\Program Files\\QuenfoldMaintenanceWorkers", false},
      {"local-profile", kProfile + L"\\AppData\\Local\\Quenfold", true},
      {"roaming-profile", kProfile + L"\\AppData\\Roaming\\Quenfold", true},
      {"start-menu", kProfile + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Quenfold", true},
  };
  ASSERT_EQ(backend().roots.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Backend::Root& root = backend().roots[i];
    SCOPED_TRACE(root.alias);
    EXPECT_EQ(root.alias, expected[i].alias);
    EXPECT_EQ(root.directory, expected[i].directory);
    EXPECT_EQ(root.personal, expected[i].personal);
    EXPECT_EQ(root.versioned(), root.alias == "setup-cache");
    EXPECT_EQ(&backend().root(root.alias), &root);
  }
  EXPECT_TRUE(backend().report.checks.empty());

  EXPECT_EQ(&backend().root("reservations"), &backend().roots[0]);
  for (const char* alias : {"Product", "product ", "", "Reservations"})
    EXPECT_EQ(purgeFailureSite([&] { backend().root(alias); }), checkSite(kUnit, "Exact purge root alias")) << alias;
}

TEST_F(PurgeRoots, APersonalFolderOutsideItsDefaultPlaceRefusesAllPersonalRoots) {
  const std::string programs = "C:\\Users\\player\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
  const struct {
    const char* folder;
    std::string value;
    const char* check;  // empty: the profile binds
  } cases[] = {
      {"Programs", "C:\\Users\\player\\Start Menu\\Programs", "Start menu programs in their default place"},
      {"Programs", "D:\\Users\\player\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs",
       "Start menu programs in their default place"},
      {"RoamingAppData", "C:\\Users\\player\\Roaming", "Roaming application data in its default place"},
      {"LocalAppData", "C:\\Users\\player\\AppData\\LocalLow", "Local application data in its default place"},
      {"Profile", "C:\\Users\\other", "Local application data in its default place"},
      {"Profile", "C:\\Profiles\\player", "Profile directly in the user-profiles folder"},
      {"UserProfiles", "C:\\Profiles", "Profile directly in the user-profiles folder"},
      {"LocalAppData", "fail", "apiCheck(SUCCEEDED(result)"},
      {"Programs", programs + "\\..\\Programs", "Absolute normal known folder"},
      {"Programs", "Users\\player\\Programs", "Absolute normal known folder"},
      {"Profile", "C:\\Users\\\\player", "Absolute normal known folder"},
      {"Programs", "c:\\users\\PLAYER\\appdata\\roaming\\microsoft\\windows\\start menu\\programs", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " = " + c.value);
    TearDown();
    SetUp();
    setMachineSetting(machine(), std::string("known-folder-") + c.folder, c.value);
    const CheckSite site = *c.check == '\0' ? CheckSite{}
                           : std::string_view(c.check).starts_with("apiCheck")
                               ? quenfold::testing::sourceSite(kUnit, c.check)
                               : checkSite(kUnit, c.check);
    EXPECT_EQ(purgeFailureSite([&] { backend().fixedRoots(false); }), site);

    Backend preflight;
    HANDLE raw = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &raw));
    preflight.userToken.emplace(raw);
    preflight.sid = backend().sid;
    preflight.fixedRoots(true);
    if (*c.check == '\0') {
      ASSERT_EQ(preflight.roots.size(), 7u);
      EXPECT_EQ(preflight.roots[6].directory, QuenfoldLauncher::widen(c.value) + L"\\Quenfold");
      ASSERT_EQ(preflight.report.checks.size(), 1u);
      EXPECT_EQ(preflight.report.checks[0]["status"], "PASS");
      continue;
    }
    ASSERT_EQ(preflight.roots.size(), 4u);
    EXPECT_EQ(preflight.roots[3].alias, "maintenance-workers");
    const auto& checks = preflight.report.checks;
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[0]["check"], "personal-root-bindings");
    EXPECT_EQ(checks[0]["status"], "STOP");
    EXPECT_EQ(checks[0]["line"], site.line);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(checks[i + 1]["check"], QuenfoldFullPurgeNative::kPersonalRoots[i]);
      EXPECT_EQ(checks[i + 1]["status"], "DEPENDENCY_BLOCKED");
    }
    EXPECT_FALSE(preflight.report.passed);
  }
}

TEST_F(PurgeRoots, PersonalRootsAreTestedAndScannedOnlyAsThePlayer) {
  backend().fixedRoots(false);
  Backend::Root& local = backend().root("local-profile");
  EXPECT_TRUE(backend().rootAbsent(local));
  EXPECT_FALSE(impersonating());

  quenfold::testing::SealedTree profile(local.directory, quenfold::testing::playerSddl());
  profile.directory("cache", quenfold::testing::playerSddl()).file("cache/a.bin", "a", quenfold::testing::playerSddl());
  EXPECT_FALSE(backend().rootAbsent(local));
  {
    const auto tree = backend().inspect(local, true);
    EXPECT_FALSE(impersonating());
    ASSERT_EQ(tree.objects.size(), 3u);
    EXPECT_EQ(tree.objects.at("cache/a.bin").size, 1u);
    EXPECT_EQ(deleteThrough(handleOf(tree, "cache/a.bin")), 0u);
  }
  // An object the player does not own is refused, and the context is left on that path too.
  const std::wstring player = standin::sec::sidText(*standin::accountSid("player"));
  profile.file("elevated.bin", "x", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;" + player + L")");
  EXPECT_EQ(purgeFailureSite([&] { backend().inspect(local, false); }),
            checkSite("setup/launcher/NativeHost/uninstall/purge_scan_profile.cpp", "Original-user-owned profile object"));
  EXPECT_FALSE(impersonating());

  // A machine root whose parent folder is missing is absent as well.
  Backend::Root orphan;
  orphan.directory = L"C:\\Program Files\\Missing\\Quenfold";
  EXPECT_TRUE(backend().rootAbsent(orphan));
}

TEST_F(PurgeRoots, TheMaintenanceRootIsProvenDeletableButHandedOutWithoutDeleteAccess) {
  backend().fixedRoots(false);
  Backend::Root& maintenance = backend().root("maintenance");
  quenfold::testing::SealedTree(maintenance.directory).file("records/a.json", "{}");
  {
    const auto tree = backend().inspect(maintenance, true);
    ASSERT_EQ(tree.objects.size(), 3u);
    EXPECT_EQ(deleteThrough(handleOf(tree, "records/a.json")), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  // A holder that does not share delete access makes the re-acquisition, and so the
  // inventory with delete access, fail; without delete access it passes.
  const QuenfoldLauncher::Handle holder{CreateFileW(L"C:\\Program Files\\QuenfoldMaintenance\\records\\a.json", GENERIC_READ,
                                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
  ASSERT_TRUE(holder.valid()) << GetLastError();
  EXPECT_NO_THROW(backend().inspect(maintenance, false));
  try {
    backend().inspect(maintenance, true);
    ADD_FAILURE() << "inspected with delete access while a holder denies it";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code().value(), ERROR_SHARING_VIOLATION);
  }

  // The product root is walked with exactly the access asked for.
  Backend::Root& product = backend().root("product");
  quenfold::testing::SealedTree(product.directory).file("a.txt", "a");
  for (const bool deleteAccess : {false, true}) {
    const auto tree = backend().inspect(product, deleteAccess);
    EXPECT_EQ(deleteThrough(handleOf(tree, "a.txt")) == 0, deleteAccess);
  }
}

}  // namespace
