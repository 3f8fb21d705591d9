// Admission of the installed product for an install-mode maintenance run (an upgrade or a
// repair): the inventory of the product root must be exactly a product this system installed,
// object for object. The launcher seed, the broker image, the broker's reservations, the
// optional local world and tools, the launcher and game installation roots and the empty
// "state" folder are each proved by their own rule; the set of paths proved must then equal
// the inventory. Admission only reads: an object that nothing admits stops the maintenance.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setupmaintenancebundles.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupMaintenance {

inline constexpr std::string_view kSeedDirectory = "bootstrap/launcher/";
inline constexpr std::string_view kBrokerImage = "broker/QuenfoldBroker.exe";

// The launcher policy's channel is "launcher-" followed by the Setup policy's.
bool channelsAgree(const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                   const QuenfoldLauncher::ReleasePolicy& setupPolicy);

// Returns the installed launcher seed's release when the inventory (of the product root at
// `productRoot`) is exactly an installed product; raises otherwise.
template <class Publisher = ProductionPublisher>
QuenfoldLauncher::VerifiedRelease admit(const Tree& tree, const std::wstring& productRoot,
                                        const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                                        const QuenfoldLauncher::ReleasePolicy& setupPolicy,
                                        std::span<const std::string_view> pins);

}  // namespace QuenfoldSetupMaintenance
