// Tokens: the identities of the machine, information classes with their size probes,
// privileges, membership, sessions, duplication and impersonation.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "internal/accounts.h"
#include "internal/process_table.h"
#include "internal/tokens.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using quenfold::testing::assumeIdentity;
using Tokens = quenfold::testing::MachineTest;

struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() {
    if (h != nullptr) CloseHandle(h);
  }
};

std::vector<BYTE> query(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(token, cls, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buffer(size);
  DWORD returned = 0;
  EXPECT_TRUE(GetTokenInformation(token, cls, buffer.data(), size, &returned)) << cls;
  EXPECT_EQ(returned, size);
  return buffer;
}

DWORD dwordOf(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  auto bytes = query(token, cls);
  EXPECT_EQ(bytes.size(), sizeof(DWORD));
  DWORD value = 0;
  if (bytes.size() == sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

std::wstring sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out = text;
  LocalFree(text);
  return out;
}

bool member(WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid, &size));
  BOOL is = FALSE;
  EXPECT_TRUE(CheckTokenMembership(nullptr, sid, &is));
  return is != FALSE;
}

bool enablePrivilege(HANDLE token, const wchar_t* name, DWORD attributes, TOKEN_PRIVILEGES* previous = nullptr) {
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid));
  wanted.Privileges[0].Attributes = attributes;
  DWORD returned = 0;
  SetLastError(0);
  BOOL ok = AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(TOKEN_PRIVILEGES), previous, previous ? &returned : nullptr);
  return ok && GetLastError() == ERROR_SUCCESS;
}

TEST_F(Tokens, IdentitiesCarryTheFactsTheirChecksRead) {
  struct Case {
    const char* identity;
    const wchar_t* userPrefix;
    DWORD session, elevated, elevationType, uiAccess, appContainer;
    bool administrators;
  };
  const Case cases[] = {
      {"player", L"S-1-5-21-", 1, 0, TokenElevationTypeLimited, 0, 0, false},
      {"elevated-player", L"S-1-5-21-", 1, 1, TokenElevationTypeFull, 0, 0, true},
      {"administrator", L"S-1-5-21-", 1, 1, TokenElevationTypeDefault, 0, 0, true},
      {"standard-user", L"S-1-5-21-", 2, 0, TokenElevationTypeDefault, 0, 0, false},
      {"system", L"S-1-5-18", 0, 1, TokenElevationTypeDefault, 0, 0, true},
      {"local-service", L"S-1-5-19", 0, 0, TokenElevationTypeDefault, 0, 0, false},
      {"virtual:QuenfoldBroker", L"S-1-5-80-", 0, 0, TokenElevationTypeDefault, 0, 0, false},
      {"appcontainer", L"S-1-5-21-", 1, 0, TokenElevationTypeLimited, 0, 1, false},
      {"uiaccess", L"S-1-5-21-", 1, 0, TokenElevationTypeLimited, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    assumeIdentity(c.identity);
    OwnedHandle token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h));
    auto user = query(token.h, TokenUser);
    auto* info = reinterpret_cast<TOKEN_USER*>(user.data());
    EXPECT_TRUE(IsValidSid(info->User.Sid));
    EXPECT_EQ(sidText(info->User.Sid).rfind(c.userPrefix, 0), 0u) << sidText(info->User.Sid);
    EXPECT_EQ(dwordOf(token.h, TokenType), static_cast<DWORD>(TokenPrimary));
    EXPECT_EQ(dwordOf(token.h, TokenSessionId), c.session);
    EXPECT_EQ(dwordOf(token.h, TokenElevation), c.elevated);
    EXPECT_EQ(dwordOf(token.h, TokenElevationType), c.elevationType);
    EXPECT_EQ(dwordOf(token.h, TokenUIAccess), c.uiAccess);
    EXPECT_EQ(dwordOf(token.h, TokenIsAppContainer), c.appContainer);
    EXPECT_EQ(member(WinBuiltinAdministratorsSid), c.administrators);
    DWORD session = 99;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, c.session);
  }
  // The player's halves are one account; the sessions of "system" can be chosen.
  assumeIdentity("system", 1);
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(session, 1u);
}

TEST_F(Tokens, ProcessStartedFromOutsideIsTheElevatedPlayerInSessionOne) {
  OwnedHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h));
  EXPECT_EQ(dwordOf(token.h, TokenElevationType), static_cast<DWORD>(TokenElevationTypeFull));
  EXPECT_EQ(dwordOf(token.h, TokenSessionId), 1u);
  // Its linked token is the limited half, handed out for identification only.
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token.h, TokenLinkedToken, &linked, sizeof linked, &size));
  OwnedHandle limited{linked.LinkedToken};
  EXPECT_EQ(dwordOf(limited.h, TokenElevationType), static_cast<DWORD>(TokenElevationTypeLimited));
  EXPECT_EQ(dwordOf(limited.h, TokenImpersonationLevel), static_cast<DWORD>(SecurityIdentification));
}

