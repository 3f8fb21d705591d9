// The broker's service entry: the predicates its read-back shares with the resolution
// client and maintenance, provisioning on a fresh machine (create, resume, reuse, refuse,
// delete on failure), the start wait and the maintenance checks.
#include "launcher/NativeHost/setupbroker.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>
#include <winsvc.h>

#include <string>
#include <system_error>
#include <vector>

#include "launcher/NativeHost/setupstorage.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using namespace QuenfoldSetupBroker;
using quenfold::testing::assumeIdentity;

// The descriptor the service control manager gives every new service.
const wchar_t* const kScmDefaultSddl = L"O:SYG:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;SU)";
const std::wstring kBroker = L"S-1-5-80-988563179-29107114-3867687446-968027073-942504502";

std::vector<wchar_t> multiString(const std::vector<std::wstring>& names, bool closing = true) {
  std::vector<wchar_t> out;
  for (const auto& name : names) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(L'\0');
  }
  if (closing) out.push_back(L'\0');
  return out;
}

// The message part of a system error's what() (the system's text follows it).
std::string messageOf(const std::system_error& failure) {
  const std::string what = failure.what();
  const auto colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(0, colon);
}

// ---- Fixed values ----

using FixedValues = quenfold::testing::MachineTest;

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
  EXPECT_EQ(name.size(), 94u);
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
  for (const auto& c : cases) EXPECT_EQ(equalIgnoringCase(c.a, c.b), c.equal) << c.a.size();
}

// ---- exactPrivileges ----

TEST(ExactPrivileges, AcceptsExactlyTheFiveInAnyOrderAndCase) {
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
         auto list = multiString({a, b, c, d, e}, false);
         list.pop_back();
         return list;
       }(),
       false},
      {"over-long name", multiString({a, b, c, d, e, std::wstring(128, L'x')}), false},
      {"prefix of a name", multiString({a, b, c, d, L"SeAssignPrimaryToken"}), false},
      {"bytes after the closing string", [&] {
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

TEST_F(DescriptorPredicates, ProtectedDescriptor) {
  struct Case {
    std::wstring sddl;
    bool accepted;
  } cases[] = {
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
  };
  for (const auto& c : cases) {
    const QuenfoldSetupStorage::Descriptor descriptor(c.sddl.c_str());
    EXPECT_EQ(protectedDescriptor(descriptor.get()), c.accepted) << std::string(c.sddl.begin(), c.sddl.end());
  }
  EXPECT_FALSE(protectedDescriptor(nullptr));
}

TEST_F(DescriptorPredicates, ScmDefault) {
  struct Case {
    std::wstring sddl;
    bool accepted;
  } cases[] = {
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
  };
  for (const auto& c : cases) {
    const QuenfoldSetupStorage::Descriptor descriptor(c.sddl.c_str());
    EXPECT_EQ(isScmDefault(descriptor.get()), c.accepted) << std::string(c.sddl.begin(), c.sddl.end());
  }
  EXPECT_FALSE(isScmDefault(nullptr));
}

TEST_F(DescriptorPredicates, CreationProfile) {
  struct Case {
    std::wstring sddl;
    bool accepted;
  } cases[] = {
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
  };
  for (const auto& c : cases) {
    const QuenfoldSetupStorage::Descriptor descriptor(c.sddl.c_str());
    EXPECT_EQ(isCreationProfile(descriptor.get()), c.accepted) << std::string(c.sddl.begin(), c.sddl.end());
  }
  EXPECT_FALSE(isCreationProfile(nullptr));
}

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
      ASSERT_NE(c.message, nullptr) << failure.what();
      EXPECT_EQ(messageOf(failure), c.message);
      EXPECT_EQ(failure.code().value(), 13);
      EXPECT_EQ(failure.code().category(), std::system_category());
    }
  }
}

}  // namespace
