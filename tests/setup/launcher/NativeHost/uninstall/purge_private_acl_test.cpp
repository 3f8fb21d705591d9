// The private custody proof on real objects: each descriptor refused by its own check.
#include "launcher/NativeHost/uninstall/purge_private_acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/secured_objects.h"

namespace {
using QuenfoldSetupMaintenance::Detail::AdmissionFailure;

constexpr const char* kUnit = "setup/launcher/NativeHost/uninstall/purge_private_acl.cpp";
const std::wstring kTrustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

class PrivateAcl : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
  }
  int next_ = 0;

  // The check that refused the object, "" when it passed; any other outcome fails the test.
  std::string refusal(const std::wstring& sddl, bool directory = false, DWORD access = READ_CONTROL) {
    const auto object = quenfold::testing::createSecured(L"C:\\custody-" + std::to_wstring(next_++), sddl, directory, access);
    EXPECT_TRUE(object.valid()) << "fixture not created";
    try {
      PurgeCustody::privateAcl(object.get());
    } catch (const AdmissionFailure& failure) {
      EXPECT_EQ(failure.code().value(), 13);
      EXPECT_EQ(failure.detail, -1);
      EXPECT_EQ(failure.file, "purge_private_acl.cpp");
      return "line " + std::to_string(failure.line);
    }
    return "";
  }
  static std::string at(const char* check) { return "line " + std::to_string(quenfold::testing::checkLine(kUnit, check)); }
};

TEST_F(PrivateAcl, EachDescriptorFailsAtItsOwnCheck) {
  struct Case {
    const char* name;
    std::wstring sddl;
    const char* check;  // nullptr: passes
  };
  const std::vector<Case> cases = {
      {"owner SYSTEM, both principals", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", nullptr},
      {"owner Administrators", L"O:BAG:SYD:P(A;;FA;;;BA)(A;;FA;;;SY)", nullptr},
      {"generic all only", L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)", nullptr},
      {"repeated principals and inheritance flags", L"O:SYD:P(A;OICI;FA;;;BA)(A;;FA;;;SY)(A;IO;GA;;;SY)", nullptr},
      {"NULL DACL", L"O:SYD:NO_ACCESS_CONTROL", "Probe private ACL readable"},
      {"owner TrustedInstaller", L"O:" + kTrustedInstaller + L"D:P(A;;FA;;;SY)(A;;FA;;;BA)",
       "Privileged custody owner only"},
      {"owner Users", L"O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)", "Privileged custody owner only"},
      {"not protected", L"O:SYG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", "Protected custody ACL"},
      {"a deny ACE for Everyone", L"O:SYD:P(D;;FW;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)", "Only explicit allowed custody ACEs"},
      {"an extra read grant to Users", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)",
       "No unprivileged custody writer/reader"},
      {"SYSTEM with read and write but no DELETE or WRITE_DAC", L"O:SYD:P(A;;FRFW;;;SY)(A;;FA;;;BA)",
       "No unprivileged custody writer/reader"},
      {"only the SYSTEM ACE", L"O:SYD:P(A;;FA;;;SY)", "Both custody principals present"},
      {"only the Administrators ACE", L"O:SYD:P(A;;FA;;;BA)", "Both custody principals present"},
      {"an empty protected DACL", L"O:SYD:P", "Both custody principals present"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.sddl), c.check ? at(c.check) : "") << c.name;
  EXPECT_EQ(refusal(L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true), "") << "a private folder";
}

TEST_F(PrivateAcl, UnreadableDescriptorAndInheritedAces) {
  EXPECT_EQ(refusal(L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, FILE_READ_ATTRIBUTES), at("Probe private ACL readable"))
      << "a handle without READ_CONTROL";
  EXPECT_EQ(refusal(L"O:SYD:P(A;ID;FA;;;SY)(A;ID;FA;;;BA)"), at("No unprivileged custody writer/reader"))
      << "the same grants marked inherited";
}
}  // namespace
