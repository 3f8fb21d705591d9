// The bootstrap's private files and its wait for the controller's acknowledgement, on a fresh
// machine, as the elevated player the bootstrap runs as.
#include "launcher/NativeHost/uninstall/integratedbootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/probe_process.h"
#include "support/secured_objects.h"
#include "support/setup_image.h"

namespace {
using quenfold::testing::AdmissionSite;
using quenfold::testing::admissionSite;
using quenfold::testing::checkSite;
using QuenfoldLauncher::Handle;

constexpr const char* kBootstrap = "setup/launcher/NativeHost/uninstall/integratedbootstrap.cpp";
constexpr const wchar_t* kStaging = L"C:\\Program Files\\QuenfoldUninstall-{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr const wchar_t* kAck = L"C:\\Program Files\\QuenfoldUninstall-{6B29FC40-CA47-1067-B31D-00DD010662DA}\\bootstrap.ack";
constexpr const wchar_t* kPrivateFile = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

AdmissionSite siteOf(const char* source, const char* check, int code = 13) {
  const auto site = checkSite(source, check);
  return {site.file, site.line, code};
}

class IntegratedBootstrap : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("elevated-player");
    ASSERT_TRUE(quenfold::testing::createSecured(kStaging, L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true).valid());
  }
  // An acknowledgement as a controller leaves it: private, with these bytes, closed.
  void writeAck(const std::string& bytes, const std::wstring& sddl = kPrivateFile) {
    const Handle file = quenfold::testing::createSecured(kAck, sddl, false, GENERIC_WRITE);
    ASSERT_TRUE(file.valid());
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  }
  static std::string ownId() { return std::to_string(GetCurrentProcessId()); }
};

