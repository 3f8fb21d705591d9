// Signed bundles inside an inventory, and the admitted set. Admission never trusts a name: an
// inventoried object is admitted only once the signed release that lists it is verified and
// the object's bytes, as the walk hashed them, are proved against that release. The admission
// operations collect every path they proved (and every directory above it) in an admitted
// set; at the end that set must equal the inventory. Everything here only reads the tree
// (and the two small metadata files of a bundle through it); nothing is written or repaired.
//
// The trees handed here must hold no DELETE access: the publisher check pins each executable
// with read sharing only, which an inventory handle with DELETE access would refuse.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupMaintenance {

// Relative inventory paths proved so far; lookups ignore ASCII case as the inventory does.
using AdmittedSet = std::set<std::string, PathLess>;

inline constexpr std::uint64_t kManifestBound = QuenfoldLauncher::kReleaseManifestMaxBytes;
inline constexpr std::uint64_t kSignatureBound = QuenfoldLauncher::kReleaseSignatureBytes;

// Inserts the path and every prefix of it that ends just before a '/'.
void addPath(AdmittedSet& admitted, const std::string& path);

// Exactly 32 characters of "0123456789abcdef": the name of a bundle under versions/ or
// staging/, of a staging intent, and the version of the installation journals.
bool versionId(std::string_view text) noexcept;

// The inventoried object is a content-hashed file of exactly this size and digest.
void file(const Tree& tree, const std::string& path, std::uint64_t size, const std::string& digest);

// The product's publisher policy: a signed executable of a pinned publisher, and the very
// object that was inventoried.
struct ProductionPublisher {
  // With brokerRole the executable's version resource must also name the broker.
  static void verify(const Tree& tree, const std::string& path, std::span<const std::string_view> pins,
                     bool brokerRole);
};

// Verifies one bundle directory ("…/" with its trailing slash): its signed manifest against the
// policy (minimum sequence lowered to 1 when lowerMinimum is set, so that an installed bundle
// older than the compiled minimum is still recognised), the role its channel implies, and every
// listed payload file; adds all of them to the admitted set and returns the release.
template <class Publisher = ProductionPublisher>
QuenfoldLauncher::VerifiedRelease bundle(const Tree& tree, const std::string& directory,
                                         const QuenfoldLauncher::ReleasePolicy& policy, AdmittedSet& admitted,
                                         std::span<const std::string_view> pins, bool lowerMinimum);

// The direct children of a version container, each of which must be a directory named by a
// version id; an absent container has none.
std::vector<std::string> children(const Tree& tree, const std::string& directory);

namespace Detail {
// True when the inventory holds the path (ignoring ASCII case).
bool holds(const Tree& tree, std::string_view path);
// The entries whose keys begin with `prefix` (bytes), in inventory order.
std::vector<const ObjectMap::value_type*> below(const Tree& tree, std::string_view prefix);
// The entry's own name from `offset` on, in the letter case found on disk. The keys are folded
// to lower case, so the name rules (version ids, canonical temporaries) judge this instead.
std::string_view foundName(const ObjectMap::value_type& entry, std::size_t offset) noexcept;
}  // namespace Detail

}  // namespace QuenfoldSetupMaintenance