TEST_F(Tokens, VariableClassesProbeThenFillWithPointersInsideTheBuffer) {
  assumeIdentity("player");
  OwnedHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h));
  for (auto cls : {TokenUser, TokenGroups, TokenPrivileges, TokenOwner, TokenLogonSid, TokenStatistics}) {
    SCOPED_TRACE(cls);
    DWORD size = 0;
    ASSERT_FALSE(GetTokenInformation(token.h, cls, nullptr, 0, &size));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(size);
    DWORD returned = 0;
    EXPECT_FALSE(GetTokenInformation(token.h, cls, buffer.data(), size - 1, &returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(returned, size);
    ASSERT_TRUE(GetTokenInformation(token.h, cls, buffer.data(), size, &returned));
    EXPECT_EQ(returned, size);
  }
  auto logon = query(token.h, TokenLogonSid);
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(logon.data());
  ASSERT_EQ(groups->GroupCount, 1u);
  EXPECT_EQ(groups->Groups[0].Attributes & SE_GROUP_LOGON_ID, static_cast<DWORD>(SE_GROUP_LOGON_ID));
  auto* sid = static_cast<BYTE*>(groups->Groups[0].Sid);
  EXPECT_GE(sid, logon.data() + 24);
  EXPECT_EQ(sid + GetLengthSid(sid), logon.data() + logon.size());
  EXPECT_EQ(sidText(sid).rfind(L"S-1-5-5-0-", 0), 0u);

  auto user = query(token.h, TokenUser);
  auto* userSid = static_cast<BYTE*>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  EXPECT_EQ(userSid, user.data() + sizeof(TOKEN_USER));
  EXPECT_EQ(user.size(), sizeof(TOKEN_USER) + 28);

  // The limited and the elevated half share the logon SID.
  assumeIdentity("elevated-player");
  OwnedHandle elevated;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &elevated.h));
  auto elevatedLogon = query(elevated.h, TokenLogonSid);
  EXPECT_EQ(sidText(reinterpret_cast<TOKEN_GROUPS*>(elevatedLogon.data())->Groups[0].Sid), sidText(sid));

  // LocalSystem has no logon SID; a handle without TOKEN_QUERY reads nothing.
  assumeIdentity("system");
  OwnedHandle system, noQuery;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &system.h));
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(system.h, TokenLogonSid, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &noQuery.h));
  EXPECT_FALSE(GetTokenInformation(noQuery.h, TokenUser, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Tokens, AdjustTokenPrivilegesReportsPreviousStateAndUnheldPrivileges) {
  assumeIdentity("elevated-player");
  OwnedHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token.h));
  auto enabled = [&](const wchar_t* name) {
    LUID luid{};
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
    auto bytes = query(token.h, TokenPrivileges);
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(bytes.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i)
      if (privileges->Privileges[i].Luid.LowPart == luid.LowPart)
        return (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    return false;
  };
  TOKEN_PRIVILEGES previous{};
  ASSERT_TRUE(enablePrivilege(token.h, SE_RESTORE_NAME, SE_PRIVILEGE_ENABLED, &previous));
  ASSERT_EQ(previous.PrivilegeCount, 1u);
  EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
  EXPECT_TRUE(enabled(SE_RESTORE_NAME));
  // A second handle sees the same token.
  OwnedHandle second;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &second.h));
  auto bytes = query(second.h, TokenPrivileges);
  EXPECT_NE(bytes.size(), 0u);
  // Enabling it again changes nothing and reports no previous state.
  TOKEN_PRIVILEGES again{};
  ASSERT_TRUE(enablePrivilege(token.h, SE_RESTORE_NAME, SE_PRIVILEGE_ENABLED, &again));
  EXPECT_EQ(again.PrivilegeCount, 0u);
  // Restoring the previous state disables it.
  SetLastError(0);
  ASSERT_TRUE(AdjustTokenPrivileges(token.h, FALSE, &previous, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(enabled(SE_RESTORE_NAME));

  // Too small a previous-state buffer: nothing changes.
  TOKEN_PRIVILEGES wanted{};
  wanted.PrivilegeCount = 1;
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &wanted.Privileges[0].Luid));
  wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  DWORD needed = 0;
  EXPECT_FALSE(AdjustTokenPrivileges(token.h, FALSE, &wanted, 4, &previous, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, sizeof(TOKEN_PRIVILEGES));
  EXPECT_FALSE(enabled(SE_BACKUP_NAME));

  // The limited player does not hold it: success with ERROR_NOT_ALL_ASSIGNED.
  assumeIdentity("player");
  OwnedHandle limited;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &limited.h));
  TOKEN_PRIVILEGES none{};
  DWORD returned = 0;
  SetLastError(0);
  EXPECT_TRUE(AdjustTokenPrivileges(limited.h, FALSE, &wanted, sizeof none, &none, &returned));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  EXPECT_EQ(none.PrivilegeCount, 0u);

  // Without TOKEN_ADJUST_PRIVILEGES the call is refused.
  OwnedHandle queryOnly;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly.h));
  EXPECT_FALSE(AdjustTokenPrivileges(queryOnly.h, FALSE, &wanted, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));
}

