// The broker's service entry: the predicates its read-back shares with the resolution
// client and maintenance, provisioning on a fresh machine (create, resume, reuse, refuse,
// delete on failure), the start wait and the maintenance checks.
#include "launcher/NativeHost/setupbroker.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>
#include <winsvc.h>

#include <array>
#include <chrono>
#include <cwctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "launcher/NativeHost/setupinstallation.h"
#include "launcher/NativeHost/setupstorage.h"
#include "support/identity.h"
#include "support/installation_cache.h"
#include "support/machine_fixture.h"
#include "support/probe_process.h"
#include "support/release_manifest.h"
#include "support/service_entry.h"
#include "support/signing.h"

namespace {
using namespace QuenfoldSetupBroker;
using quenfold::testing::assumeIdentity;
using quenfold::testing::EntryState;
using quenfold::testing::multiString;
using quenfold::testing::normalSddl;
using quenfold::testing::stateOf;

// The descriptor the service control manager gives every new service.
const wchar_t* const kScmDefaultSddl = L"O:SYG:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;SU)";
// Spelled out apart from the header's kBrokerSid. The descriptor cases splice it into SDDL text,
// and those that must be accepted would fail if the two values drifted apart.
const std::wstring kBroker = L"S-1-5-80-988563179-29107114-3867687446-968027073-942504502";

// The message part of a system error's what() (the system's text follows it).
std::string messageOf(const std::system_error& failure) {
  // Cuts at the first ": ", so it suits only messages without one. The nested deletion failure
  // contains that separator and is therefore compared by its prefix in its own test.
  const std::string what = failure.what();
  const auto colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(0, colon);
}

// ---- Fixed values ----

using FixedValues = quenfold::testing::MachineTest;

// The system derives a service's SID from its name alone, so the lookup ties the constant to the
// name QuenfoldBroker. The descriptor texts repeat the SID, and a mismatch there would grant
// rights to an account that is not the broker.
TEST_F(FixedValues, BrokerSidIsTheServiceSidOfQuenfoldBroker) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  wchar_t domain[64];
  DWORD domainSize = 64;
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountNameW(nullptr, L"NT SERVICE\\QuenfoldBroker", sid, &size, domain, &domainSize, &use));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
  EXPECT_EQ(std::wstring(text), kBrokerSid);
  LocalFree(text);
  // Both profiles name that SID.
  EXPECT_NE(std::wstring(kCreationProfileSddl).find(std::wstring(L";;;") + kBrokerSid + L")"), std::wstring::npos);
  EXPECT_NE(std::wstring(kFinalProfileSddl).find(std::wstring(L";;;") + kBrokerSid + L")"), std::wstring::npos);
}

TEST_F(FixedValues, DisplayNameCarriesTheTag) {
  const std::wstring tag(64, L'a');
  const std::wstring name = displayName(tag);
  EXPECT_EQ(name, L"Quenfold Protection Service [" + tag + L"]");
  // 29 characters up to and including the opening bracket, 64 for the tag and 1 for the closing
  // bracket.
  EXPECT_EQ(name.size(), 94u);
  // One character short, one too many, upper case, and a last letter outside hexadecimal: a tag is
  // exactly 64 lower-case hexadecimal digits.
  for (const std::wstring& bad : {std::wstring(63, L'a'), std::wstring(65, L'a'), std::wstring(64, L'A'),
                                 std::wstring(63, L'a') + L"g"}) {
    try {
      displayName(bad);
      ADD_FAILURE() << "accepted a malformed tag";
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), 13);
      EXPECT_EQ(messageOf(failure), "Verified installation SCM correlation tag");
    }
  }
}

// ---- equalIgnoringCase ----

TEST(EqualIgnoringCase, ComparesOrdinallyIgnoringCase) {
  // Two limits apply besides the comparison. An embedded null makes even identical strings
  // unequal, so text hidden behind it cannot go unnoticed, and 0x7FFF characters is the longest
  // length compared: two identical strings of 0x8000 give false.
  struct Case {
    std::wstring a;
    std::wstring b;
    bool equal;
  } cases[] = {
      {L"LocalSystem", L"localsystem", true},
      {L"C:\\Program Files\\Quenfold", L"c:\\PROGRAM FILES\\quenfold", true},
      {L"", L"", true},
      {L"LocalSystem", L"LocalSystem ", false},
      {L"LocalSystem", L"LocalSysten", false},
      {std::wstring(L"Local\0System", 12), std::wstring(L"Local\0System", 12), false},
      {std::wstring(0x7FFF, L'x'), std::wstring(0x7FFF, L'X'), true},
      {std::wstring(0x8000, L'x'), std::wstring(0x8000, L'x'), false},
  };
  // Prints the length instead of the text, since some cases are more than 32000 characters long.
  for (const auto& c : cases) EXPECT_EQ(equalIgnoringCase(c.a, c.b), c.equal) << c.a.size();
}

// ---- exactPrivileges ----

