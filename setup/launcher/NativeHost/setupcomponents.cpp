#include "launcher/NativeHost/setupcomponents.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/client/launcherfailure.h"
#include "src/client/launcherrelease.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupComponents {
namespace {
using QuenfoldLauncher::lowerAscii;
using QuenfoldLauncher::require;

constexpr std::string_view kInstallation = "installation/";
constexpr std::string_view kWorldRoot = "worlds/drune-local-test/";

constexpr std::array<std::string_view, 9> kWorldFiles{
    "roveradavodur.exe",
    "license",
    "release-manifest.json",
    "release-manifest.sig",
    "tls/quenfold.worldtls.host.exe",
    "tls/quenfold.worldtls.host.dll",
    "tls/quenfold.worldtls.host.deps.json",
    "tls/quenfold.worldtls.host.runtimeconfig.json",
    "tls/quenfold.worldtls.core.dll"};
constexpr std::array<std::string_view, 3> kDataFolders{"data/", "data-global/", "data-crystal/"};
constexpr std::array<std::string_view, 5> kDataExtensions{".lua", ".xml", ".dat", ".otbm", ".json"};
constexpr std::array<std::string_view, 6> kToolsFiles{"release-manifest.json",
                                                      "release-manifest.sig",
                                                      "Quenfold.Lot1.Provisioner.exe",
                                                      "Quenfold.Lot1.Provisioner.dll",
                                                      "Quenfold.Lot1.Provisioner.deps.json",
                                                      "Quenfold.Lot1.Provisioner.runtimeconfig.json"};

bool worldDataFile(std::string_view rest) {
  for (const auto folder : kDataFolders) {
    if (!rest.starts_with(folder)) continue;
    if (rest.substr(folder.size()).starts_with("logs/")) return false;
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    for (const auto extension : kDataExtensions)
      if (rest.substr(dot) == extension) return true;
    return false;
  }
  return false;
}

QuenfoldLauncher::ReleasePolicy prefixed(QuenfoldLauncher::ReleasePolicy base, std::string_view prefix) {
  base.channel.insert(0, prefix);
  return base;
}
}  // namespace

bool worldFile(std::string_view lowerPath) {
  if (!lowerPath.starts_with(kWorldRoot)) return false;
  const std::string_view rest = lowerPath.substr(kWorldRoot.size());
  for (const auto file : kWorldFiles)
    if (rest == file) return true;
  return worldDataFile(rest);
}

bool toolsFile(std::string_view path) {
  if (!path.starts_with("tools/")) return false;
  const std::string_view rest = path.substr(6);
  for (const auto file : kToolsFiles)
    if (rest == file) return true;
  return false;
}

void requireArchive(const QuenfoldSetupArchive::Archive& archive, Scope scope) {
  require(scope == Scope::Base || scope == Scope::Components);
  bool baseManifest = false, worldManifest = false, toolsManifest = false;
  for (const auto& entry : archive.entries) {
    const std::string_view name = entry.name;
    if (name.size() <= 12 || !name.starts_with(kInstallation)) continue;
    const std::string_view rel = name.substr(kInstallation.size());
    const std::string lower = lowerAscii(rel);
    baseManifest = baseManifest || rel == kBaseManifest;
    worldManifest = worldManifest || rel == kWorldManifest;
    toolsManifest = toolsManifest || rel == kToolsManifest;
    if (scope == Scope::Base) {
      const std::string_view folder = lower;
      require(folder != "worlds" && folder != "tools" && !folder.starts_with("worlds/") && !folder.starts_with("tools/"));
    } else if (scope == Scope::Components) {
      require(worldFile(lower) || toolsFile(rel));
    }
  }
  if (scope == Scope::Components) require(worldManifest && toolsManifest && !baseManifest);
  if (scope == Scope::Base) require(baseManifest && !worldManifest && !toolsManifest);
}

bool hasWorld(std::span<const QuenfoldSetupArchive::Entry> entries) {
  for (const auto& entry : entries) {
    const std::string_view name = entry.name;
    if (name.starts_with(kInstallation) && name.substr(kInstallation.size()) == kWorldManifest) return true;
  }
  return false;
}

QuenfoldLauncher::ReleasePolicy toolsPolicy(QuenfoldLauncher::ReleasePolicy base) {
  return prefixed(std::move(base), "tools-");
}

QuenfoldLauncher::ReleasePolicy worldPolicy(QuenfoldLauncher::ReleasePolicy base) {
  return prefixed(std::move(base), "world-");
}

void requireNoWorldDeletes(std::span<const std::uint8_t> manifest) {
  // Read before the signature is checked, so with the release reader's depth bound: an
  // unbounded parse of a 16 MiB nest costs seconds and gigabytes.
  const auto document = QuenfoldLauncher::parseReleaseManifest(manifest);
  const auto& deletes = document.at("delete");
  if (!deletes.is_array() || !deletes.empty()) throw std::runtime_error("World runtime cannot delete external objects");
}

}  // namespace QuenfoldSetupComponents
