// The signed-in users' tokens (WTSQueryUserToken), what a limited token's deny-only groups
// count for, a revert that fails, and the users' profiles as SHGetKnownFolderPath answers
// them per token.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "internal/accounts.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using quenfold::testing::assumeIdentity;
using SessionProfiles = quenfold::testing::MachineTest;

struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

DWORD tokenDword(HANDLE token, TOKEN_INFORMATION_CLASS type) {
  DWORD value = 0, size = 0;
  EXPECT_TRUE(GetTokenInformation(token, type, &value, sizeof value, &size));
  return value;
}

bool memberOf(HANDLE token, WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid, &size));
  BOOL member = TRUE;
  EXPECT_TRUE(CheckTokenMembership(token, sid, &member));
  return member != FALSE;
}

std::wstring userOf(HANDLE token) {
  std::vector<BYTE> buffer(512);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size));
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// An impersonation token of a session's user, as a LocalSystem worker makes one.
HANDLE sessionImpersonation(ULONG session, DWORD access = TOKEN_QUERY | TOKEN_IMPERSONATE) {
  OwnedHandle primary;
  EXPECT_TRUE(WTSQueryUserToken(session, &primary.h));
  HANDLE out = nullptr;
  EXPECT_TRUE(DuplicateTokenEx(primary.h, access, nullptr, SecurityImpersonation, TokenImpersonation, &out));
  return out;
}

std::wstring accountText(const char* account) { return standin::sec::sidText(*standin::accountSid(account)); }

// The folder SHGetKnownFolderPath answers, or the HRESULT as text when it fails.
std::wstring known(const GUID& id, HANDLE token) {
  PWSTR path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, token, &path);
  if (FAILED(result)) return L"failed " + std::to_wstring(static_cast<unsigned>(result));
  std::wstring out = path;
  CoTaskMemFree(path);
  return out;
}

TEST_F(SessionProfiles, SessionUserTokensAreForLocalSystemOnly) {
  assumeIdentity("elevated-player");
  OwnedHandle token;
  EXPECT_FALSE(WTSQueryUserToken(1, &token.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));

  assumeIdentity("system");
  const struct {
    ULONG session;
    const char* account;
  } cases[] = {{1, "player"}, {2, "standard"}};
  for (const auto& c : cases) {
    OwnedHandle user;
    ASSERT_TRUE(WTSQueryUserToken(c.session, &user.h)) << c.session;
    EXPECT_EQ(userOf(user.h), accountText(c.account));
    EXPECT_EQ(tokenDword(user.h, TokenType), static_cast<DWORD>(TokenPrimary));
    EXPECT_EQ(tokenDword(user.h, TokenSessionId), c.session);
    EXPECT_EQ(tokenDword(user.h, TokenElevation), 0u) << "the session's user runs limited";
  }
  for (ULONG empty : {0u, 3u}) {
    EXPECT_FALSE(WTSQueryUserToken(empty, &token.h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  }
}

TEST_F(SessionProfiles, DenyOnlyAdministratorsIsNoMembership) {
  assumeIdentity("system");
  OwnedHandle user, impersonation, elevated;
  ASSERT_TRUE(WTSQueryUserToken(1, &user.h));
  ASSERT_TRUE(DuplicateTokenEx(user.h, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                               TokenImpersonation, &impersonation.h));
  // The limited player carries Administrators for deny only: it is no member.
  EXPECT_FALSE(memberOf(impersonation.h, WinBuiltinAdministratorsSid));
  EXPECT_TRUE(memberOf(impersonation.h, WinBuiltinUsersSid));

  DWORD size = 0;
  TOKEN_LINKED_TOKEN linked{};
  ASSERT_TRUE(GetTokenInformation(user.h, TokenLinkedToken, &linked, sizeof linked, &size));
  OwnedHandle linkedOwner{linked.LinkedToken};
  ASSERT_TRUE(DuplicateTokenEx(linked.LinkedToken, TOKEN_QUERY, nullptr, SecurityIdentification, TokenImpersonation,
                               &elevated.h));
  EXPECT_TRUE(memberOf(elevated.h, WinBuiltinAdministratorsSid));
}

TEST_F(SessionProfiles, ImpersonationKeepsItsLevelOnlyWithTheImpersonatePrivilege) {
  assumeIdentity("system");
  OwnedHandle impersonation{sessionImpersonation(1)};
  ASSERT_TRUE(SetThreadToken(nullptr, impersonation.h));
  OwnedHandle thread;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread.h));
  EXPECT_EQ(tokenDword(thread.h, TokenImpersonationLevel), static_cast<DWORD>(SecurityImpersonation));
  ASSERT_TRUE(RevertToSelf());

  // The standard user holds no SeImpersonatePrivilege: the player's token only identifies.
  assumeIdentity("standard-user");
  ASSERT_TRUE(SetThreadToken(nullptr, impersonation.h));
  OwnedHandle reduced;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &reduced.h));
  EXPECT_EQ(tokenDword(reduced.h, TokenImpersonationLevel), static_cast<DWORD>(SecurityIdentification));
  EXPECT_EQ(CreateFileW(L"C:\\Users", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
  ASSERT_TRUE(RevertToSelf());
}

TEST_F(SessionProfiles, FailingRevertLeavesTheThreadImpersonating) {
  assumeIdentity("system");
  OwnedHandle impersonation{sessionImpersonation(1)};
  ASSERT_TRUE(SetThreadToken(nullptr, impersonation.h));
  quenfold::testing::setMachineSetting(machine(), "revert-to-self-fails", "6");
  EXPECT_FALSE(RevertToSelf());
  EXPECT_EQ(GetLastError(), 6u);
  OwnedHandle still;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &still.h));
  EXPECT_EQ(userOf(still.h), accountText("player"));
  std::filesystem::remove(machine() / "machine" / "settings" / "revert-to-self-fails");
  EXPECT_TRUE(RevertToSelf());
}

