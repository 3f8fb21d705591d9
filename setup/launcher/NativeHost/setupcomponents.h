// The optional components of an installation and what a payload archive may carry. Besides
// the base installation (the launcher bootstrap seed and the broker) the product knows the
// signed local world under worlds/drune-local-test/ and the tools under tools/, each with a
// signed release of its own. This unit fixes which relative paths belong to which
// component, which components an archive may carry in which scope, and how the component
// release policies derive from a base policy. Everything here is pure.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "launcher/NativeHost/setuparchive.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupComponents {

enum class Scope : std::int32_t {
  Base = 1,        // the base installation only
  Components = 2,  // the world and tools components only
};

inline constexpr std::string_view kBaseManifest = "bootstrap/launcher/release-manifest.json";
inline constexpr std::string_view kWorldManifest = "worlds/drune-local-test/release-manifest.json";
inline constexpr std::string_view kToolsManifest = "tools/release-manifest.json";

// A file of the local world, on an ASCII-lower-cased relative path.
bool worldFile(std::string_view lowerPath);
// A file of the tools component, on the relative path as stored (letter case significant).
bool toolsFile(std::string_view path);

// Requires that the archive's "installation/" part is what the scope allows.
void requireArchive(const QuenfoldSetupArchive::Archive& archive, Scope scope);

// True when the payload carries the signed local world.
bool hasWorld(std::span<const QuenfoldSetupArchive::Entry> entries);

// The base policy with "tools-" or "world-" put in front of its channel.
QuenfoldLauncher::ReleasePolicy toolsPolicy(QuenfoldLauncher::ReleasePolicy base);
QuenfoldLauncher::ReleasePolicy worldPolicy(QuenfoldLauncher::ReleasePolicy base);

// Requires that a verified component manifest deletes nothing: its "delete" is an empty
// array. Raises std::runtime_error("World runtime cannot delete external objects"); the
// document is read with the release reader's depth bound (QuenfoldLauncher::parseReleaseManifest).
void requireNoWorldDeletes(std::span<const std::uint8_t> manifest);

}  // namespace QuenfoldSetupComponents
