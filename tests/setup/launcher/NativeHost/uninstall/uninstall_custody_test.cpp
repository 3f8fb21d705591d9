// The uninstall custody, run from a staged probe: the elevated-administrator proof, the leases
// on Program Files, the staging folder and the staged image, and the exclusive controller.lock.
#include "launcher/NativeHost/uninstall/uninstall_custody.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/client/launcherhandle.h"
#include "uninstall_staging_fixture.h"

namespace {
using quenfold::testing::siteOf;

constexpr const char* kCustody = "setup/launcher/NativeHost/uninstall/uninstall_custody.cpp";
constexpr const char* kAdmission = "setup/launcher/NativeHost/uninstall/purge_admission.cpp";
constexpr const char* kAcl = "setup/launcher/NativeHost/uninstall/purge_private_acl.cpp";
constexpr const char* kInternal = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";

class UninstallCustody : public quenfold::testing::UninstallStagingTest {};

TEST_F(UninstallCustody, ControllerTokenNeedsAnElevatedAdministrator) {
  EXPECT_EQ(probe({"token"}).exitCode, 0u);
  EXPECT_EQ(siteOf(failureOf(probe({"token"}, "player"))), siteOf(kCustody, "Probe elevated administrator required", 13));
}

TEST_F(UninstallCustody, ALockedRunHoldsAnEmptyPrivateControllerLock) {
  const auto result = probe({"custody", "1"});
  ASSERT_EQ(result.exitCode, 0u) << result.err;
  ASSERT_TRUE(std::filesystem::exists(host("controller.lock")));
  EXPECT_EQ(std::filesystem::file_size(host("controller.lock")), 0u);
  // The lock stays for the next run, which opens it again.
  EXPECT_EQ(probe({"custody", "1"}).exitCode, 0u);
  EXPECT_EQ(probe({"custody", "0"}).exitCode, 0u);
}

// While one run holds controller.lock, a second controller's run is refused with 32.
TEST_F(UninstallCustody, ASecondControllerGetsTheSharingViolation) {
  ASSERT_EQ(probe({"custody", "1"}).exitCode, 0u);
  const QuenfoldLauncher::Handle held{CreateFileW((staging() + L"\\controller.lock").c_str(), GENERIC_READ, 0, nullptr,
                                                  OPEN_EXISTING, 0, nullptr)};
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(siteOf(failureOf(probe({"custody", "1"}))), siteOf(kCustody, "Only one diagnostic controller", 32));
  EXPECT_EQ(probe({"custody", "0"}).exitCode, 0u) << "the run without the lock does not need it";
}

TEST_F(UninstallCustody, EachHostileStagingFailsAtItsOwnCheck) {
  struct Case {
    const char* name;
    std::function<void(UninstallCustody&)> arrange;
    std::vector<std::string> words;
    std::string folder;  // where the probe runs from, under Program Files
    std::string expected;
  };
  const std::string canonical = std::string("QuenfoldUninstall-") + quenfold::testing::kStagingGuid;
  const std::string lower = "QuenfoldUninstall-{4f2504e0-4f89-41d3-9a0c-0305e82c3301}";
  const std::vector<Case> cases = {
      {"lower-case GUID folder",
       [&](UninstallCustody& t) {
         ASSERT_TRUE(quenfold::testing::createSecured(staging(lower), quenfold::testing::kStagingFolderSddl, true).valid());
         t.stageImage(L"Quenfold.Setup.exe", staging(lower));
       },
       {"custody", "0"}, lower, siteOf(kAdmission, "Canonical private integrated-uninstall staging only", 13)},
      {"image at the drive root", [](UninstallCustody& t) { t.stageImage(L"Quenfold.Setup.exe", L"C:"); },
       {"custody", "0"}, "..", siteOf(kAdmission, "Canonical private integrated-uninstall staging only", 13)},
      {"staging folder not protected",
       [](UninstallCustody&) {
         PSECURITY_DESCRIPTOR sd = nullptr;
         ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                                          SDDL_REVISION_1, &sd, nullptr));
         BOOL present = FALSE, defaulted = FALSE;
         PACL dacl = nullptr;
         ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
         std::wstring path = staging();
         EXPECT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr),
                   static_cast<DWORD>(ERROR_SUCCESS));
         LocalFree(sd);
       },
       {"custody", "0"}, canonical, siteOf(kAcl, "Protected custody ACL", 13)},
      {"image with a named stream",
       [](UninstallCustody& t) {
         const auto stream = QuenfoldLauncher::Handle{CreateFileW(
             (staging() + L"\\Quenfold.Setup.exe:extra").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)};
         ASSERT_TRUE(stream.valid()) << GetLastError();
         (void)t;
       },
       {"custody", "0"}, canonical, siteOf(kInternal, "Maintenance alternate stream refused", 13)},
      {"lock with content",
       [](UninstallCustody& t) { t.stageFile("controller.lock", "x", L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"); },
       {"custody", "1"}, canonical, siteOf(kCustody, "Physical empty own diagnostic lock", 13)},
      {"lock readable by Users",
       [](UninstallCustody& t) { t.stageFile("controller.lock", "", L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)"); },
       {"custody", "1"}, canonical, siteOf(kAcl, "No unprivileged custody writer/reader", 13)},
      {"lock owned by Users",
       [](UninstallCustody& t) { t.stageFile("controller.lock", "", L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)"); },
       {"custody", "1"}, canonical, siteOf(kAcl, "Privileged custody owner only", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(siteOf(failureOf(probe(c.words, {}, c.folder))), c.expected);
  }
}

}  // namespace
