#include "launcher/NativeHost/setupmaintenanceremoval.h"

#include <cstddef>
#include <cstdint>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupmaintenanceadmission.h"
#include "launcher/NativeHost/setupmaintenancecomponents.h"
#include "launcher/NativeHost/setupmaintenancerecords.h"
#include "launcher/NativeHost/setupreservations.h"
#include "launcher/NativeHost/setuptools.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {

constexpr std::uint64_t kInertStateBound = 16384;
constexpr std::string_view kStateFiles[] = {"current.json", "initial-install.json", "journal.json", "update.lock"};
constexpr std::size_t kIntentName = 37;  // a version id and ".json"

// The bundles, state files and published intents of one installation root.
void removalRoot(const Tree& tree, const std::string& name, const QuenfoldLauncher::ReleasePolicy& policy,
                 std::string_view role, RemovalSet& files, RemovalSet& directories) {
  directories.insert(name);
  for (const char* container : {"/versions", "/staging", "/quarantine"}) {
    const std::string path = name + container;
    directories.insert(path);
    const std::string prefix = path + "/";
    for (const auto* entry : Detail::below(tree, prefix)) {
      const std::string_view rest = std::string_view(entry->first).substr(prefix.size());
      if (rest.find('/') != std::string_view::npos) continue;
      Detail::require(entry->second.directory && versionId(Detail::foundName(*entry, prefix.size())),
                      "Removal bundle directory identity");
      const auto release = removalEnvelope(tree, entry->first + "/", policy, files, directories, true);
      Detail::require(release.entrypoint == role, "Removal bundle role");
    }
  }
  for (const auto state : kStateFiles) {
    const std::string path = name + "/" + std::string(state);
    if (!Detail::holds(tree, path)) continue;
    const Object& object = tree.at(path);
    Detail::require(!object.directory && object.size <= kInertStateBound, "Bounded inert removal state");
    files.insert(path);
  }
  const std::string intents = name + "/staging-intents";
  directories.insert(intents);
  for (const auto* entry : Detail::below(tree, intents + "/")) {
    const std::string_view rest = Detail::foundName(*entry, intents.size() + 1);
    Detail::require(!entry->second.directory && rest.size() == kIntentName && versionId(rest.substr(0, 32)) &&
                        rest.substr(32) == ".json" && entry->second.size <= kIntentFileBound,
                    "Bounded inert removal intent");
    files.insert(entry->first);
  }
}

}  // namespace

QuenfoldLauncher::VerifiedRelease removalEnvelope(const Tree& tree, const std::string& directory,
                                                  QuenfoldLauncher::ReleasePolicy policy, RemovalSet& files,
                                                  RemovalSet& directories, bool payload) {
  policy.minimumSequence = 1;
  const std::string manifestPath = directory + "release-manifest.json";
  const std::string signaturePath = directory + "release-manifest.sig";
  const auto signature = tree.bytes(signaturePath, kSignatureBound);
  const auto manifest = tree.bytes(manifestPath, kManifestBound);
  auto release = QuenfoldLauncher::verifyRelease(manifest, signature, policy);
  files.insert(manifestPath);
  files.insert(signaturePath);
  for (const auto& listed : release.files) {
    const std::string path = directory + (payload ? "payload/" : "") + listed.path;
    // Compared as the inventory names objects: ignoring ASCII case.
    const std::string lower = QuenfoldLauncher::lowerAscii(path);
    Detail::require(lower != QuenfoldLauncher::lowerAscii(manifestPath) && lower != QuenfoldLauncher::lowerAscii(signaturePath),
                    "Removal envelope cannot own itself as payload");
    files.insert(path);
  }
  for (const auto& path : files)
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      directories.insert(path.substr(0, slash));
  return release;
}

template <class Publisher>
QuenfoldLauncher::VerifiedRelease admitRemoval(const Tree& tree, const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                                               const QuenfoldLauncher::ReleasePolicy& setupPolicy,
                                               std::span<const std::string_view> pins) {
  Detail::require(channelsAgree(launcherPolicy, setupPolicy), "Removal channel binding");
  RemovalSet files;
  RemovalSet directories{""};
  auto seed = removalEnvelope(tree, std::string(kSeedDirectory), launcherPolicy, files, directories, true);
  Detail::require(seed.entrypoint == "Quenfold.Launcher.exe", "Removal seed role");

  const std::string broker(kBrokerImage);
  Publisher::verify(tree, broker, pins, true);
  files.insert(broker);
  directories.insert("broker");

  if (Detail::holds(tree, "game")) removalRoot(tree, "game", setupPolicy, "Quenfold.exe", files, directories);
  if (Detail::holds(tree, "launcher"))
    removalRoot(tree, "launcher", launcherPolicy, "Quenfold.Launcher.exe", files, directories);

  if (Detail::holds(tree, "worlds")) {
    const std::string directory(kWorldDirectory);
    const auto world = removalEnvelope(tree, directory, QuenfoldSetupComponents::worldPolicy(setupPolicy), files,
                                       directories, false);
    Detail::require(world.entrypoint == "roveradavodur.exe", "Removal world role");
    for (const auto& listed : world.files)
      Detail::require(listed.critical && QuenfoldSetupComponents::worldFile(QuenfoldLauncher::lowerAscii(directory + listed.path)),
                      "Removal world scope");
  }
  if (Detail::holds(tree, "tools")) {
    const auto tools = removalEnvelope(tree, "tools/", QuenfoldSetupComponents::toolsPolicy(setupPolicy), files,
                                       directories, false);
    QuenfoldSetupTools::shape(tools);
  }

  std::size_t reservations = 0;
  for (const auto& [path, object] : tree.objects) {
    if (underReservation(path)) {
      Detail::require(QuenfoldSetupReservations::publicObject(path, object.directory, object.size) &&
                          ++reservations <= QuenfoldSetupReservations::kObjectLimit,
                      "Removal reservation scope");
    } else if (path == "state") {
      Detail::require(object.directory, "Removal state directory");
    } else {
      Detail::require(object.directory ? directories.contains(path) : files.contains(path),
                      "Removal unknown or wrong-type object; preserve");
    }
  }
  return seed;
}

template QuenfoldLauncher::VerifiedRelease admitRemoval<ProductionPublisher>(const Tree&,
                                                                             const QuenfoldLauncher::ReleasePolicy&,
                                                                             const QuenfoldLauncher::ReleasePolicy&,
                                                                             std::span<const std::string_view>);

}  // namespace QuenfoldSetupMaintenance