TEST_F(Tokens, ImpersonationIsPerThreadAndEndsWithRevert) {
  assumeIdentity("elevated-player");
  OwnedHandle probe;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &probe.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

  OwnedHandle primary, impersonation;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, &primary.h));
  EXPECT_FALSE(SetThreadToken(nullptr, primary.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_TOKEN_TYPE));
  BOOL isMember = FALSE;
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD adminsSize = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize));
  EXPECT_FALSE(CheckTokenMembership(primary.h, admins, &isMember));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));

  ASSERT_TRUE(DuplicateTokenEx(primary.h, 0, nullptr, SecurityImpersonation, TokenImpersonation, &impersonation.h));
  EXPECT_EQ(dwordOf(impersonation.h, TokenType), static_cast<DWORD>(TokenImpersonation));
  ASSERT_TRUE(CheckTokenMembership(impersonation.h, admins, &isMember));
  EXPECT_TRUE(isMember);
  ASSERT_TRUE(SetThreadToken(nullptr, impersonation.h));
  OwnedHandle threadToken;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken.h));
  EXPECT_EQ(dwordOf(threadToken.h, TokenImpersonationLevel), static_cast<DWORD>(SecurityImpersonation));

  // Another thread does not impersonate.
  DWORD otherError = 0;
  std::thread([&] {
    HANDLE h = nullptr;
    OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &h);
    otherError = GetLastError();
  }).join();
  EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NO_TOKEN));

  ASSERT_TRUE(RevertToSelf());
  OwnedHandle after;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &after.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));

  ASSERT_TRUE(ImpersonateLoggedOnUser(primary.h));
  OwnedHandle impersonated;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &impersonated.h));
  EXPECT_EQ(dwordOf(impersonated.h, TokenImpersonationLevel), static_cast<DWORD>(SecurityImpersonation));
  RevertToSelf();
}

TEST_F(Tokens, WithoutImpersonatePrivilegeAnotherUsersTokenOnlyIdentifies) {
  assumeIdentity("system");
  OwnedHandle systemToken;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &systemToken.h));
  assumeIdentity("player");
  ASSERT_TRUE(ImpersonateLoggedOnUser(systemToken.h));
  OwnedHandle thread;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &thread.h));
  EXPECT_EQ(dwordOf(thread.h, TokenImpersonationLevel), static_cast<DWORD>(SecurityIdentification));
  // An identification token cannot be raised to a primary or an impersonation token.
  OwnedHandle raised;
  EXPECT_FALSE(DuplicateTokenEx(thread.h, 0, nullptr, SecurityImpersonation, TokenImpersonation, &raised.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
  EXPECT_FALSE(DuplicateTokenEx(thread.h, 0, nullptr, SecurityAnonymous, TokenPrimary, &raised.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
  RevertToSelf();
}

TEST_F(Tokens, SessionsOfOtherProcessesComeFromTheProcessTable) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  auto system = standin::identityToken("service:QuenfoldBroker");
  ASSERT_TRUE(system);
  pid_t child = fork();
  if (child == 0) {
    standin::recordProcessToken(standin::selfKey(), *system);
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  DWORD session = 99;
  EXPECT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(child), &session));
  EXPECT_EQ(session, 0u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(ProcessIdToSessionId(static_cast<DWORD>(child), &session));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Tokens, MachineToolStartsAProgramAsTheChosenIdentity) {
  struct Case {
    std::vector<std::string> options;
    const char* identity;
    int session;
  };
  const Case cases[] = {
      {{}, "elevated-player", 1},
      {{"--as", "player"}, "player", 1},
      {{"--as", "system"}, "system", 0},
      {{"--as", "system", "--session", "1"}, "system", 1},
      {{"--as", "virtual:QuenfoldBroker"}, "virtual:QuenfoldBroker", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {STANDIN_MACHINE_TOOL, "run", machine().string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // The shell prints its own process record, which the tool wrote before the exec.
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", "cat \"$STANDIN_MACHINE_ROOT\"/machine/processes/$$-*.json"});
    auto result = quenfold::testing::runInMachine(machine(), argv);
    auto record = nlohmann::json::parse(result.out.substr(0, result.out.find('\n')), nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << result.out << result.err;
    EXPECT_EQ(record["token"]["identity"], c.identity);
    EXPECT_EQ(record["session"], c.session);
  }
  auto unknown = quenfold::testing::runInMachine(
      machine(), {STANDIN_MACHINE_TOOL, "run", machine().string(), "--as", "nobody", "--", "/bin/true"});
  EXPECT_EQ(unknown.exitCode, 64u);
}
}  // namespace
