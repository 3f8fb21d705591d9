#include "launcher/NativeHost/setupmaintenancepredicates.h"

#include <cstddef>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupmaintenanceadmission.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupreservations.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {

constexpr std::string_view kInstallation = "installation/";
constexpr std::string_view kFixedFolders[] = {"broker", "bootstrap", "worlds", "tools"};
const std::string kSeedManifest = std::string(kSeedDirectory) + "release-manifest.json";
const std::string kSeedSignature = std::string(kSeedDirectory) + "release-manifest.sig";

// A root whose writers are done: committed state, no journal or first-install marker, and no
// staging intent at all, published or not (a pending download is never "unchanged").
bool quiet(const Tree& tree, const std::string& root) {
  return Detail::holds(tree, root + "/current.json") && !Detail::holds(tree, root + "/journal.json") &&
         !Detail::holds(tree, root + "/initial-install.json") && Detail::below(tree, root + "/staging-intents/").empty();
}

// What the payload may carry in the product's fixed folders.
bool fixedPayload(const std::string& rel, const std::string& lower) {
  return lower == "broker/quenfoldbroker.exe" || lower == kSeedManifest || lower == kSeedSignature ||
         lower.starts_with("bootstrap/launcher/payload/") || QuenfoldSetupComponents::worldFile(lower) ||
         QuenfoldSetupComponents::toolsFile(rel);
}

// The path is the root, one of the fixed folders or below one of them.
bool fixedObject(std::string_view path) {
  if (path.empty()) return true;
  for (const auto folder : kFixedFolders)
    if (path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/'))
      return true;
  return false;
}

}  // namespace

bool unchangedInstallation(const Tree& tree, const QuenfoldSetupArchive::Archive& archive) {
  for (const char* root : {"game", "launcher"})
    if (!quiet(tree, root)) return false;

  AdmittedSet expected;
  for (const auto& entry : archive.entries) {
    if (!entry.name.starts_with(kInstallation)) continue;
    const std::string rel = entry.name.substr(kInstallation.size());
    QuenfoldLauncher::validateReleasePath(rel);
    const std::string lower = QuenfoldLauncher::lowerAscii(rel);
    Detail::require(fixedPayload(rel, lower), "Fixed unchanged installation scope");
    Detail::require(expected.insert(lower).second, "Distinct unchanged installation input");
    const auto found = tree.objects.find(lower);
    if (found == tree.objects.end()) return false;
    const Object& object = found->second;
    if (object.directory || object.size != entry.data.size() || object.digest != Detail::hash(entry.data)) return false;
  }
  if (!expected.contains(std::string(kBrokerImage)) || !expected.contains(kSeedManifest) ||
      !expected.contains(kSeedSignature))
    return false;

  std::size_t count = 0;
  for (const auto& [path, object] : tree.objects) {
    if (object.directory || underReservation(path)) continue;
    const bool fixed = path.starts_with("broker/") || path.starts_with("bootstrap/") || path.starts_with("worlds/") ||
                       path.starts_with("tools/");
    if (!fixed) continue;
    if (!expected.contains(path)) return false;
    ++count;
  }
  return count == expected.size();
}

void requireUpgrade(const Tree& installed, const QuenfoldLauncher::VerifiedRelease& installedSeed, const Tree& staged,
                    const QuenfoldLauncher::VerifiedRelease& stagedSeed,
                    const QuenfoldLauncher::ReleasePolicy& launcherPolicy) {
  const bool forward = stagedSeed.releaseSequence > installedSeed.releaseSequence ||
                       (stagedSeed.releaseSequence == installedSeed.releaseSequence &&
                        staged.at(kSeedManifest).digest == installed.at(kSeedManifest).digest);
  Detail::require(forward, "Maintenance seed rollback or sequence reuse refused");
  // The policy as compiled: admission lowered the minimum to recognise an installed seed, but
  // a new seed must meet it.
  const auto signature = staged.bytes(kSeedSignature, kSignatureBound);
  const auto manifest = staged.bytes(kSeedManifest, kManifestBound);
  QuenfoldLauncher::verifyRelease(manifest, signature, launcherPolicy);
}

template <class Publisher>
void completedUpgrade(const Tree& tree, const std::wstring& productRoot, const Journal& journal,
                      const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                      const QuenfoldLauncher::ReleasePolicy& setupPolicy, std::span<const std::string_view> pins) {
  Detail::require(journal.cleanupComplete && journal.committed && journal.mode == Mode::Install,
                  "Completed upgrade recovery phase");
  // The launcher's and game's roots are left out: their writers may have moved on since.
  for (const auto& [path, recorded] : journal.replacement) {
    if (!fixedObject(path)) continue;
    const Object& object = tree.at(path);
    Detail::require(object.identity == recorded.identity && object.directory == recorded.directory &&
                        object.size == recorded.size && object.digest == recorded.digest,
                    "Completed maintenance retains fixed original identities");
  }
  admit<Publisher>(tree, productRoot, launcherPolicy, setupPolicy, pins);
}

template void completedUpgrade<ProductionPublisher>(const Tree&, const std::wstring&, const Journal&,
                                                    const QuenfoldLauncher::ReleasePolicy&,
                                                    const QuenfoldLauncher::ReleasePolicy&,
                                                    std::span<const std::string_view>);

void matches(const Tree& tree, const ObjectMap& expected, bool partial) {
  Detail::require(partial || expected.size() == tree.objects.size(), "Complete maintenance recovery inventory");
  for (const auto& [path, object] : tree.objects) {
    const auto found = expected.find(path);
    Detail::require(found != expected.end() && found->second.identity == object.identity &&
                        found->second.directory == object.directory && found->second.size == object.size &&
                        found->second.digest == object.digest && found->second.hashed == object.hashed,
                    "Maintenance recovery object identity/content kind");
  }
}

}  // namespace QuenfoldSetupMaintenance
