// Admission of the two installation roots of the product, "launcher" and "game". Other
// programs of the product write there (signed bundles under versions/ and staging/, the
// protected state current.json, the journal, the first-install marker, staging intents and the
// temporaries of their atomic writes); maintenance never writes there, but it recognises every
// state a writer can leave behind, committed or interrupted, and admits exactly the objects
// that state explains. Whatever is left unadmitted stops the maintenance later, when the
// admitted set is compared with the inventory.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setupmaintenancebundles.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupMaintenance {

// The root `name` of the product root's inventory: absent (nothing admitted), committed (it has
// current.json), or handed to initialInstallation. `policy` is the root's release policy (the
// launcher's for "launcher", the Setup's for "game"); `seed` is the installed launcher seed.
template <class Publisher = ProductionPublisher>
void installed(const Tree& tree, const std::wstring& productRoot, const std::string& name,
               const QuenfoldLauncher::ReleasePolicy& policy, const QuenfoldLauncher::VerifiedRelease& seed,
               AdmittedSet& admitted, std::span<const std::string_view> pins);

// A root without current.json: the interrupted first installation of the launcher, or of the
// game (handed to initialGame).
template <class Publisher = ProductionPublisher>
void initialInstallation(const Tree& tree, const std::wstring& productRoot, const std::string& name,
                         const QuenfoldLauncher::ReleasePolicy& policy, const QuenfoldLauncher::VerifiedRelease& seed,
                         AdmittedSet& admitted, std::span<const std::string_view> pins);

template <class Publisher = ProductionPublisher>
void initialGame(const Tree& tree, const std::wstring& productRoot, const QuenfoldLauncher::ReleasePolicy& policy,
                 AdmittedSet& admitted, std::span<const std::string_view> pins);

}  // namespace QuenfoldSetupMaintenance