TEST(ExactPrivileges, AcceptsExactlyTheFiveInAnyOrderAndCase) {
  // The list must hold each of the five names once, ignoring case and order. Counting is not
  // enough: the list with SeIncreaseQuotaPrivilege twice has five entries and is still refused.
  // The buffer is a multi-string, where each name ends in a null and an empty string closes the
  // list; the second argument false leaves that closing string out.
  const std::wstring a = L"SeChangeNotifyPrivilege", b = L"SeImpersonatePrivilege", c = L"SeTcbPrivilege",
                     d = L"SeIncreaseQuotaPrivilege", e = L"SeAssignPrimaryTokenPrivilege";
  struct Case {
    const char* name;
    std::vector<wchar_t> list;
    bool accepted;
  } cases[] = {
      {"in order", multiString({a, b, c, d, e}), true},
      {"other order and case", multiString({e, L"SETCBPRIVILEGE", a, d, L"seimpersonateprivilege"}), true},
      {"only four", multiString({a, b, c, d}), false},
      {"a sixth name", multiString({a, b, c, d, e, L"SeDebugPrivilege"}), false},
      {"a repeated name", multiString({a, b, c, d, e, a}), false},
      {"a repeat instead of one", multiString({a, b, c, d, d}), false},
      {"empty list", multiString({}), false},
      {"no buffer", {}, false},
      {"no closing empty string", multiString({a, b, c, d, e}, false), false},
      {"unterminated last name", [&] {
         // Without the closing string, the last element is the terminator of the last name.
         // Removing it leaves a name that runs to the end of the buffer, so a reader that trusted
         // the null would read past it.
         auto list = multiString({a, b, c, d, e}, false);
         list.pop_back();
         return list;
       }(),
       false},
      {"over-long name", multiString({a, b, c, d, e, std::wstring(128, L'x')}), false},
      {"prefix of a name", multiString({a, b, c, d, L"SeAssignPrimaryToken"}), false},
      {"bytes after the closing string", [&] {
         // Reading ends at the empty string that closes the list, so what follows in the buffer
         // has no influence.
         auto list = multiString({a, b, c, d, e});
         list.push_back(L'x');
         return list;
       }(),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(exactPrivileges(c.list), c.accepted) << c.name;
}

// ---- Descriptor predicates ----

using DescriptorPredicates = quenfold::testing::MachineTest;

struct DescriptorCase {
  std::wstring sddl;
  bool accepted;
};

// Each descriptor, built from its SDDL, is accepted or refused as the case says; a null
// descriptor is always refused.
void expectVerdicts(bool (*predicate)(PSECURITY_DESCRIPTOR) noexcept, const std::vector<DescriptorCase>& cases) {
  for (const auto& c : cases) {
    // The object owns the descriptor's memory and must live until the predicate has returned.
    const QuenfoldSetupStorage::Descriptor descriptor(c.sddl.c_str());
    EXPECT_EQ(predicate(descriptor.get()), c.accepted) << std::string(c.sddl.begin(), c.sddl.end());
  }
  EXPECT_FALSE(predicate(nullptr));
}

// The rule covers effective allow ACEs only: rights that change or stop the service may belong to
// LocalSystem or the broker's SID, while Users and Administrators may hold 0x2009D, which reads,
// queries and starts. The right 0x10 is SERVICE_START, and it is refused for Everyone and for
// interactive users. An empty DACL passes because it grants nothing, but the owner and the
// protected flag still count.
TEST_F(DescriptorPredicates, ProtectedDescriptor) {
  expectVerdicts(protectedDescriptor, {
      {kFinalProfileSddl, true},
      {kCreationProfileSddl, false},  // Administrators still hold write-class rights
      {kScmDefaultSddl, false},
      {L"O:SYD:P", true},  // no ACEs at all
      {L"O:" + kBroker + L"D:P(A;;GA;;;SY)", true},
      {L"O:SYD:P(A;;0x2009D;;;BU)", true},
      {L"O:SYD:P(A;;0x2009D;;;BA)(A;;RPWPDTLO;;;BU)", false},  // Users may stop and start
      {L"O:SYD:P(A;;0x20;;;BU)", false},                       // Users may stop
      {L"O:SYD:P(A;;0x10;;;WD)", false},                       // someone else may start
      {L"O:SYD:P(A;;0x10;;;IU)", false},
      {L"O:SYD:P(A;;GW;;;BU)", false},                   // generic rights are mapped first
      {L"O:SYD:P(A;;GR;;;BU)", true},
      {L"O:SYD:P(A;;GA;;;SY)(D;;GA;;;WD)", true},        // deny ACEs pass untested
      {L"O:SYD:P(A;IO;GA;;;WD)", true},                  // so do inherit-only ACEs
      {L"O:SYD:P(A;;0x01000000;;;SY)", false},           // beyond the service rights
      {L"O:BAD:P(A;;GA;;;SY)", false},                   // owner Administrators
      {L"O:SYD:(A;;GA;;;SY)", false},                    // DACL not protected
      {L"O:SYD:P(A;;WD;;;" + kBroker + L")", true},
  });
}

// Compares the ACEs as a set after mapping generic rights, so their order is free and GA for
// Administrators equals 0xf01ff. Each expected entry must be matched by one of its own:
// interactive users listed twice do not make up for the missing service entry, although the count
// is still four. LocalSystem or Administrators may own the descriptor, Users may not, and a
// protected DACL is no longer the default.
TEST_F(DescriptorPredicates, ScmDefault) {
  expectVerdicts(isScmDefault, {
      {kScmDefaultSddl, true},
      {L"O:BAD:(A;;0x2018d;;;SU)(A;;0x2018d;;;IU)(A;;0xf01ff;;;BA)(A;;0x201fd;;;SY)", true},  // any order
      {L"O:SYD:(A;;0x201fd;;;SY)(A;;GA;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;SU)", true},       // mapped
      {L"O:BUD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;SU)", false},
      {L"O:SYD:P(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;SU)", false},
      {L"O:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;IU)", false},
      {L"O:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;SU)(A;;0x4;;;BU)", false},
      {L"O:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;IU)", false},
      {L"O:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2019d;;;IU)(A;;0x2018d;;;SU)", false},
      {L"O:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;BU)(A;;0x2018d;;;SU)", false},
      {L"O:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;CI;0x2018d;;;IU)(A;;0x2018d;;;SU)", false},
      {L"O:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(D;;0x2018d;;;IU)(A;;0x2018d;;;SU)", false},
  });
}

// Needs LocalSystem as owner, a protected DACL and exactly four plain allow ACEs: full access for
// LocalSystem, the broker and Administrators, and 0x2008D for Users. That mask is the final
// 0x2009D without the start right 0x10, so Users cannot start a broker that is still being
// configured. The order is free, and Administrators as the group are accepted too.
TEST_F(DescriptorPredicates, CreationProfile) {
  expectVerdicts(isCreationProfile, {
      {kCreationProfileSddl, true},
      {L"O:SYG:BAD:P(A;;0x2008D;;;BU)(A;;GA;;;BA)(A;;0xF01FF;;;" + kBroker + L")(A;;GA;;;SY)", true},
      {kFinalProfileSddl, false},
      {kScmDefaultSddl, false},
      {L"O:SYD:(A;;GA;;;SY)(A;;GA;;;" + kBroker + L")(A;;GA;;;BA)(A;;0x2008D;;;BU)", false},  // unprotected
      {L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;" + kBroker + L")(A;;GA;;;BA)(A;;0x2008D;;;BU)", false},  // owner
      {L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;" + kBroker + L")(A;;GA;;;BA)", false},                    // one missing
      {L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;" + kBroker + L")(A;;GA;;;BA)(A;;0x2008D;;;BU)(A;;0x4;;;IU)", false},
      {L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x2008D;;;BU)", false},  // SY twice, no broker
      {L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;" + kBroker + L")(A;;GA;;;BA)(A;;0x2009D;;;BU)", false},
      {L"O:SYD:P(A;;GA;;;SY)(A;CI;GA;;;" + kBroker + L")(A;;GA;;;BA)(A;;0x2008D;;;BU)", false},  // flags
      {L"O:SYD:P(A;;GA;;;SY)(D;;GA;;;" + kBroker + L")(A;;GA;;;BA)(A;;0x2008D;;;BU)", false},   // deny
  });
}

// An empty DACL is refused here although the protected-descriptor predicate accepts one, and a
// descriptor without owner or without DACL counts as incomplete. The ACE text applies to the first
// entry, which must be an allow ACE without flags. The last case has no message and must pass both
// calls.
TEST_F(DescriptorPredicates, DescriptorPartsAndAceRefuseWithTheirTexts) {
  struct Case {
    std::wstring sddl;
    const char* message;
  } cases[] = {
      {L"O:SYD:P", "Bounded SCM recovery ACEs"},
      {L"O:SYD:P(A;;1;;;SY)(A;;1;;;SY)(A;;1;;;SY)(A;;1;;;SY)(A;;1;;;SY)(A;;1;;;SY)(A;;1;;;SY)(A;;1;;;SY)(A;;1;;;SY)",
       "Bounded SCM recovery ACEs"},
      {L"O:SY", "Complete SCM recovery security descriptor"},
      {L"D:P(A;;GA;;;SY)", "Complete SCM recovery security descriptor"},
      {L"O:SYD:P(A;IO;GA;;;SY)", "Only explicit allow ACEs in SCM creation profile"},
      {L"O:SYD:P(D;;GA;;;SY)", "Only explicit allow ACEs in SCM creation profile"},
      {L"O:SYD:P(A;;GA;;;SY)", nullptr},
  };
  for (const auto& c : cases) {
    const QuenfoldSetupStorage::Descriptor descriptor(c.sddl.c_str());
    SetLastError(ERROR_FILE_NOT_FOUND);  // a stale error must not travel
    try {
      const DescriptorParts parts = descriptorParts(descriptor.get());
      ace(parts.dacl, 0);
      EXPECT_EQ(c.message, nullptr) << std::string(c.sddl.begin(), c.sddl.end());
    } catch (const std::system_error& failure) {
      // Reached without an expected message only if a valid descriptor was refused; stopping here
      // shows the failure text and keeps the null pointer out of the comparison below.
      ASSERT_NE(c.message, nullptr) << failure.what();
      EXPECT_EQ(messageOf(failure), c.message);
      EXPECT_EQ(failure.code().value(), 13);
      EXPECT_EQ(failure.code().category(), std::system_category());
    }
  }
}

// ---- Provisioning on a fresh machine ----

namespace fs = std::filesystem;
using QuenfoldLauncher::ServiceHandle;

const std::wstring kProgramFiles = L"C:\\Program Files";
const std::wstring kFolder = L"C:\\Program Files\\Quenfold";
const std::wstring kImage = L"C:\\Program Files\\Quenfold\\broker\\QuenfoldBroker.exe";
const std::wstring kCache = L"C:\\Program Files\\QuenfoldSetup\\runtime\\{6B29FC40-CA47-1067-B31D-00DD010662DA}";
// A well-formed tag, so displayName accepts it, but not the one this installation carries.
const std::wstring kOtherTag(64, L'e');

struct Failure {
  int code = 0;
  std::string message;
};
// Turns the outcome into values the tables can compare: code and message of a system error, -1
// with the full text for another standard exception, and 0 with "no failure" when nothing was
// thrown. A system error must also carry the system category, or its number would mean something
// else.
Failure failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code().category(), std::system_category());
    return {failure.code().value(), messageOf(failure)};
  } catch (const std::exception& failure) {
    return {-1, failure.what()};
  }
  return {0, "no failure"};
}

