// The inventory walk under each purge authority, on small trees laid out like the roots the
// purge inventories: what each accepts, what stops the whole walk, and how files are opened.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "launcher/NativeHost/uninstall/purge_maintenance_authority.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/sealed_tree.h"

namespace {
using QuenfoldFullPurgeNative::CacheAuthority;
using QuenfoldFullPurgeNative::InertScanAuthority;
using QuenfoldFullPurgeNative::MaintenanceAuthority;
using QuenfoldSetupMaintenance::Detail::AdmissionFailure;
using QuenfoldSetupMaintenance::Tree;

// Folders and files the way an administrator's copy leaves them: owned and writable by
// Administrators, which the cache authority accepts and the machine storage test does not.
const std::wstring kAdminsFolder = L"O:BAG:SYD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FRFX;;;BU)";
const std::wstring kAdminsFile = L"O:BAG:SYD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FRFX;;;BU)";
const std::wstring kInstallerFile =
    L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;FA;;;SY)(A;;FRFX;;;BU)";
// The companion state file as the seed migration leaves it: Administrators own it, only
// SYSTEM may change it.
const std::wstring kCompanionFile = L"O:BAG:SYD:P(A;;FA;;;SY)(A;;FRFX;;;BA)";

class PurgeAuthorityWalk : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
  }
  static std::vector<std::string> keys(const Tree& tree) {
    std::vector<std::string> out;
    for (const auto& [key, object] : tree.objects) out.push_back(key);
    return out;
  }
  // The detail and site of the AdmissionFailure a walk raised; detail 0 when it returned.
  template <class F>
  static std::pair<int, quenfold::testing::CheckSite> refusal(F&& walk) {
    try {
      walk();
    } catch (const AdmissionFailure& failure) {
      return {failure.detail, {failure.file, failure.line}};
    }
    return {0, {}};
  }
};

TEST_F(PurgeAuthorityWalk, CacheRootOwnedByAdministrators) {
  quenfold::testing::SealedTree cache(L"C:\\Program Files\\QuenfoldSetup", kAdminsFolder);
  cache.directory("runtime", kAdminsFolder)
      .directory("runtime/b1", kAdminsFolder)
      .file("runtime/b1/Quenfold.Setup.dll", "managed setup", kAdminsFile)
      .file("runtime/b1/hostfxr.dll", "host", kAdminsFile);
  const Tree tree = QuenfoldSetupMaintenance::scan<CacheAuthority>(cache.root(), true);
  EXPECT_EQ(keys(tree), (std::vector<std::string>{"", "runtime", "runtime/b1", "runtime/b1/hostfxr.dll",
                                                  "runtime/b1/quenfold.setup.dll"}));
  EXPECT_EQ(tree.at("runtime/b1/Quenfold.Setup.dll").size, 13u);
  EXPECT_EQ(tree.at("runtime/b1/hostfxr.dll").digest.size(), 64u);

  // The same tree is no product tree: the machine storage test refuses its owner.
  EXPECT_EQ(refusal([&] { QuenfoldSetupMaintenance::scan<QuenfoldSetupMaintenance::ProductionAuthority>(cache.root(), false); })
                .first,
            QuenfoldMachineStorage::UntrustedOwner);

  // A file TrustedInstaller owns stops the whole walk at the cache check.
  cache.file("runtime/b1/late.dll", "x", kInstallerFile);
  const auto [detail, site] = refusal([&] { QuenfoldSetupMaintenance::scan<CacheAuthority>(cache.root(), false); });
  EXPECT_EQ(detail, QuenfoldMachineStorage::UntrustedOwner);
  EXPECT_EQ(site, quenfold::testing::checkSite("setup/launcher/NativeHost/uninstall/purge_cache_authority.cpp",
                                               "Cache authority accepts the object"));
}

TEST_F(PurgeAuthorityWalk, MaintenanceRootWithItsCompanionState) {
  quenfold::testing::SealedTree maintenance(L"C:\\Program Files\\QuenfoldMaintenance");
  maintenance.file("transaction.bin", "journal").file("Seed11-To12-Companion-V1/State.bin", "state", kCompanionFile);
  const Tree tree = QuenfoldSetupMaintenance::scan<MaintenanceAuthority>(maintenance.root(), true);
  EXPECT_EQ(keys(tree), (std::vector<std::string>{"", "seed11-to12-companion-v1", "seed11-to12-companion-v1/state.bin",
                                                  "transaction.bin"}));
  EXPECT_EQ(tree.at("seed11-to12-companion-v1/state.bin").name, "Seed11-To12-Companion-V1/State.bin");

  // Administrators may own no other file of the root.
  maintenance.file("Seed11-To12-Companion-V1/state.bin.bak", "old", kCompanionFile);
  const auto [detail, site] = refusal([&] { QuenfoldSetupMaintenance::scan<MaintenanceAuthority>(maintenance.root(), false); });
  EXPECT_EQ(detail, QuenfoldMachineStorage::UntrustedOwner);
  EXPECT_EQ(site.file, "setupmaintenanceinternal.cpp");
}

TEST_F(PurgeAuthorityWalk, InertScanChecksLikeTheCacheWithoutReadingContent) {
  quenfold::testing::SealedTree cache(L"C:\\Program Files\\QuenfoldSetup", kAdminsFolder);
  cache.file("a.bin", "alpha", kAdminsFile).file("sub/b.bin", "beta", kAdminsFile);
  std::atomic<int> files = 0, unreadable = 0;
  const auto visitor = [&](HANDLE object, QuenfoldSetupMaintenance::Object& entry) {
    if (entry.directory) return;
    ++files;
    char byte = 0;
    DWORD read = 0;
    if (!ReadFile(object, &byte, 1, &read, nullptr) && GetLastError() == ERROR_ACCESS_DENIED) ++unreadable;
    entry.hashed = false;
  };
  const Tree tree = QuenfoldSetupMaintenance::inspectTree<InertScanAuthority<CacheAuthority>>(cache.root(), false, visitor);
  EXPECT_EQ(keys(tree), (std::vector<std::string>{"", "a.bin", "sub", "sub/b.bin"}));
  EXPECT_EQ(files.load(), 2);
  EXPECT_EQ(unreadable.load(), 2) << "files are opened without data access";
  EXPECT_FALSE(tree.at("a.bin").hashed);

  cache.file("sub/c.bin", "x", kInstallerFile);
  EXPECT_EQ(refusal([&] {
              QuenfoldSetupMaintenance::inspectTree<InertScanAuthority<CacheAuthority>>(cache.root(), false, visitor);
            }).first,
            QuenfoldMachineStorage::UntrustedOwner);
}
}  // namespace