TEST_F(IntegratedBootstrap, AckCreationMakesOnlyNewPrivateFiles) {
  {
    const Handle created = QuenfoldFullPurgeNative::ControllerAckCreation::file(kAck);
    ASSERT_TRUE(created.valid());
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_EQ(GetSecurityInfo(created.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &raw),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        raw, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_EQ(std::wstring(text), L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
    LocalFree(text);
    LocalFree(raw);
  }
  // The file exists now: a second creation meets it (80) at the creation, never opens it.
  try {
    QuenfoldFullPurgeNative::ControllerAckCreation::file(kAck);
    ADD_FAILURE() << "an existing file was taken";
  } catch (const QuenfoldFullPurgeNative::PredicateFailure& failure) {
    EXPECT_EQ(failure.code().value(), ERROR_FILE_EXISTS);
    EXPECT_EQ((quenfold::testing::CheckSite{failure.file, failure.line}),
              quenfold::testing::sourceSite("setup/launcher/NativeHost/uninstall/controller_ack_creation.cpp", "throw PredicateFailure(GetLastError()"));
  }
}

// What one look at the acknowledgement finds: the bootstrap's own id in decimal and nothing
// else, in a private file, or a failure at the check that refuses it.
TEST_F(IntegratedBootstrap, ReadAckAcceptsOnlyTheOwnIdInAPrivateFile) {
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring sddl;
    std::optional<AdmissionSite> refusal;
  };
  const std::string other = std::to_string(GetCurrentProcessId() + 1);
  const std::vector<Case> cases = {
      {"own id", ownId(), kPrivateFile, std::nullopt},
      {"own id and a line end", ownId() + "\n", kPrivateFile,
       siteOf(kBootstrap, "Controller retains this bootstrap before exit")},
      {"another id", other, kPrivateFile, siteOf(kBootstrap, "Controller retains this bootstrap before exit")},
      {"a leading zero", "0" + ownId(), kPrivateFile, siteOf(kBootstrap, "Controller retains this bootstrap before exit")},
      {"more than 64 bytes", std::string(65, '1'), kPrivateFile,
       siteOf("setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Bounded maintenance input")},
      {"readable by Users", ownId(), L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)",
       siteOf("setup/launcher/NativeHost/uninstall/purge_private_acl.cpp", "No unprivileged custody writer/reader")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAck(c.bytes, c.sddl);
    bool read = false;
    EXPECT_EQ(admissionSite([&] { read = QuenfoldIntegratedPurge::readAck(kStaging); }), c.refusal);
    EXPECT_EQ(read, !c.refusal.has_value());
    ASSERT_TRUE(DeleteFileW(kAck));
  }
}

// The controller keeps write access until it has flushed: the look is not a failure then.
TEST_F(IntegratedBootstrap, ReadAckWaitsWhileTheControllerStillWrites) {
  writeAck(ownId());
  Handle writer{CreateFileW(kAck, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
  ASSERT_TRUE(writer.valid());
  EXPECT_FALSE(QuenfoldIntegratedPurge::readAck(kStaging));
  writer.reset();
  EXPECT_TRUE(QuenfoldIntegratedPurge::readAck(kStaging));
}

// The wait ends with the acknowledgement, with the controller's end, or at its deadline; a
// controller that is still writing is waited for, not refused.
TEST_F(IntegratedBootstrap, AwaitAckEndsOnlyAtItsThreeExits) {
  struct Case {
    const char* name;
    std::optional<std::string> ack;  // none: no acknowledgement at all
    bool held;                       // the controller keeps it open for writing
    bool controllerRuns;
    std::optional<AdmissionSite> refusal;
  };
  const std::vector<Case> cases = {
      {"acknowledged", ownId(), false, true, std::nullopt},
      {"acknowledged by a controller that already left", ownId(), false, false, std::nullopt},
      {"controller left without acknowledging", std::nullopt, false, false,
       siteOf(kBootstrap, "Private controller admitted")},
      {"controller runs and acknowledges nothing", std::nullopt, false, true,
       siteOf(kBootstrap, "Private controller handoff deadline")},
      {"controller holds its acknowledgement", ownId(), true, true,
       siteOf(kBootstrap, "Private controller handoff deadline")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ack) writeAck(*c.ack);
    Handle writer;
    if (c.held) writer.reset(CreateFileW(kAck, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    const Handle controller = c.controllerRuns ? quenfold::testing::sleepingProcess(600000)
                                               : Handle{quenfold::testing::exitedProbe()};
    // The 20 s window passes in milliseconds.
    quenfold::testing::setMachineSetting(machine(), "clock-rate", "1000");
    EXPECT_EQ(admissionSite([&] { QuenfoldIntegratedPurge::awaitAck(kStaging, controller.get()); }), c.refusal);
    quenfold::testing::setMachineSetting(machine(), "clock-rate", "1");
    TerminateProcess(controller.get(), 0);
    writer.reset();
    DeleteFileW(kAck);
  }
}

// Another validly signed Setup put in place of the staged copy between its copy and its
// publisher check: the bootstrap stops at the copy's own bytes and starts no controller.
TEST_F(IntegratedBootstrap, AnotherSignedSetupInPlaceOfTheStagedCopyStartsNoController) {
  namespace fs = std::filesystem;
  const fs::path own = quenfold::testing::onDriveC(machine(), "C:\\Anchor\\Quenfold.Setup.exe");
  fs::create_directories(own.parent_path());
  fs::copy_file(QUENFOLD_SETUP_EXE, own);
  const fs::path other = quenfold::testing::setupImageWithPayload(machine() / "other-build", std::string("another build"));
  quenfold::testing::setMachineSetting(machine(), "swap-created-file",
                                       "C:\\Program Files\\QuenfoldUninstall-*\\Quenfold.Setup.exe\n" + other.string());

  EXPECT_EQ(admissionSite([] { QuenfoldIntegratedPurge::handOff(L"C:\\Anchor\\Quenfold.Setup.exe"); }),
            siteOf(kBootstrap, "Exact same signed Setup staged for uninstall"));
  // No process of the machine ever ran from a staging folder.
  for (const auto& record : fs::directory_iterator(machine() / "machine" / "processes")) {
    std::ifstream in(record.path());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text.find("QuenfoldUninstall-"), std::string::npos) << text;
  }
}
}  // namespace
