// The signed-in user of a session: WTSQueryUserToken gives LocalSystem (holding
// SeTcbPrivilege) a primary token of the session's interactive user, the limited half for a
// split administrator, as the user's own processes have it. Session 1 is the player's,
// session 2 the standard user's; no one is signed in to any other session.
#include <wtsapi32.h>

#include <memory>

#include "internal/accounts.h"
#include "internal/tokens.h"

extern "C" BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken) {
  if (phToken == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const standin::Token caller = standin::effectiveToken()->snapshot();
  if (caller.user != standin::sec::systemSid() || !caller.hasEnabledPrivilege(standin::kSeTcb)) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  for (const char* identity : {"player", "standard-user"}) {
    auto token = standin::identityToken(identity);
    if (!token || token->session != SessionId) continue;
    auto state = std::make_shared<standin::TokenState>();
    state->token = std::move(*token);
    *phToken = standin::insertHandle(std::make_shared<standin::TokenObject>(std::move(state)), TOKEN_ALL_ACCESS);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}
