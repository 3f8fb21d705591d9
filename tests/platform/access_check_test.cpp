// The access check and descriptor inheritance, against the machine's identities.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "internal/access_check.h"
#include "internal/accounts.h"
#include "internal/unicode.h"
#include "support/machine_fixture.h"

namespace {
using standin::sec::Descriptor;
using AccessCheck = quenfold::testing::MachineTest;

constexpr GENERIC_MAPPING kFiles = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};
constexpr ACCESS_MASK kReadData = 0x1, kWriteData = 0x2;

std::wstring playerSid() { return standin::sec::sidText(*standin::accountSid("player")); }

// SDDL with "PLAYER" standing for the player's SID.
Descriptor descriptor(std::wstring sddl) {
  for (auto at = sddl.find(L"PLAYER"); at != std::wstring::npos; at = sddl.find(L"PLAYER"))
    sddl.replace(at, 6, playerSid());
  Descriptor d;
  EXPECT_EQ(standin::sec::parseSddl(sddl, d), static_cast<DWORD>(ERROR_SUCCESS)) << standin::toUtf8(sddl);
  return d;
}

std::wstring text(const Descriptor& d) {
  auto formatted = standin::sec::formatSddl(d, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
  std::wstring out = formatted.value_or(L"?");
  for (auto at = out.find(playerSid()); at != std::wstring::npos; at = out.find(playerSid()))
    out.replace(at, playerSid().size(), L"PLAYER");
  return out;
}

standin::Token token(const char* identity, std::initializer_list<DWORD> enabled = {}) {
  auto t = standin::identityToken(identity);
  EXPECT_TRUE(t) << identity;
  for (DWORD luid : enabled) {
    bool held = false;
    for (auto& p : t->privileges)
      if (p.luid == luid) p.attributes |= SE_PRIVILEGE_ENABLED, held = true;
    if (!held) t->privileges.push_back({luid, SE_PRIVILEGE_ENABLED});
  }
  return *t;
}

TEST_F(AccessCheck, Matrix) {
  struct Case {
    const wchar_t* sddl;
    const char* identity;
    std::initializer_list<DWORD> privileges;
    ACCESS_MASK desired;
    bool backup;
    bool allowed;
  };
  using standin::kSeBackup;
  using standin::kSeRestore;
  using standin::kSeTakeOwnership;
  const Case cases[] = {
      // Only SYSTEM granted: neither half of the player gets in.
      {L"O:SYD:P(A;;FA;;;SY)", "player", {}, GENERIC_READ, false, false},
      {L"O:SYD:P(A;;FA;;;SY)", "elevated-player", {}, GENERIC_READ, false, false},
      {L"O:SYD:P(A;;FA;;;SY)", "system", {}, GENERIC_ALL, false, true},
      // Administrators granted: the elevated half only (the limited half holds it deny-only).
      {L"O:SYD:P(A;;FA;;;SY)(A;;FR;;;BA)", "elevated-player", {}, GENERIC_READ, false, true},
      {L"O:SYD:P(A;;FA;;;SY)(A;;FR;;;BA)", "elevated-player", {}, GENERIC_WRITE, false, false},
      {L"O:SYD:P(A;;FA;;;SY)(A;;FR;;;BA)", "player", {}, GENERIC_READ, false, false},
      {L"D:(D;;FA;;;BA)(A;;FA;;;WD)", "player", {}, kReadData, false, false},
      // Order decides: a deny before an allow wins, after it comes too late.
      {L"D:(D;;FW;;;BU)(A;;FA;;;BU)", "player", {}, kWriteData, false, false},
      {L"D:(D;;FW;;;BU)(A;;FA;;;BU)", "player", {}, kReadData, false, true},
      {L"D:(A;;FA;;;BU)(D;;FW;;;BU)", "player", {}, kWriteData, false, true},
      // Generic rights in ACEs are mapped; inherit-only ACEs do not apply.
      {L"D:(A;;GR;;;WD)", "player", {}, kReadData, false, true},
      {L"D:(A;;GR;;;WD)", "player", {}, kWriteData, false, false},
      {L"D:(A;OICIIO;FA;;;WD)", "player", {}, kReadData, false, false},
      // NULL DACL grants everything, an empty one nothing.
      {L"D:NO_ACCESS_CONTROL", "standard-user", {}, GENERIC_ALL, false, true},
      {L"D:", "system", {}, kReadData, false, false},
      // The owner may always read and change the DACL, unless OWNER RIGHTS ACEs say otherwise.
      {L"O:PLAYERD:", "player", {}, READ_CONTROL | WRITE_DAC, false, true},
      {L"O:PLAYERD:", "player", {}, kReadData, false, false},
      {L"O:PLAYERD:(A;;FR;;;OW)", "player", {}, WRITE_DAC, false, false},
      {L"O:PLAYERD:(A;;FR;;;OW)", "player", {}, READ_CONTROL, false, true},
      {L"O:BAD:", "player", {}, READ_CONTROL, false, false},
      // Privileges: backup and restore with backup semantics only, take ownership always.
      {L"O:SYD:P(A;;FA;;;SY)", "elevated-player", {kSeBackup}, GENERIC_READ, true, true},
      {L"O:SYD:P(A;;FA;;;SY)", "elevated-player", {kSeBackup}, GENERIC_READ, false, false},
      {L"O:SYD:P(A;;FA;;;SY)", "elevated-player", {kSeBackup}, GENERIC_WRITE, true, false},
      {L"O:SYD:P(A;;FA;;;SY)", "elevated-player", {kSeRestore}, GENERIC_WRITE | WRITE_OWNER | WRITE_DAC, true, true},
      {L"O:SYD:P(A;;FA;;;SY)", "elevated-player", {}, GENERIC_READ, true, false},
      {L"O:SYD:P(A;;FA;;;SY)", "elevated-player", {kSeTakeOwnership}, WRITE_OWNER, false, true},
      // An app container needs a grant to packages as well.
      {L"D:(A;;FA;;;WD)", "appcontainer", {}, kReadData, false, false},
      {L"D:(A;;FA;;;WD)(A;;FR;;;AC)", "appcontainer", {}, kReadData, false, true},
      {L"D:(A;;FA;;;WD)(A;;FR;;;AC)", "appcontainer", {}, kWriteData, false, false},
      // Rights beyond the file rights are never granted by an ACE.
      {L"D:(A;;0x1F01FF;;;WD)", "player", {}, ACCESS_SYSTEM_SECURITY, false, false},
  };
  for (const auto& c : cases) {
    ACCESS_MASK granted = 0;
    DWORD result = standin::accessCheck(descriptor(c.sddl), token(c.identity, c.privileges), c.desired, kFiles,
                                        standin::filePrivilegeRights(c.backup), granted);
    EXPECT_EQ(result == ERROR_SUCCESS, c.allowed)
        << standin::toUtf8(c.sddl) << " as " << c.identity << " asking 0x" << std::hex << c.desired;
    if (c.allowed) EXPECT_EQ(granted, standin::sec::mapGeneric(c.desired, kFiles));
    else EXPECT_EQ(result, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST_F(AccessCheck, MaximumAllowedGrantsWhatTheDaclAllows) {
  struct Case {
    const wchar_t* sddl;
    const char* identity;
    ACCESS_MASK granted;
  };
  const Case cases[] = {
      {L"D:(A;;FR;;;WD)", "player", 0x120089},
      {L"D:(D;;RC;;;WD)(A;;FR;;;WD)", "player", 0x100089},
      {L"D:(A;;FR;;;WD)(D;;RC;;;WD)", "player", 0x120089},
      {L"O:PLAYERD:(A;;FX;;;WD)", "player", 0x1200A0 | WRITE_DAC},
  };
  for (const auto& c : cases) {
    ACCESS_MASK granted = 0;
    ASSERT_EQ(standin::accessCheck(descriptor(c.sddl), token(c.identity), MAXIMUM_ALLOWED, kFiles,
                                   standin::filePrivilegeRights(false), granted),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(granted, c.granted) << standin::toUtf8(c.sddl);
  }
  ACCESS_MASK granted = 0;
  EXPECT_EQ(standin::accessCheck(descriptor(L"D:"), token("player"), MAXIMUM_ALLOWED, kFiles,
                                 standin::filePrivilegeRights(false), granted),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(AccessCheck, ChildrenInheritAsWindowsPassesAcesOn) {
  struct Case {
    const wchar_t* parent;
    const wchar_t* file;
    const wchar_t* directory;
  };
  const Case cases[] = {
      {L"D:(A;OICI;FA;;;SY)", L"D:AI(A;ID;FA;;;SY)", L"D:AI(A;OICIID;FA;;;SY)"},
      {L"D:(A;OICIIO;GA;;;CO)", L"D:AI(A;ID;FA;;;PLAYER)", L"D:AI(A;ID;FA;;;PLAYER)(A;OICIIOID;GA;;;CO)"},
      {L"D:(A;OICI;GR;;;BU)", L"D:AI(A;ID;FR;;;BU)", L"D:AI(A;ID;FR;;;BU)(A;OICIIOID;GR;;;BU)"},
      {L"D:(A;CI;FR;;;BU)", L"D:(A;;GA;;;PLAYER)(A;;GA;;;SY)", L"D:AI(A;CIID;FR;;;BU)"},
      {L"D:(A;OI;FR;;;BU)", L"D:AI(A;ID;FR;;;BU)", L"D:AI(A;OIIOID;FR;;;BU)"},
      {L"D:(A;OICINP;FA;;;BA)", L"D:AI(A;ID;FA;;;BA)", L"D:AI(A;ID;FA;;;BA)"},
      {L"D:(A;;FA;;;SY)", L"D:(A;;GA;;;PLAYER)(A;;GA;;;SY)", L"D:(A;;GA;;;PLAYER)(A;;GA;;;SY)"},
      {L"D:P(A;OICI;FA;;;SY)(D;OICI;WD;;;WD)(A;;FA;;;BA)", L"D:AI(A;ID;FA;;;SY)(D;ID;WD;;;WD)",
       L"D:AI(A;OICIID;FA;;;SY)(D;OICIID;WD;;;WD)"},
  };
  auto player = token("player");
  for (const auto& c : cases) {
    Descriptor parent = descriptor(c.parent), file, directory;
    ASSERT_EQ(standin::newObjectDescriptor(&parent, nullptr, false, player, kFiles, file), 0u);
    ASSERT_EQ(standin::newObjectDescriptor(&parent, nullptr, true, player, kFiles, directory), 0u);
    EXPECT_EQ(text(file), std::wstring(L"O:PLAYER") + c.file) << standin::toUtf8(c.parent);
    EXPECT_EQ(text(directory), std::wstring(L"O:PLAYER") + c.directory) << standin::toUtf8(c.parent);
  }
}

TEST_F(AccessCheck, GivenDescriptorsApplyWithTheirOwnerRules) {
  Descriptor parent = descriptor(L"D:(A;OICI;FR;;;BU)");
  Descriptor out;
  auto elevated = token("elevated-player");
  // Protected: exactly what was given.
  Descriptor staging = descriptor(L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_EQ(standin::newObjectDescriptor(&parent, &staging, false, elevated, kFiles, out), 0u);
  EXPECT_EQ(text(out), L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  // Not protected: the given ACEs, then what the parent passes on.
  Descriptor open = descriptor(L"D:(A;;FA;;;SY)");
  ASSERT_EQ(standin::newObjectDescriptor(&parent, &open, false, elevated, kFiles, out), 0u);
  EXPECT_EQ(text(out), L"O:BAD:AI(A;;FA;;;SY)(A;ID;FR;;;BU)");
  // An owner the creator may not assign needs SeRestorePrivilege.
  Descriptor system = descriptor(L"O:SYD:P(A;;FA;;;SY)");
  EXPECT_EQ(standin::newObjectDescriptor(&parent, &system, false, elevated, kFiles, out),
            static_cast<DWORD>(ERROR_INVALID_OWNER));
  ASSERT_EQ(standin::newObjectDescriptor(&parent, &system, false, token("elevated-player", {standin::kSeRestore}), kFiles,
                                         out),
            0u);
  EXPECT_EQ(text(out), L"O:SYD:P(A;;FA;;;SY)");
  // The limited player may name itself, but not Administrators, as owner.
  Descriptor own = descriptor(L"O:PLAYERD:P(A;;FA;;;PLAYER)");
  EXPECT_EQ(standin::newObjectDescriptor(&parent, &own, false, token("player"), kFiles, out), 0u);
  EXPECT_EQ(standin::newObjectDescriptor(&parent, &staging, false, token("player"), kFiles, out),
            static_cast<DWORD>(ERROR_INVALID_OWNER));
}

TEST_F(AccessCheck, SecurityChangesFollowProtectionAndOwnerRules) {
  Descriptor parent = descriptor(L"D:(A;OICI;FR;;;BU)");
  auto elevated = token("elevated-player");
  Descriptor current = descriptor(L"O:BAD:AI(A;;FA;;;BA)(A;ID;FR;;;BU)");
  standin::SecurityChange seal;
  seal.which = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  seal.owner = standin::sec::systemSid();
  seal.dacl = *descriptor(L"D:(A;OICI;FA;;;SY)").dacl;
  Descriptor attempt = current;
  EXPECT_EQ(standin::applySecurityChange(attempt, seal, &parent, true, elevated, kFiles),
            static_cast<DWORD>(ERROR_INVALID_OWNER));
  EXPECT_EQ(text(attempt), text(current));
  ASSERT_EQ(standin::applySecurityChange(attempt, seal, &parent, true, token("elevated-player", {standin::kSeRestore}),
                                         kFiles),
            0u);
  EXPECT_EQ(text(attempt), L"O:SYD:P(A;OICI;FA;;;SY)");
  // Unprotecting takes the parent's inheritable ACEs back in after the explicit ones.
  standin::SecurityChange open;
  open.which = DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
  open.dacl = *descriptor(L"D:(A;;FA;;;SY)(A;ID;FA;;;WD)").dacl;
  ASSERT_EQ(standin::applySecurityChange(attempt, open, &parent, true, elevated, kFiles), 0u);
  EXPECT_EQ(text(attempt), L"O:SYD:AI(A;;FA;;;SY)(A;OICIID;FR;;;BU)");
}
}  // namespace