// A fresh machine for each test, with an installation the provisioning can use and a service
// manager handle that may connect and create. Provisioning accepts only an elevated interactive
// installer, so a test that acts as LocalSystem or as the plain player has to return to
// "elevated-player" before it provisions again.
class BrokerProvisioning : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // pins_ holds a view of this string, so the member is filled first and must not change
    // afterwards.
    pin_ = quenfold::testing::pinOf("publisher");
    pins_ = {pin_};
    // The broker image is a real service program, signed by the publisher.
    installation_ = quenfold::testing::provisionedInstallation(
        machine() / "scratch", fs::path(QUENFOLD_BUILD_DIR) / "broker_service", kCache, pins_);
    // Kept as a copy, because one test alters the installation's own tag and restores it from
    // here.
    tag_ = installation_->correlationTag;
    manager_.reset(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    ASSERT_TRUE(manager_.valid());
  }

  // The machine's shutdown ends a broker a test left running.
  void TearDown() override {
    // The handles belong to the simulated machine, so they are released before the base class
    // takes it down.
    manager_.reset();
    installation_.reset();
    MachineTest::TearDown();
  }

  // The query's result is not checked. On failure the zeroed structure is returned, and its state
  // 0 equals none of the service states the tests compare with.
  static SERVICE_STATUS_PROCESS current(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed);
    return status;
  }

  // The returned object holds the service handle and the pins on the image and its folders. A test
  // that drops the result releases them at once, which matters before it deletes the entry.
  std::unique_ptr<Service> provisionNow() { return provision(*installation_, pins_); }

  // A handle of the test on the entry, with every right the entry's descriptor grants it.
  ServiceHandle open(DWORD access = READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS) {
    return ServiceHandle{OpenServiceW(manager_.get(), kServiceName, access)};
  }
  // Gives 0 when the access is granted and otherwise the error of the open. The handle closes on
  // return, so probing does not keep a deleted entry alive.
  DWORD openError(DWORD access = SERVICE_QUERY_STATUS) {
    ServiceHandle service = open(access);
    return service ? 0 : GetLastError();
  }

  // An entry as an interrupted provisioning leaves it after `stage`'s steps were not taken.
  ServiceHandle entryAtStage(int stage) {
    // The steps add up in the order provisioning takes them: 0 is the bare disabled entry, 1 adds
    // the creation profile, 2 the service SID, 3 the privileges and 4 automatic start. At stage 4
    // only the final profile is missing. The caller owns the handle and has to close it before the
    // entry can disappear.
    ServiceHandle service = create(manager_.get(), kImage, SERVICE_DISABLED, tag_);
    EXPECT_TRUE(service.valid()) << GetLastError();
    if (stage >= 1) {
      // The profile names LocalSystem as owner, and an administrator may assign an owner other
      // than itself only with the restore privilege enabled.
      QuenfoldSetupStorage::RestorePrivilege privilege;
      seal(service.get(), kCreationProfileSddl);
      privilege.restore();
    }
    if (stage >= 2) setSidType(service.get(), SERVICE_SID_TYPE_UNRESTRICTED);
    if (stage >= 3) setPrivileges(service.get(), {kRequiredPrivileges.begin(), kRequiredPrivileges.end()});
    if (stage >= 4) setStart(service.get(), SERVICE_AUTO_START);
    return service;
  }

  static void setSidType(SC_HANDLE service, DWORD type) {
    SERVICE_SID_INFO info{type};
    EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &info)) << GetLastError();
  }
  static void setPrivileges(SC_HANDLE service, const std::vector<std::wstring>& names) {
    // The configuration structure only points into this buffer, so the list must stay alive until
    // the call returns.
    auto list = multiString(names);
    SERVICE_REQUIRED_PRIVILEGES_INFOW info{list.data()};
    EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &info)) << GetLastError();
  }
  static void setStart(SC_HANDLE service, DWORD start) {
    // SERVICE_NO_CHANGE and the null arguments leave every other setting as it is, so a case
    // alters the start type alone.
    EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr))
        << GetLastError();
  }

  // The complete definition this installation's provisioning must leave.
  EntryState expectedComplete() const {
    EntryState out;
    // Both sides go through the same normal form, so two spellings of one descriptor compare
    // equal.
    out.sddl = normalSddl(kFinalProfileSddl);
    out.type = SERVICE_WIN32_OWN_PROCESS;
    out.start = SERVICE_AUTO_START;
    out.errorControl = SERVICE_ERROR_NORMAL;
    // The path contains spaces, so the registered command has to be quoted; unquoted, Windows
    // could take C:\Program as the program to run.
    out.command = L"\"" + kImage + L"\"";
    out.account = L"LocalSystem";
    out.display = L"Quenfold Protection Service [" + tag_ + L"]";
    out.sidType = SERVICE_SID_TYPE_UNRESTRICTED;
    out.privileges = {kRequiredPrivileges.begin(), kRequiredPrivileges.end()};
    return out;
  }

  std::string pin_;
  std::vector<std::string_view> pins_;
  std::unique_ptr<QuenfoldSetupInstallation::Installation> installation_;
  std::wstring tag_;
  ServiceHandle manager_;
};

