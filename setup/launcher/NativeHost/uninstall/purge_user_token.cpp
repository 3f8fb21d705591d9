#include "launcher/NativeHost/uninstall/purge_user_token.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_api_check.h"

namespace QuenfoldFullPurgeNative {

namespace {
// TokenUser of a token is a SID and a little more; anything larger is not a token we trust.
constexpr DWORD kTokenUserLimit = 4096;
}  // namespace

OriginalUserContext::OriginalUserContext(HANDLE userToken, PSID sid) {
  HANDLE probe = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &probe)) {
    CloseHandle(probe);
    QuenfoldSetupMaintenance::Detail::fail("No nested impersonation", 13);
  }
  require(GetLastError() == ERROR_NO_TOKEN, "Thread without impersonation before the original user");

  HANDLE duplicate = nullptr;
  apiCheck(DuplicateTokenEx(userToken, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityImpersonation,
                            TokenImpersonation, &duplicate),
           "DuplicateTokenEx");
  token_.emplace(duplicate);
  verifyOriginalLimitedToken(token_->get(), sid);
  apiCheck(SetThreadToken(nullptr, token_->get()), "SetThreadToken");
  entered_ = true;
}

OriginalUserContext::~OriginalUserContext() { leave(); }

void OriginalUserContext::leave() noexcept {
  if (!entered_) return;
  entered_ = false;
  // A thread that keeps the user's identity must not run another line of the service's code.
  if (!RevertToSelf()) {
    TerminateProcess(GetCurrentProcess(), 5);
    std::abort();
  }
  token_.reset();
}

void verifyOriginalLimitedToken(HANDLE token, PSID sid) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  apiCheck(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size), "GetTokenInformation");
  require(elevation.TokenIsElevated == 0, "Original user token not elevated");

  // No token Windows makes fails this bound (a SID takes at most 68 bytes); it keeps a broken
  // size answer from sizing the buffer.
  DWORD needed = 0;
  const BOOL sized = GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  require(!sized && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= sizeof(TOKEN_USER) &&
              needed <= kTokenUserLimit,
          "Bounded original token user");
  std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  apiCheck(GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed), "GetTokenInformation");
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  require(EqualSid(user->User.Sid, sid) != FALSE, "Original token user");

  alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  DWORD administratorsSize = sizeof administrators;
  apiCheck(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administratorsSize),
           "CreateWellKnownSid");
  BOOL member = FALSE;
  apiCheck(CheckTokenMembership(token, administrators, &member), "CheckTokenMembership");
  require(member == FALSE, "Original user token outside Administrators");
}

void requireOriginalUserContext(PSID sid) {
  HANDLE raw = nullptr;
  apiCheck(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw), "OpenThreadToken");
  const QuenfoldLauncher::Handle token{raw};
  verifyOriginalLimitedToken(token.get(), sid);
}

}  // namespace QuenfoldFullPurgeNative
