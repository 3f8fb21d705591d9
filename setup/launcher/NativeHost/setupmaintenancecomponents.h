// The two optional local components of a product root, the signed local world under
// worlds/drune-local-test/ and the tools under tools/: their admission inside an installed
// product, and the two rules that keep base maintenance away from them. An uninstall of the
// base product does not remove a product that carries them, and an install-mode replacement
// carries them over byte for byte.
#pragma once

#include <span>
#include <string_view>

#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupmaintenance.h"
#include "launcher/NativeHost/setupmaintenancebundles.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupMaintenance {

inline constexpr std::string_view kWorldDirectory = "worlds/drune-local-test/";

// The signed local world, when the inventory holds its manifest; "worlds" without it refuses.
template <class Publisher = ProductionPublisher>
void admitWorld(const Tree& tree, const QuenfoldLauncher::ReleasePolicy& setupPolicy, AdmittedSet& admitted,
                std::span<const std::string_view> pins);

// The tools bundle, when the inventory holds its manifest; tools objects without it stay
// unadmitted.
template <class Publisher = ProductionPublisher>
void admitTools(const Tree& tree, const QuenfoldLauncher::ReleasePolicy& setupPolicy, AdmittedSet& admitted,
                std::span<const std::string_view> pins);

// "worlds", "tools" or a path below one of them.
bool componentPath(std::string_view path) noexcept;

// Raises when a maintenance of this mode and scope may not run on the product inventoried.
void requireComponentContext(const Tree& tree, Mode mode, QuenfoldSetupComponents::Scope scope, bool brokerService);

// Raises when the staged replacement changes what the scope must preserve of the installed
// product.
void requireComponentTransition(const Tree& installed, const Tree& staged, QuenfoldSetupComponents::Scope scope);

}  // namespace QuenfoldSetupMaintenance
