// Admission of the product root for its removal, by an uninstall-mode maintenance run or by the
// full purge. Every object must be accounted for by the signed envelopes of the bundles (the
// manifest and signature, verified through the inventory) or by a fixed class of inert
// objects (state files, published intents, reservations, the empty "state" folder). Payload
// bytes are not proved again and protected state is not decoded: removing the whole tree must
// remove only the product, and anything else present makes the removal refuse and preserve
// everything.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setupmaintenancebundles.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupMaintenance {

using RemovalSet = std::set<std::string, PathLess>;

// Verifies the envelope of the bundle directory ("…/" with its trailing slash) against the
// policy with its minimum sequence lowered to 1, and adds its manifest, signature and listed
// files (under "payload/" when `payload` is set) to `files`, and every folder above any of
// `files` to `directories`.
QuenfoldLauncher::VerifiedRelease removalEnvelope(const Tree& tree, const std::string& directory,
                                                  QuenfoldLauncher::ReleasePolicy policy, RemovalSet& files,
                                                  RemovalSet& directories, bool payload);

// Returns the installed seed's release when every object of the inventory belongs to the
// product; raises otherwise.
template <class Publisher = ProductionPublisher>
QuenfoldLauncher::VerifiedRelease admitRemoval(const Tree& tree, const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                                               const QuenfoldLauncher::ReleasePolicy& setupPolicy,
                                               std::span<const std::string_view> pins);

}  // namespace QuenfoldSetupMaintenance
