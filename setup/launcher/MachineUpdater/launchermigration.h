// The launcher seed migration: after an install-mode maintenance transaction has committed,
// an installed launcher is brought to the launcher seed the installation carries by running
// the seed's own update helper, and the migration is proved twice: the helper's result must
// name exactly the seed's release, and the launcher read back from its new current.json must
// be exactly that result. Without an installed launcher there is nothing to migrate.
#pragma once

#include <windows.h>

#include <span>
#include <string_view>

#include "src/client/launcherrelease.h"

namespace QuenfoldBroker::Windows {

// Raises on any failure; the seed stays pinned across the whole helper run.
void migrateLauncherSeed(const QuenfoldLauncher::ReleasePolicy& policy, std::span<const std::string_view> pins,
                         HANDLE parent);

}  // namespace QuenfoldBroker::Windows