TEST_F(BrokerProvisioning, FirstProvisioningCreatesTheExactCompleteEntry) {
  ASSERT_EQ(openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  auto service = provisionNow();
  EXPECT_EQ(service->brokerPath, kImage);
  EXPECT_EQ(stateOf(open().get()), expectedComplete());
  EXPECT_EQ(expectedComplete().display.size(), 94u);
  // Provisioning only defines the service. Running it is the separate step of start().
  EXPECT_EQ(current(service->service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The created handle holds every right; the manager may create.
  EXPECT_TRUE(ChangeServiceConfig2W(service->service.get(), SERVICE_CONFIG_DESCRIPTION,
                                    std::array<LPWSTR, 1>{nullptr}.data()));
  // Users may query and start the complete entry, and nothing more.
  assumeIdentity("player");
  EXPECT_EQ(openError(READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START), 0u);
  EXPECT_EQ(openError(SERVICE_STOP), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(openError(SERVICE_CHANGE_CONFIG), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Even an elevated administrator cannot change the complete entry. For this reason later tests
  // act as LocalSystem whenever they alter or delete one.
  assumeIdentity("elevated-player");
  EXPECT_EQ(openError(SERVICE_CHANGE_CONFIG), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// While a provisioned service object exists, the image that was checked must stay the image that
// runs. The pins are open handles that do not share deletion, which blocks a rename or replacement
// of the file and of both folders above it.
TEST_F(BrokerProvisioning, ThePinsHoldTheImageAndItsFoldersUntilTheServiceIsReleased) {
  auto service = provisionNow();
  EXPECT_EQ(folder(), kFolder);
  installation_.reset();  // only the provisioning's own pins remain
  // LocalSystem is not held back by the folders' access rules, so a refusal below comes from the
  // pins.
  assumeIdentity("system");
  // Nobody may open the image or any of its folders for deletion (so none can be moved).
  const auto deletable = [](const std::wstring& path) {
    // Shares everything, so a sharing violation can only come from a handle that someone else
    // holds. FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all.
    QuenfoldLauncher::Handle handle{CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    return handle.valid() ? 0u : GetLastError();
  };
  for (const std::wstring& path : {kImage, kFolder + L"\\broker", kFolder})
    EXPECT_EQ(deletable(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << std::string(path.begin(), path.end());
  // The same opens succeed once the service is released, which shows that the refusals above had
  // no other cause.
  service.reset();
  for (const std::wstring& path : {kImage, kFolder + L"\\broker", kFolder})
    EXPECT_EQ(deletable(path), 0u) << std::string(path.begin(), path.end());
  assumeIdentity("elevated-player");
}

TEST_F(BrokerProvisioning, RerunReusesTheCompleteEntryUnchanged) {
  // Releases the first service at once, so the second run finds an entry that no handle of the
  // first one holds.
  provisionNow().reset();
  const EntryState first = stateOf(open().get());
  auto again = provisionNow();
  EXPECT_EQ(stateOf(open().get()), first);
  // Reused with query and start rights only.
  EXPECT_FALSE(ChangeServiceConfig2W(again->service.get(), SERVICE_CONFIG_DESCRIPTION,
                                     std::array<LPWSTR, 1>{nullptr}.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// The tag in the display name matters only while an entry is incomplete, where it shows whose
// interrupted work it is. A complete entry is judged by its configuration, so one left by another
// installation is reused and keeps its own name.
TEST_F(BrokerProvisioning, CompleteEntryWithAnotherTagIsReusedWithoutChange) {
  provisionNow().reset();
  assumeIdentity("system");
  {
    ServiceHandle service = open(SERVICE_CHANGE_CONFIG);
    const std::wstring other = displayName(kOtherTag);
    ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, other.c_str()));
  }
  assumeIdentity("elevated-player");
  const EntryState before = stateOf(open().get());
  provisionNow();
  EXPECT_EQ(stateOf(open().get()), before);
  EXPECT_EQ(before.display, displayName(kOtherTag));
}

// Whatever step was reached last, the next run finishes the remaining ones and ends with the same
// definition as a first run. The inner blocks close each handle before the next step; one left
// open would keep the deleted entry in the database and the next stage could not create its own.
TEST_F(BrokerProvisioning, InterruptedConfigurationIsResumedFromEachStage) {
  for (int stage = 0; stage <= 4; ++stage) {
    SCOPED_TRACE(stage);
    {
      ServiceHandle left = entryAtStage(stage);
      // Confirms that the prepared entry is recognised as the intended stage before provisioning
      // relies on that.
      EXPECT_EQ(recoveryStage(snapshot(left.get()), kImage, tag_), stage);
    }
    {
      auto service = provisionNow();
      EXPECT_EQ(stateOf(open().get()), expectedComplete());
      // Completed with configuration access, which a reused entry never gets.
      EXPECT_TRUE(ChangeServiceConfig2W(service->service.get(), SERVICE_CONFIG_DESCRIPTION,
                                        std::array<LPWSTR, 1>{nullptr}.data()));
    }
    assumeIdentity("system");
    // Deletion needs LocalSystem, because the final profile gives Administrators no such right.
    // The handle is a temporary, so it closes with this statement and the entry goes.
    ASSERT_TRUE(DeleteService(open(DELETE).get()));
    assumeIdentity("elevated-player");
  }
}

// The account is compared without regard to case and is not rewritten, so the finished entry keeps
// the spelling it had.
TEST_F(BrokerProvisioning, LowerCaseAccountIsResumed) {
  {
    ServiceHandle left = entryAtStage(0);
    ASSERT_TRUE(ChangeServiceConfigW(left.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, L"localsystem", nullptr, nullptr));
  }
  provisionNow();
  auto expected = expectedComplete();
  expected.account = L"localsystem";
  EXPECT_EQ(stateOf(open().get()), expected);
}

// An incomplete entry is resumed only when it matches one of the known stages exactly. Each case
// puts a single deviation on such a stage, and the run must stop with the text of the check
// concerned without repairing anything. Several deviations are settings a later step would write
// anyway, but they appear out of turn.
TEST_F(BrokerProvisioning, UnrecognisedEntriesAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(SC_HANDLE)> prepare;  // on a stage-0 entry, before the run
    // The stage the entry is brought to before prepare runs on it.
    int stage;
    const char* message;
    int code;
  } cases[] = {
      {"stage 0 set to automatic start", [](SC_HANDLE s) { setStart(s, SERVICE_AUTO_START); }, 0,
       "Exact initial SCM creation prefix", 13},
      {"SID set without the creation profile", [](SC_HANDLE s) { setSidType(s, SERVICE_SID_TYPE_UNRESTRICTED); }, 0,
       "Exact initial SCM creation prefix", 13},
      {"another installation's tag",
       [](SC_HANDLE s) {
         const std::wstring other = displayName(kOtherTag);
         ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, other.c_str()));
       },
       2, "SCM recovery public correlation mismatch", 13},
      {"the tag in upper case",
       [this](SC_HANDLE s) {
         std::wstring upper = displayName(tag_);
         // Raises the whole name and then puts back the first 29 characters, the fixed text up to
         // the bracket. Only the tag differs in case, so the case shows that the tag is compared
         // exactly.
         for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
         upper.replace(0, 29, L"Quenfold Protection Service [");
         ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, upper.c_str()));
       },
       0, "SCM recovery public correlation mismatch", 13},
      {"one dependency",
       [](SC_HANDLE s) {
         // The explicit null together with the literal's own gives the two terminators that a
         // dependency list needs.
         ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                          nullptr, L"RpcSs\0", nullptr, nullptr, nullptr));
       },
       0, "Broker must not introduce service dependencies", 13},
      {"a load order group",
       [](SC_HANDLE s) {
         ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, L"Base",
                                          nullptr, nullptr, nullptr, nullptr, nullptr));
       },
       1, "Exact fixed broker SCM configuration", 13},
      {"another image",
       [](SC_HANDLE s) {
         // The command keeps its quotes and form, so the refusal is due to the path alone.
         ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                          L"\"C:\\Program Files\\Other\\broker.exe\"", nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr));
       },
       3, "Exact fixed broker SCM configuration", 13},
      {"demand start", [](SC_HANDLE s) { setStart(s, SERVICE_DEMAND_START); }, 1, "SCM recovery start prefix", 13},
      {"four privileges", [](SC_HANDLE s) { setPrivileges(s, {kRequiredPrivileges.begin(), kRequiredPrivileges.end() - 1}); },
       2, "Exact recovery required privileges", 13},
      {"a sixth privilege",
       [](SC_HANDLE s) {
         std::vector<std::wstring> names(kRequiredPrivileges.begin(), kRequiredPrivileges.end());
         names.push_back(L"SeDebugPrivilege");
         setPrivileges(s, names);
       },
       2, "Exact recovery required privileges", 13},
      {"privileges without the SID", [](SC_HANDLE s) { setPrivileges(s, {kRequiredPrivileges.begin(), kRequiredPrivileges.end()}); },
       1, "Exact recovery service SID", 13},
      {"restricted SID", [](SC_HANDLE s) { setSidType(s, SERVICE_SID_TYPE_RESTRICTED); }, 1, "Exact recovery service SID",
       13},
      {"automatic start before the privileges", [](SC_HANDLE s) { setStart(s, SERVICE_AUTO_START); }, 2,
       "Exact recovery required privileges", 13},
      {"failure actions",
       [](SC_HANDLE s) {
         // A single action that does nothing still counts as configured failure handling and is
         // refused.
         SC_ACTION action{SC_ACTION_NONE, 0};
         SERVICE_FAILURE_ACTIONSW info{86400, nullptr, nullptr, 1, &action};
         ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &info)) << GetLastError();
       },
       1, "Broker auxiliary configuration must retain creation defaults", 13},
      {"delayed start",
       [](SC_HANDLE s) {
         SERVICE_DELAYED_AUTO_START_INFO info{TRUE};
         ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info));
       },
       3, "Broker auxiliary configuration must retain creation defaults", 13},
      {"preshutdown timeout",
       [](SC_HANDLE s) {
         SERVICE_PRESHUTDOWN_INFO info{180000};
         ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
       },
       0, "Broker auxiliary configuration must retain creation defaults", 13},
      {"a foreign descriptor",
       [](SC_HANDLE s) {
         // Neither the default the service manager assigns nor the creation profile, so the entry
         // cannot be placed at any stage.
         const QuenfoldSetupStorage::Descriptor foreign(L"O:BAD:(A;;GA;;;BA)(A;;GA;;;SY)(A;;0x2009D;;;BU)");
         ASSERT_TRUE(SetServiceObjectSecurity(s, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, foreign.get()));
       },
       0, "Exact initial SCM creation prefix", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The handle closes with this block, so the run below meets the entry as a later process
      // would.
      ServiceHandle left = entryAtStage(c.stage);
      c.prepare(left.get());
    }
    const EntryState before = stateOf(open().get());
    const Failure failure = failureOf([&] { provisionNow(); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, c.code);
    // The state covers descriptor, type, start, command, account, name, SID and privileges, so a
    // repair attempted before the refusal would show here.
    EXPECT_EQ(stateOf(open().get()), before);
    assumeIdentity("system");
    ASSERT_TRUE(DeleteService(open(DELETE).get()));
    assumeIdentity("elevated-player");
  }
}

