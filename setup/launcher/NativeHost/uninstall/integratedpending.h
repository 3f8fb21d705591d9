// What the uninstall controller calls of the retirement unit, declared as that unit exports it.
// Until the unit lands its entries are kept in integratedpending.cpp; its own header then
// replaces this one.
#pragma once

#include <string>

#include "src/client/launcherhandle.h"

namespace QuenfoldIntegratedPurgeRetirement {
// The running, ready retirement script of the staging folder.
QuenfoldLauncher::Handle start(const std::wstring& staging);
// Writes cleanup-manifest.json; once, after the purge worker passed.
void commitSuccess(const std::wstring& staging);
}  // namespace QuenfoldIntegratedPurgeRetirement
