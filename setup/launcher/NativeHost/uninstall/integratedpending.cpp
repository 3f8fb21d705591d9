// Entries of integratedpending.h whose unit has not landed yet: each fails with NotBuilt.
#include "launcher/NativeHost/uninstall/integratedpending.h"

#include "launcher/NativeHost/pending.h"

namespace QuenfoldIntegratedPurgeRetirement {
QuenfoldLauncher::Handle start(const std::wstring&) { throw QuenfoldPending::NotBuilt("retirement script"); }
void commitSuccess(const std::wstring&) { throw QuenfoldPending::NotBuilt("retirement manifest"); }
}  // namespace QuenfoldIntegratedPurgeRetirement