// An interrupted provisioning is resumed only from an entry whose service is stopped.
TEST_F(BrokerProvisioning, OnlyAStoppedIncompleteBrokerIsResumed) {
  ServiceHandle left = entryAtStage(4);
  // The unaltered entry is resumable, so each refusal below is due to the altered status alone.
  ASSERT_EQ(recoveryStage(snapshot(left.get()), kImage, tag_), 4);
  struct Case {
    const char* name;
    DWORD state, processId, type;
  } cases[] = {
      {"running", SERVICE_RUNNING, 4242, SERVICE_WIN32_OWN_PROCESS},
      {"start pending", SERVICE_START_PENDING, 4242, SERVICE_WIN32_OWN_PROCESS},
      {"start pending without a process yet", SERVICE_START_PENDING, 0, SERVICE_WIN32_OWN_PROCESS},
      {"stop pending", SERVICE_STOP_PENDING, 4242, SERVICE_WIN32_OWN_PROCESS},
      {"stopped with a process", SERVICE_STOPPED, 4242, SERVICE_WIN32_OWN_PROCESS},
      {"stopped in a shared process", SERVICE_STOPPED, 0, SERVICE_WIN32_SHARE_PROCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh snapshot for each case. Only its status is altered, so no service has to be brought
    // into these states, some of which are hard to hold on a live one.
    Snapshot changed = snapshot(left.get());  // its configuration points into its own buffer
    changed.status.dwCurrentState = c.state;
    changed.status.dwProcessId = c.processId;
    changed.status.dwServiceType = c.type;
    // Stopped alone is not enough: the process id must be 0 and the service must have a process of
    // its own.
    const Failure failure = failureOf([&] { recoveryStage(changed, kImage, tag_); });
    EXPECT_EQ(failure.message, "Only stopped incomplete broker can be resumed");
    EXPECT_EQ(failure.code, 13);
  }
}

// Once the final profile is in place, the entry is either reused as it is or refused. The
// interrupted-stage recovery does not apply to it, so a disabled service stays disabled and the
// installer reports the difference.
TEST_F(BrokerProvisioning, CompleteEntryThatDiffersIsRefusedNotRepaired) {
  struct Case {
    const char* name;
    std::function<void(SC_HANDLE)> change;  // as LocalSystem, on the complete entry
    const char* message;
    int code;
  } cases[] = {
      {"disabled", [](SC_HANDLE s) { setStart(s, SERVICE_DISABLED); }, "Exact fixed broker SCM configuration", 13},
      {"a dependency",
       [](SC_HANDLE s) {
         ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                          nullptr, L"RpcSs\0", nullptr, nullptr, nullptr));
       },
       "Broker must not introduce service dependencies", 13},
      {"four privileges", [](SC_HANDLE s) { setPrivileges(s, {kRequiredPrivileges.begin() + 1, kRequiredPrivileges.end()}); },
       "Fixed broker SID and privileges", 13},
      {"no service SID", [](SC_HANDLE s) { setSidType(s, SERVICE_SID_TYPE_NONE); }, "Fixed broker SID and privileges", 13},
      {"Administrators denied", [](SC_HANDLE s) {
         // Leaves rights to LocalSystem only. The elevated installer cannot open the entry for
         // query and start, which is reported as access denied (5) and not as invalid data (13).
         const QuenfoldSetupStorage::Descriptor closed(L"O:SYD:P(A;;GA;;;SY)");
         ASSERT_TRUE(SetServiceObjectSecurity(s, DACL_SECURITY_INFORMATION, closed.get()));
       },
       "Existing broker does not grant the approved installer start access", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new complete entry for each case, released at once so that the deletion at the end takes
    // effect.
    provisionNow().reset();
    assumeIdentity("system");
    {
      ServiceHandle service = open(SERVICE_ALL_ACCESS);
      c.change(service.get());
    }
    const EntryState before = stateOf(open().get());
    assumeIdentity("elevated-player");
    const Failure failure = failureOf([&] { provisionNow(); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, c.code);
    // Read back as LocalSystem, because in the last case the descriptor no longer lets the
    // installer read the entry.
    assumeIdentity("system");
    EXPECT_EQ(stateOf(open().get()), before);
    ASSERT_TRUE(DeleteService(open(DELETE).get()));
    assumeIdentity("elevated-player");
  }
}

// Until configureNew returns, a newly created entry belongs to the run that made it, so any
// failure removes it again. Otherwise a half-configured service would be left over from a run that
// reported an error.
TEST_F(BrokerProvisioning, FailedConfigurationDeletesTheNewEntry) {
  ServiceHandle created = create(manager_.get(), kImage, SERVICE_DISABLED, tag_);
  ASSERT_TRUE(created.valid());
  // A changed auxiliary default makes the read-back of the new entry fail.
  SERVICE_PRESHUTDOWN_INFO info{5000};
  ASSERT_TRUE(ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  QuenfoldSetupStorage::RestorePrivilege privilege;
  const Failure failure = failureOf([&] { configureNew(created.get(), kImage, privilege); });
  EXPECT_EQ(failure.message, "Broker auxiliary configuration must retain creation defaults");
  EXPECT_EQ(failure.code, 13);
  // The handle is still open, so the entry exists but is marked for deletion, and the same change
  // that worked above now fails with that code. Closing the last handle removes it.
  EXPECT_FALSE(ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  created.reset();
  EXPECT_EQ(openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// When the cleanup fails as well, neither error may be lost. The thrown failure carries the code
// of the failed deletion and names the first failure in its text, and the first one travels along
// as the nested exception.
TEST_F(BrokerProvisioning, FailedDeletionNestsTheFirstFailure) {
  ServiceHandle created = create(manager_.get(), kImage, SERVICE_DISABLED, tag_);
  ASSERT_TRUE(created.valid());
  // Someone else deleted it already: configuring fails, and so does the deletion.
  ASSERT_TRUE(DeleteService(open(DELETE).get()));
  QuenfoldSetupStorage::RestorePrivilege privilege;
  try {
    configureNew(created.get(), kImage, privilege);
    FAIL() << "configured a deleted entry";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code().value(), ERROR_SERVICE_MARKED_FOR_DELETE);
    const std::string prefix = "Cannot remove newly created broker after: ";
    const std::string what = failure.what();
    ASSERT_EQ(what.rfind(prefix, 0), 0u) << what;
    try {
      std::rethrow_if_nested(failure);
      ADD_FAILURE() << "no nested failure";
    } catch (const std::system_error& first) {
      EXPECT_EQ(first.code().value(), ERROR_SERVICE_MARKED_FOR_DELETE);
      // Compares only as many characters as the first failure's text has, since the system's own
      // message for the deletion follows it.
      EXPECT_EQ(what.substr(prefix.size(), std::strlen(first.what())), first.what());
    }
  }
}

// The checks on the root, the tag and the caller come before the service database is touched, so
// after each refusal the entry still does not exist. The caller must be elevated, in an
// interactive session rather than session 0, and must not be impersonating, or the work would run
// with another token than the one that was checked.
TEST_F(BrokerProvisioning, InstallationAndCallerAreCheckedBeforeAnythingIsOpened) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* message;
    int code;
  } cases[] = {
      {"another root", [this] { installation_->root = L"C:\\Program Files\\Other"; },
       "Fixed authenticated installation root", 13},
      {"upper-case tag",
       [this] {
         for (auto& c : installation_->correlationTag) c = static_cast<wchar_t>(std::towupper(c));
       },
       "Verified installation SCM correlation tag", 13},
      {"short tag", [this] { installation_->correlationTag.pop_back(); }, "Verified installation SCM correlation tag", 13},
      {"limited player", [] { assumeIdentity("player"); }, "Elevated interactive installer required", 5},
      {"session 0", [] { assumeIdentity("elevated-player", 0); }, "Elevated interactive installer required", 5},
      {"impersonating thread",
       [] {
         HANDLE token = nullptr;
         ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
         HANDLE duplicate = nullptr;
         // SetThreadToken accepts only an impersonation token, so the process's primary token is
         // duplicated as one. The thread keeps its own reference, and both local handles can be
         // closed.
         ASSERT_TRUE(DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                      &duplicate));
         ASSERT_TRUE(SetThreadToken(nullptr, duplicate));
         CloseHandle(duplicate);
         CloseHandle(token);
       },
       "Installer impersonation refused", 5},
  };
  const std::wstring root = installation_->root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    SetLastError(ERROR_FILE_NOT_FOUND);  // a stale error must not travel
    const Failure failure = failureOf([&] { provisionNow(); });
    // The case may have left the thread impersonating. The token is dropped first, then the
    // identity, root and tag are restored, so each case starts from the same valid input.
    RevertToSelf();
    assumeIdentity("elevated-player");
    installation_->root = root;
    installation_->correlationTag = tag_;
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  // A root that differs only in letter case is the same folder.
  installation_->root = L"c:\\PROGRAM FILES\\quenfold";
  provisionNow();
  EXPECT_EQ(stateOf(open().get()), expectedComplete());
}

// ---- Start ----

// The behaviour of the broker image's next run (see tests/helpers/broker_service.cpp).
class BrokerStart : public BrokerProvisioning {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the mode is on disk
  // before the service can start and read it.
  void brokerMode(const std::string& mode) { std::ofstream(machine() / "broker-service-mode") << mode; }

  // A process of the machine that ends after `ms` milliseconds, standing for the original Setup.
  QuenfoldLauncher::Handle original(int ms) { return quenfold::testing::sleepingProcess(ms); }
};

TEST_F(BrokerStart, ReachesRunningWithAProcessId) {
  auto service = provisionNow();
  // Long enough to outlive the whole test, so the cancellation handle stays unsignalled during the
  // wait.
  auto setup = original(60000);
  start(*service, setup.get());
  const auto running = current(service->service.get());
  EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(running.dwProcessId, 0u);
  // Already running: accepted at once, the same process.
  start(*service, nullptr);
  EXPECT_EQ(current(service->service.get()).dwProcessId, running.dwProcessId);
}

// The code with which the broker ended becomes the code of the failure. An end with 0 is still a
// failed startup, and since 0 would read as success it is reported as 13. Each run ends stopped,
// so one provisioned service serves all three cases.
TEST_F(BrokerStart, ABrokerThatStopsDuringStartupReportsItsCode) {
  struct Case {
    std::string mode;
    int code;
  } cases[] = {{"stop 5", 5}, {"stop 1460", 1460}, {"stop 0", 13}};
  auto service = provisionNow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    brokerMode(c.mode);
    const Failure failure = failureOf([&] { start(*service, nullptr); });
    EXPECT_EQ(failure.message, "Broker failed its authenticated startup");
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(current(service->service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  }
}

TEST_F(BrokerStart, GivesUpWhenTheOriginalSetupEnds) {
  brokerMode("pending");
  auto service = provisionNow();
  // A process handle becomes signalled when the process ends, so this one acts as the cancel
  // signal after about 300 ms.
  auto setup = original(300);
  const auto begun = std::chrono::steady_clock::now();
  const Failure failure = failureOf([&] { start(*service, setup.get()); });
  EXPECT_EQ(failure.message, "Broker provisioning cancelled");
  EXPECT_EQ(failure.code, ERROR_CANCELLED);
  // Far below the startup deadline, so the wait must have reacted to the ended process and not run
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // Giving up ends only the wait. The broker is neither stopped nor deleted and goes on starting.
  EXPECT_EQ(current(service->service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
}

TEST_F(BrokerStart, AnEndedOriginalOrAnUnusableHandleStopsBeforeAnyStart) {
  auto service = provisionNow();
  auto ended = original(0);
  // Makes sure that the process has really ended, otherwise the first case could start the broker
  // before the signal arrives.
  ASSERT_EQ(WaitForSingleObject(ended.get(), 10000), WAIT_OBJECT_0);
  struct Case {
    const char* name;
    HANDLE cancellation;
    const char* message;
    int code;
  } cases[] = {
      {"the original has ended", ended.get(), "Broker provisioning cancelled", ERROR_CANCELLED},
      {"no such handle", reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FF0)),
       "Read broker provisioning cancellation", ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure failure = failureOf([&] { start(*service, c.cancellation); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, c.code);
    // Still stopped: the handle is tested before the service is asked to start.
    EXPECT_EQ(current(service->service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  }
}

TEST_F(BrokerStart, ABrokerThatStaysStartPendingMeetsTheDeadline) {
  brokerMode("pending");
  auto service = provisionNow();
  // Started here while the clock still runs at its normal rate, so start() meets a broker that is
  // already pending and only has to wait.
  ASSERT_TRUE(StartServiceW(service->service.get(), 0, nullptr)) << GetLastError();
  // 35 minutes of machine time pass in well under a second from here on.
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "10000");
  const Failure failure = failureOf([&] { start(*service, nullptr); });
  // Put back before the checks, so that the rest of the test and the teardown run at normal speed.
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "1");
  EXPECT_EQ(failure.message, "Broker provisioning deadline");
  EXPECT_EQ(failure.code, ERROR_TIMEOUT);
}

TEST_F(BrokerStart, ABrokerLeavingItsStartupOrStoppingIsRefused) {
  brokerMode("stop-pending");
  auto service = provisionNow();
  // One broker state gives two refusals. The first call starts the broker and sees it turn to
  // stopping, which is not a step towards running. The second finds it already stopping and
  // refuses before any start.
  Failure failure = failureOf([&] { start(*service, nullptr); });
  EXPECT_EQ(failure.message, "Unexpected broker startup transition");
  EXPECT_EQ(failure.code, 13);
  ASSERT_EQ(current(service->service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  failure = failureOf([&] { start(*service, nullptr); });
  EXPECT_EQ(failure.message, "Broker must finish its previous lifecycle operation");
  EXPECT_EQ(failure.code, 13);
}

// Someone started the entry an interrupted provisioning left: it is refused as it is.
TEST_F(BrokerStart, AnIncompleteBrokerThatIsStartingIsRefusedAndLeftAlone) {
  brokerMode("pending");
  {
    // Stage 4 is the first one with automatic start. The earlier stages are disabled, and Windows
    // does not start a disabled service.
    ServiceHandle left = entryAtStage(4);
    assumeIdentity("system");
    ASSERT_TRUE(StartServiceW(open(SERVICE_START).get(), 0, nullptr)) << GetLastError();
    assumeIdentity("elevated-player");
  }
  const EntryState before = stateOf(open().get());
  const Failure failure = failureOf([&] { provisionNow(); });
  EXPECT_EQ(failure.message, "Only stopped incomplete broker can be resumed");
  EXPECT_EQ(failure.code, 13);
  EXPECT_EQ(stateOf(open().get()), before);
  // The refused run leaves the process alone as well as the definition: the broker is still
  // starting.
  EXPECT_EQ(current(open().get()).dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
}

// The entry may change between provisioning and start, so start() checks the definition again even
// on a service object that passed before. The changed entry is refused and the broker never runs.
TEST_F(BrokerStart, StartReadsTheEntryBackFirst) {
  auto service = provisionNow();
  assumeIdentity("system");
  setStart(open(SERVICE_CHANGE_CONFIG).get(), SERVICE_DEMAND_START);
  assumeIdentity("elevated-player");
  const Failure failure = failureOf([&] { start(*service, nullptr); });
  EXPECT_EQ(failure.message, "Exact fixed broker SCM configuration");
  EXPECT_EQ(current(service->service.get()).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

// ---- Maintenance checks ----

constexpr DWORD kMaintenanceAccess =
    READ_CONTROL | WRITE_DAC | WRITE_OWNER | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG;

// The maintenance check reads and judges, and both accepted and refused entries stay as they were.
// The disabled flag widens only the start type: disabled is then accepted beside automatic, while
// demand start is refused even so. Every other part must match what provisioning leaves, with the
// privileges free in order and case.
TEST_F(BrokerProvisioning, RequireMaintainedAcceptsOnlyTheExactDefinitionAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(SC_HANDLE)> change;
    bool allowDisabled;
    const char* message;  // null: accepted
  } cases[] = {
      {"as provisioned", [](SC_HANDLE) {}, false, nullptr},
      {"as provisioned, disabled allowed", [](SC_HANDLE) {}, true, nullptr},
      {"disabled", [](SC_HANDLE s) { setStart(s, SERVICE_DISABLED); }, false, "Maintenance SCM startup profile"},
      {"disabled, allowed", [](SC_HANDLE s) { setStart(s, SERVICE_DISABLED); }, true, nullptr},
      {"demand start", [](SC_HANDLE s) { setStart(s, SERVICE_DEMAND_START); }, true, "Maintenance SCM startup profile"},
      {"a load order group",
       [](SC_HANDLE s) {
         ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, L"Base",
                                          nullptr, nullptr, nullptr, nullptr, nullptr));
       },
       true, "Exact fixed broker SCM configuration"},
      {"a sixth privilege",
       [](SC_HANDLE s) {
         std::vector<std::wstring> names(kRequiredPrivileges.begin(), kRequiredPrivileges.end());
         names.push_back(L"SeDebugPrivilege");
         setPrivileges(s, names);
       },
       true, "Fixed broker SID and privileges"},
      {"the privileges in another order and case",
       [](SC_HANDLE s) {
         // The upper-case name replaces the element at index 2, so all five are present, in
         // another order and spelling.
         setPrivileges(s, {L"SETCBPRIVILEGE", kRequiredPrivileges[4], kRequiredPrivileges[3], kRequiredPrivileges[1],
                           kRequiredPrivileges[0]});
       },
       false, nullptr},
      {"Users may stop it",
       [](SC_HANDLE s) {
         // 0x2003D contains the stop right 0x20, which the final profile withholds from Users.
         // Only the DACL is replaced, so the owner stays valid and the refusal is due to that
         // right.
         const QuenfoldSetupStorage::Descriptor open(L"D:P(A;;GA;;;SY)(A;;0x2003D;;;BU)");
         ASSERT_TRUE(SetServiceObjectSecurity(s, DACL_SECURITY_INFORMATION, open.get()));
       },
       true, "Broker service configuration authority"},
      {"a failure command",
       [](SC_HANDLE s) {
         // A command without any action is still a change from the creation defaults. The cast is
         // needed because the structure takes a non-const string.
         SERVICE_FAILURE_ACTIONSW info{0, nullptr, const_cast<LPWSTR>(L"C:\\x.exe"), 0, nullptr};
         ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &info));
       },
       true, "Broker auxiliary configuration must retain creation defaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provisionNow().reset();
    assumeIdentity("system");
    {
      ServiceHandle service = open(SERVICE_ALL_ACCESS);
      c.change(service.get());
    }
    const EntryState before = stateOf(open().get());
    // The handle has only the rights to read the configuration and the descriptor. The check needs
    // no more, and through this handle it could not change the entry.
    const Failure failure = failureOf([&] { requireMaintained(open(READ_CONTROL | SERVICE_QUERY_CONFIG).get(), c.allowDisabled); });
    if (c.message == nullptr) {
      EXPECT_EQ(failure.message, "no failure");
    } else {
      EXPECT_EQ(failure.message, c.message);
      EXPECT_EQ(failure.code, 13);
    }
    EXPECT_EQ(stateOf(open().get()), before);
    ASSERT_TRUE(DeleteService(open(DELETE).get()));
    assumeIdentity("elevated-player");
  }
}

// Runs as the elevated installer. The entry is valid and the handle can read it, so
// requireMaintained refuses because of who is calling.
TEST_F(BrokerProvisioning, MaintenanceChecksRefuseAnyoneButTheMachineWriter) {
  provisionNow().reset();
  ServiceHandle service = open(READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  EXPECT_ANY_THROW(requireMaintained(service.get(), true));
  EXPECT_ANY_THROW(migrate(service.get()));
}

// Earlier definitions may carry a narrower DACL. Migration replaces it with the final profile, and
// an entry that already has it comes out the same. The start type is kept, because a disabled
// service may have been switched off for the maintenance and must not be enabled as a side effect.
TEST_F(BrokerProvisioning, MigrateSealsTheFinalProfileAndKeepsTheStartType) {
  struct Case {
    const char* name;
    const wchar_t* dacl;  // null: as provisioned
    DWORD start;
  } cases[] = {
      {"Users may not start", L"D:P(A;;GA;;;SY)(A;;0x2009D;;;BA)(A;;0x2008D;;;BU)", SERVICE_AUTO_START},
      {"only LocalSystem, disabled", L"D:P(A;;GA;;;SY)", SERVICE_DISABLED},
      {"as provisioned, disabled", nullptr, SERVICE_DISABLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provisionNow().reset();
    assumeIdentity("system");
    {
      ServiceHandle service = open(SERVICE_ALL_ACCESS);
      // Done before the DACL is narrowed, though the open handle keeps the rights it was granted
      // in either case.
      setStart(service.get(), c.start);
      if (c.dacl != nullptr) {
        const QuenfoldSetupStorage::Descriptor narrower(c.dacl);
        ASSERT_TRUE(SetServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, narrower.get()));
      }
    }
    migrate(open(kMaintenanceAccess).get());
    auto expected = expectedComplete();
    // The only field that may differ from a fresh provisioning.
    expected.start = c.start;
    EXPECT_EQ(stateOf(open().get()), expected);
    ASSERT_TRUE(DeleteService(open(DELETE).get()));
    assumeIdentity("elevated-player");
  }
}

// The entry has a descriptor migration would replace and also a dependency it must refuse. The
// unchanged state afterwards, with the narrow DACL still in place, shows that everything is
// checked before the new profile is written.
TEST_F(BrokerProvisioning, MigrateRefusesAnEntryThatIsNotMaintained) {
  provisionNow().reset();
  assumeIdentity("system");
  const QuenfoldSetupStorage::Descriptor narrower(L"D:P(A;;GA;;;SY)(A;;0x2008D;;;BU)");
  {
    ServiceHandle service = open(SERVICE_ALL_ACCESS);
    ASSERT_TRUE(SetServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, narrower.get()));
    ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, L"RpcSs\0", nullptr, nullptr, nullptr));
  }
  const EntryState before = stateOf(open().get());
  const Failure failure = failureOf([&] { migrate(open(kMaintenanceAccess).get()); });
  EXPECT_EQ(failure.message, "Broker must not introduce service dependencies");
  EXPECT_EQ(failure.code, 13);
  EXPECT_EQ(stateOf(open().get()), before);
  assumeIdentity("elevated-player");
}

}  // namespace
