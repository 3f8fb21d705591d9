// The purge runs as LocalSystem, but the player's personal roots are only ever touched as the
// player: the calling thread impersonates a duplicate of the original user's token, proven to
// be that user's limited token (not elevated, not a member of BUILTIN\Administrators), for
// exactly as long as one operation needs it. Contexts never nest, and a thread that cannot
// stop impersonating ends the process at once with exit code 5.
#pragma once

#include <windows.h>

#include <optional>

#include "src/client/launcherhandle.h"

namespace QuenfoldFullPurgeNative {

class OriginalUserContext {
 public:
  // `userToken` needs TOKEN_DUPLICATE; `sid` is the user it must belong to. Raises unless the
  // calling thread now impersonates that user's limited token.
  OriginalUserContext(HANDLE userToken, PSID sid);
  ~OriginalUserContext();
  OriginalUserContext(const OriginalUserContext&) = delete;
  OriginalUserContext& operator=(const OriginalUserContext&) = delete;

  // Leaves before the scope ends, exactly as the destructor does; the destructor then does
  // nothing more.
  void leave() noexcept;

 private:
  std::optional<QuenfoldLauncher::Handle> token_;  // the duplicate the thread impersonates
  bool entered_ = false;
};

// Raises unless `token` (opened with TOKEN_QUERY) is a limited token whose user is `sid`.
void verifyOriginalLimitedToken(HANDLE token, PSID sid);

// Raises unless the calling thread impersonates `sid` with a limited token; a thread that
// does not impersonate fails with ERROR_NO_TOKEN.
void requireOriginalUserContext(PSID sid);

}  // namespace QuenfoldFullPurgeNative
