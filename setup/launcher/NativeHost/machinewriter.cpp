#include "launcher/NativeHost/machinewriter.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

#include "src/client/launcherfailure.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcheridentity.h"

namespace QuenfoldMachineWriter {

void requireCurrent() {
  using QuenfoldLauncher::require;
  HANDLE raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    QuenfoldLauncher::Handle impersonation{raw};
    throw std::runtime_error("Machine writer refuses thread impersonation");
  }
  require(GetLastError() == ERROR_NO_TOKEN);
  require(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw) != FALSE);
  QuenfoldLauncher::Handle token{raw};
  std::vector<std::uint8_t> userBuffer;
  PSID user = nullptr;
  require(QuenfoldLauncherIdentity::Detail::readTokenUser(token.get(), userBuffer, user));
  DWORD tokenSession = 0;
  DWORD returned = 0;
  require(GetTokenInformation(token.get(), TokenSessionId, &tokenSession, sizeof tokenSession, &returned) != FALSE &&
          returned == sizeof tokenSession);
  DWORD processSession = 0;
  require(ProcessIdToSessionId(GetCurrentProcessId(), &processSession) != FALSE);
  require(IsWellKnownSid(user, WinLocalSystemSid) != FALSE);
  require(tokenSession == 0 && processSession == 0);
}

}  // namespace QuenfoldMachineWriter
