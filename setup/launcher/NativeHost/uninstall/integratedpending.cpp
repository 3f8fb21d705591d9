// Entries of integratedpending.h whose units have not landed yet; each fails with NotBuilt
// naming what is missing.
#include "launcher/NativeHost/uninstall/integratedpending.h"

#include "launcher/NativeHost/pending.h"

namespace QuenfoldIntegratedPurgeRetirement {
QuenfoldLauncher::Handle start(const std::wstring&) { throw QuenfoldPending::NotBuilt("retirement script"); }
void commitSuccess(const std::wstring&) { throw QuenfoldPending::NotBuilt("retirement manifest"); }
}  // namespace QuenfoldIntegratedPurgeRetirement
