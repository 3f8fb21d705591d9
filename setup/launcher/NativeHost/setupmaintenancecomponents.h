// The two rules that keep base maintenance away from the separately maintained local
// components (the local world under "worlds" and the tools under "tools"): an uninstall of
// the base product does not remove a product that carries them, and an install-mode
// replacement carries every one of their objects over byte for byte and adds none.
#pragma once

#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupmaintenance.h"
#include "launcher/NativeHost/setupmaintenancetree.h"

namespace QuenfoldSetupMaintenance {

// Raises when maintenance of `mode` in `scope` may not run on the inventoried product.
void requireComponentContext(const Tree& tree, Mode mode, QuenfoldSetupComponents::Scope scope, bool brokerPresent);
// Raises when the staged replacement changes what `scope` must preserve of the installed tree.
void requireComponentTransition(const Tree& installed, const Tree& staged, QuenfoldSetupComponents::Scope scope);

}  // namespace QuenfoldSetupMaintenance
