// Entries of integratedpending.h whose units have not landed yet. The token proof is whole;
// the others fail with NotBuilt naming what is missing.
#include "launcher/NativeHost/uninstall/integratedpending.h"

#include <windows.h>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/pending.h"

int integratedWorkerMain(int, wchar_t**) { throw QuenfoldPending::NotBuilt("integrated purge worker service"); }

namespace PrivateProbe {
bool purgeMode = false;

void controllerToken() {
  using QuenfoldSetupMaintenance::Detail::fail;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) fail("Probe controller token", GetLastError());
  QuenfoldLauncher::Handle token{raw};
  DWORD elevation = 0;
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned))
    fail("Probe elevation", GetLastError());
  BYTE sid[SECURITY_MAX_SID_SIZE] = {};
  DWORD sidSize = sizeof sid;
  BOOL member = FALSE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize) ||
      !CheckTokenMembership(nullptr, sid, &member))
    fail("Probe administrator membership", GetLastError());
  QuenfoldSetupMaintenance::Detail::require(returned == sizeof elevation && elevation != 0 && member != FALSE,
                                            "Probe elevated administrator required");
}

int controller() { throw QuenfoldPending::NotBuilt("uninstall worker supervision"); }
}  // namespace PrivateProbe

namespace PurgeWorkerCustody {
Leases acquire(bool) { throw QuenfoldPending::NotBuilt("uninstall custody"); }
}  // namespace PurgeWorkerCustody

namespace QuenfoldIntegratedPurgeRetirement {
QuenfoldLauncher::Handle start(const std::wstring&) { throw QuenfoldPending::NotBuilt("retirement script"); }
void commitSuccess(const std::wstring&) { throw QuenfoldPending::NotBuilt("retirement manifest"); }
}  // namespace QuenfoldIntegratedPurgeRetirement
