#include "launcher/NativeHost/setupmaintenancecomponents.h"

#include <string>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setuptools.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {

constexpr std::string_view kWorldImage = "roveradavodur.exe";
constexpr std::string_view kToolsDirectory = "tools/";
constexpr std::string_view kProvisioner = "tools/Quenfold.Lot1.Provisioner.exe";

bool below(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// Only the base scope has a transition: no run stages a replacement in the components scope, so
// it is refused rather than guessed at.
void requireBase(QuenfoldSetupComponents::Scope scope) {
  Detail::require(scope == QuenfoldSetupComponents::Scope::Base, "Component transition of the base scope only");
}

// A component's signed release: its manifest, which may delete nothing, verified with its
// signature against the component policy with the minimum sequence lowered to 1.
QuenfoldLauncher::VerifiedRelease componentRelease(const Tree& tree, const std::string& manifestPath,
                                                   const std::string& signaturePath,
                                                   QuenfoldLauncher::ReleasePolicy policy) {
  policy.minimumSequence = 1;
  const auto manifest = tree.bytes(manifestPath, kManifestBound);
  QuenfoldSetupComponents::requireNoWorldDeletes(manifest);
  const auto signature = tree.bytes(signaturePath, kSignatureBound);
  return QuenfoldLauncher::verifyRelease(manifest, signature, policy);
}

}  // namespace

bool componentPath(std::string_view path) noexcept { return below(path, "worlds") || below(path, "tools"); }

template <class Publisher>
void admitWorld(const Tree& tree, const QuenfoldLauncher::ReleasePolicy& setupPolicy, AdmittedSet& admitted,
                std::span<const std::string_view> pins) {
  const std::string directory(kWorldDirectory);
  const std::string manifestPath = directory + "release-manifest.json";
  const std::string signaturePath = directory + "release-manifest.sig";
  if (!Detail::holds(tree, manifestPath)) {
    Detail::require(!Detail::holds(tree, "worlds"), "World tree requires signed manifest");
    return;
  }
  const auto release =
      componentRelease(tree, manifestPath, signaturePath, QuenfoldSetupComponents::worldPolicy(setupPolicy));
  Detail::require(release.entrypoint == kWorldImage, "Signed local-world role");
  addPath(admitted, manifestPath);
  addPath(admitted, signaturePath);
  // The release reader refuses a release whose entrypoint it does not list, so with the role
  // above the image is listed; this and the check after the loop guard that rule, not input.
  Detail::require(!release.files.empty(), "Signed world image present");

  bool image = false;
  for (const auto& listed : release.files) {
    const std::string path = directory + listed.path;
    Detail::require(QuenfoldSetupComponents::worldFile(QuenfoldLauncher::lowerAscii(path)) &&
                        listed.path != "release-manifest.json" && listed.path != "release-manifest.sig" &&
                        listed.critical,
                    "Fixed signed world runtime file");
    file(tree, path, static_cast<std::uint64_t>(listed.size), listed.sha256);
    addPath(admitted, path);
    if (listed.path != kWorldImage) continue;
    Detail::require(listed.size > 0, "Nonempty signed world image");
    Publisher::verify(tree, path, pins, false);
    image = true;
  }
  Detail::require(image, "Signed world image present");
}

template <class Publisher>
void admitTools(const Tree& tree, const QuenfoldLauncher::ReleasePolicy& setupPolicy, AdmittedSet& admitted,
                std::span<const std::string_view> pins) {
  const std::string directory(kToolsDirectory);
  const std::string manifestPath = directory + "release-manifest.json";
  const std::string signaturePath = directory + "release-manifest.sig";
  if (!Detail::holds(tree, manifestPath)) return;
  const auto release =
      componentRelease(tree, manifestPath, signaturePath, QuenfoldSetupComponents::toolsPolicy(setupPolicy));
  QuenfoldSetupTools::shape(release);
  addPath(admitted, manifestPath);
  addPath(admitted, signaturePath);
  for (const auto& listed : release.files) {
    const std::string path = directory + listed.path;
    file(tree, path, static_cast<std::uint64_t>(listed.size), listed.sha256);
    addPath(admitted, path);
  }
  Publisher::verify(tree, std::string(kProvisioner), pins, false);
}

template void admitWorld<ProductionPublisher>(const Tree&, const QuenfoldLauncher::ReleasePolicy&, AdmittedSet&,
                                              std::span<const std::string_view>);
template void admitTools<ProductionPublisher>(const Tree&, const QuenfoldLauncher::ReleasePolicy&, AdmittedSet&,
                                              std::span<const std::string_view>);

void requireComponentContext(const Tree& tree, Mode mode, QuenfoldSetupComponents::Scope scope, bool brokerService) {
  const bool world = Detail::holds(tree, QuenfoldSetupComponents::kWorldManifest);
  const bool tools = Detail::holds(tree, QuenfoldSetupComponents::kToolsManifest);
  if (scope == QuenfoldSetupComponents::Scope::Components) {
    Detail::require(mode == Mode::Install && brokerService && world && tools,
                    "Local maintenance requires an existing admitted local environment and broker");
    return;
  }
  // The base scope does not depend on the broker service.
  if (mode == Mode::Uninstall)
    Detail::require(!world && !tools, "Player uninstall cannot remove separately maintained local components");
}

void requireComponentTransition(const Tree& installed, const Tree& staged, QuenfoldSetupComponents::Scope scope) {
  requireBase(scope);
  for (const auto& [path, object] : installed.objects) {
    if (!componentPath(path)) continue;
    // Identities differ by design: the staged tree holds copies.
    const Object& copy = staged.at(path);
    Detail::require(copy.directory == object.directory && copy.size == object.size && copy.digest == object.digest,
                    "Component maintenance preserves every unrelated byte");
  }
  for (const auto& [path, object] : staged.objects)
    Detail::require(!componentPath(path) || Detail::holds(installed, path),
                    "Component cannot introduce unrelated objects");
}

}  // namespace QuenfoldSetupMaintenance
