#include "launcher/NativeHost/setupmaintenancebundles.h"

#include <windows.h>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {

constexpr std::string_view kLauncherChannel = "launcher-";
constexpr std::string_view kHelper = "Quenfold.UpdateHelper.exe";

bool endsWithExe(std::string_view path) {
  return QuenfoldLauncher::lowerAscii(path).ends_with(".exe");
}

}  // namespace

namespace Detail {
bool holds(const Tree& tree, std::string_view path) { return tree.objects.find(path) != tree.objects.end(); }

std::vector<const ObjectMap::value_type*> below(const Tree& tree, std::string_view prefix) {
  std::vector<const ObjectMap::value_type*> out;
  // Keys that differ from the prefix only in letter case sort among the matching ones; the
  // first key past all of them ends the range.
  for (auto it = tree.objects.lower_bound(prefix); it != tree.objects.end(); ++it) {
    const std::string_view key = it->first;
    if (key.starts_with(prefix))
      out.push_back(&*it);
    else if (PathLess{}(prefix, key.substr(0, prefix.size())))
      break;
  }
  return out;
}

std::string_view foundName(const ObjectMap::value_type& entry, std::size_t offset) noexcept {
  const std::string_view name = entry.second.name;
  return offset <= name.size() ? name.substr(offset) : std::string_view{};
}
}  // namespace Detail

void addPath(AdmittedSet& admitted, const std::string& path) {
  admitted.insert(path);
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    admitted.insert(path.substr(0, slash));
}

bool versionId(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void file(const Tree& tree, const std::string& path, std::uint64_t size, const std::string& digest) {
  const Object& object = tree.at(path);
  Detail::require(!object.directory && object.hashed && object.size == size && object.digest == digest,
                  "Authenticated maintenance payload bytes");
}

void ProductionPublisher::verify(const Tree& tree, const std::string& path, std::span<const std::string_view> pins,
                                 bool brokerRole) {
  const Object& object = tree.at(path);
  Detail::require(object.hashed, "Publisher admission requires content inventory");
  const std::wstring image = QuenfoldLauncher::joinPath(tree.root, Detail::wideName(path));
  // Held until the checks below are done, so the image proved is the image inventoried.
  QuenfoldLauncher::Handle pinned = QuenfoldLauncher::verifyPublisher(Detail::native(image), pins);
  Detail::require(Detail::identity(pinned.get()) == object.identity, "Maintenance signed executable identity");
  if (brokerRole) Detail::role(image, L"QuenfoldBroker");
}

template <class Publisher>
QuenfoldLauncher::VerifiedRelease bundle(const Tree& tree, const std::string& directory,
                                         const QuenfoldLauncher::ReleasePolicy& policy, AdmittedSet& admitted,
                                         std::span<const std::string_view> pins, bool lowerMinimum) {
  QuenfoldLauncher::ReleasePolicy effective = policy;
  if (lowerMinimum) effective.minimumSequence = 1;
  const std::string manifestPath = directory + "release-manifest.json";
  const std::string signaturePath = directory + "release-manifest.sig";
  const auto manifest = tree.bytes(manifestPath, kManifestBound);
  const auto signature = tree.bytes(signaturePath, kSignatureBound);
  QuenfoldLauncher::VerifiedRelease release = QuenfoldLauncher::verifyRelease(manifest, signature, effective);

  const bool launcher = effective.channel.starts_with(kLauncherChannel);
  Detail::require(release.entrypoint == (launcher ? "Quenfold.Launcher.exe" : "Quenfold.exe"),
                  "Maintenance channel and role");
  addPath(admitted, manifestPath);
  addPath(admitted, signaturePath);
  if (launcher) {
    bool helper = false;
    for (const auto& listed : release.files)
      helper = helper || (listed.path == kHelper && listed.critical && listed.size > 0);
    Detail::require(helper, "Maintenance launcher helper inventory");
  }
  for (const auto& listed : release.files) {
    const std::string path = directory + "payload/" + listed.path;
    addPath(admitted, path);
    file(tree, path, static_cast<std::uint64_t>(listed.size), listed.sha256);
    if (endsWithExe(listed.path)) Publisher::verify(tree, path, pins, false);
  }
  return release;
}

template QuenfoldLauncher::VerifiedRelease bundle<ProductionPublisher>(const Tree&, const std::string&,
                                                                        const QuenfoldLauncher::ReleasePolicy&,
                                                                        AdmittedSet&,
                                                                        std::span<const std::string_view>, bool);

std::vector<std::string> children(const Tree& tree, const std::string& directory) {
  const std::string prefix = directory + "/";
  std::vector<std::string> out;
  for (const auto* entry : Detail::below(tree, prefix)) {
    const std::string_view rest = std::string_view(entry->first).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) continue;
    Detail::require(entry->second.directory && versionId(Detail::foundName(*entry, prefix.size())),
                    "Canonical installation child directory");
    out.push_back(entry->first);
  }
  return out;
}

}  // namespace QuenfoldSetupMaintenance