TEST_F(SessionProfiles, KnownFoldersFollowTheTokensAccount) {
  assumeIdentity("system");
  const struct {
    ULONG session;
    std::wstring profile;
  } users[] = {{1, L"C:\\Users\\player"}, {2, L"C:\\Users\\standard"}};
  for (const auto& u : users) {
    OwnedHandle token{sessionImpersonation(u.session)};
    EXPECT_EQ(known(FOLDERID_Profile, token.h), u.profile);
    EXPECT_EQ(known(FOLDERID_LocalAppData, token.h), u.profile + L"\\AppData\\Local");
    EXPECT_EQ(known(FOLDERID_RoamingAppData, token.h), u.profile + L"\\AppData\\Roaming");
    EXPECT_EQ(known(FOLDERID_Programs, token.h), u.profile + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs");
    // Each folder exists, the user's own.
    for (const GUID* id : {&FOLDERID_Profile, &FOLDERID_LocalAppData, &FOLDERID_RoamingAppData, &FOLDERID_Programs}) {
      const std::wstring path = known(*id, token.h);
      OwnedHandle folder{CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
      ASSERT_NE(folder.h, INVALID_HANDLE_VALUE) << path;
      PSID owner = nullptr;
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      ASSERT_EQ(GetSecurityInfo(folder.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                &descriptor),
                static_cast<DWORD>(ERROR_SUCCESS))
          << path;
      LPWSTR text = nullptr;
      ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
      EXPECT_EQ(std::wstring(text), userOf(token.h)) << path;
      LocalFree(text);
      LocalFree(descriptor);
    }
  }
  EXPECT_EQ(known(FOLDERID_UserProfiles, nullptr), L"C:\\Users");

  // The folders of another user are read with a token that may be impersonated.
  OwnedHandle queryOnly{sessionImpersonation(1, TOKEN_QUERY)}, player{sessionImpersonation(1)};
  EXPECT_EQ(known(FOLDERID_LocalAppData, queryOnly.h),
            L"failed " + std::to_wstring(static_cast<unsigned>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))));

  // A redirected folder is answered where it was redirected to.
  quenfold::testing::setMachineSetting(machine(), "known-folder-Programs", "D:\\Menus\\Programs");
  EXPECT_EQ(known(FOLDERID_Programs, player.h), L"D:\\Menus\\Programs");
}

TEST_F(SessionProfiles, ProfilesAreTheirUsersAlone) {
  // Only the owner, SYSTEM and Administrators may enter a profile.
  assumeIdentity("standard-user");
  EXPECT_EQ(CreateFileW(L"C:\\Users\\player\\AppData", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  OwnedHandle own{CreateFileW(L"C:\\Users\\standard\\AppData\\Local", GENERIC_READ | FILE_ADD_FILE, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  EXPECT_NE(own.h, INVALID_HANDLE_VALUE);
}

}  // namespace
