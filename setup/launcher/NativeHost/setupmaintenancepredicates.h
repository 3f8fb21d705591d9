// Predicates that prove an inventory taken again against what a maintenance run recorded:
// the same objects, by identity and content, so that nothing was swapped in between.
#pragma once

#include "launcher/NativeHost/setupmaintenancetree.h"

namespace QuenfoldSetupMaintenance {

// Every object of the tree is in `expected` with an equal identity, directory flag, size,
// digest and digest kind; unless `partial`, both hold the same number of objects.
void matches(const Tree& tree, const ObjectMap& expected, bool partial);

}  // namespace QuenfoldSetupMaintenance
