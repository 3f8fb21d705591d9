// What the maintenance transaction decides and proves about an admitted product: whether it is
// already exactly what this Setup's payload installs (then it is repaired in place), whether a
// staged replacement may take its place (the launcher seed never rolls back nor reuses a
// release sequence with other bytes), whether an interrupted run's completed upgrade is still
// intact, and whether an inventory taken again equals a recorded one.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupmaintenancebundles.h"
#include "launcher/NativeHost/setupmaintenancejournal.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupMaintenance {

// The product holds exactly the payload's "installation/" files in its fixed folders, and its
// launcher and game roots are committed and quiet. Refuses only a malformed payload.
bool unchangedInstallation(const Tree& tree, const QuenfoldSetupArchive::Archive& archive);

// The staged seed neither rolls the installed one back nor reuses its sequence with other
// bytes, and satisfies the launcher policy as compiled.
void requireUpgrade(const Tree& installed, const QuenfoldLauncher::VerifiedRelease& installedSeed, const Tree& staged,
                    const QuenfoldLauncher::VerifiedRelease& stagedSeed,
                    const QuenfoldLauncher::ReleasePolicy& launcherPolicy);

// The journal records a committed and cleaned-up upgrade whose fixed objects the product root
// still holds, the very objects recorded, and the product admits.
template <class Publisher = ProductionPublisher>
void completedUpgrade(const Tree& tree, const std::wstring& productRoot, const Journal& journal,
                      const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                      const QuenfoldLauncher::ReleasePolicy& setupPolicy, std::span<const std::string_view> pins);

// Every object of the tree is the recorded one (identity, kind, size, digest and digest kind);
// unless `partial`, the tree holds every recorded object.
void matches(const Tree& tree, const ObjectMap& expected, bool partial);

}  // namespace QuenfoldSetupMaintenance
