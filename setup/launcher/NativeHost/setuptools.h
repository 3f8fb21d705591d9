// The shape of a verified tools release: exactly the four files of the Lot1 provisioner
// at the root of its folder, each once, critical and non-empty, with the executable as
// entrypoint. The manifest and its signature live beside them and are not listed.
#pragma once

#include "src/client/launcherrelease.h"

namespace QuenfoldSetupTools {

inline constexpr std::int64_t kMaximumToolFileBytes = 16777216;

// Raises ReleasePredicateFailure at the first broken rule.
void shape(const QuenfoldLauncher::VerifiedRelease& release);

}  // namespace QuenfoldSetupTools
