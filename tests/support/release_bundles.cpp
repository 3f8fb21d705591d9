#include "support/release_bundles.h"

#include "support/identity.h"
#include "support/images.h"
#include "support/signing.h"

namespace quenfold::testing {
namespace fs = std::filesystem;

// Reads each image from the build folder once. The returned reference stays valid while other
// images are added, because std::map never moves its elements.
const std::string& standinImage(const std::string& name) {
  static std::map<std::string, std::string> images;
  auto it = images.find(name);
  if (it == images.end()) it = images.emplace(name, readBytes(fs::path(QUENFOLD_BUILD_DIR) / name)).first;
  return it->second;
}

nlohmann::ordered_json launcherBundleManifest(const LauncherBundle& bundle) {
  auto manifest = launcherManifest();
  manifest["releaseSequence"] = bundle.sequence;
  manifest["buildId"] = bundle.buildId;
  auto files = nlohmann::ordered_json::array(
      {releaseFileFor("Quenfold.Launcher.exe", standinImage("QuenfoldLauncher")),
       releaseFileFor("Quenfold.UpdateHelper.exe", standinImage("QuenfoldUpdateHelper"), bundle.helperCritical)});
  for (const auto& [path, bytes] : bundle.extra) files.push_back(releaseFileFor(path, bytes));
  // Replaces the single sample entry of launcherManifest; fields not set here, such as keyId and
  // "delete", keep the template's values.
  manifest["files"] = files;
  return manifest;
}

SignedManifest writeLauncherBundle(SealedTree& tree, const std::string& folder, const LauncherBundle& bundle) {
  const auto signedManifest = signManifest(launcherBundleManifest(bundle));
  // Writes the very text that was signed; dumping the document again with other formatting would
  // break the signature.
  tree.file(folder + "/release-manifest.json", signedManifest.text);
  tree.file(folder + "/release-manifest.sig",
            std::string(signedManifest.signature.begin(), signedManifest.signature.end()));
  tree.file(folder + "/payload/Quenfold.Launcher.exe", standinImage("QuenfoldLauncher"));
  tree.file(folder + "/payload/Quenfold.UpdateHelper.exe", standinImage("QuenfoldUpdateHelper"));
  for (const auto& [path, bytes] : bundle.extra) tree.file(folder + "/payload/" + path, bytes);
  return signedManifest;
}

std::string launcherImageSignedBy(const fs::path& scratch, const std::string& signer) {
  fs::create_directories(scratch);
  // The name depends on the signer alone, so a repeated call reuses the path and starts again from
  // fresh image bytes.
  const fs::path image = scratch / ("launcher-" + (signer.empty() ? std::string("unsigned") : signer));
  writeBytes(image, standinImage("QuenfoldLauncher"));
  if (signer.empty()) {
    stripSignature(image);
  } else {
    signImage(image, signer);
  }
  return readBytes(image);
}

void SealedProductTest::SetUp() {
  MachineTest::SetUp();
  assumeIdentity("system", 0);
  tree_.emplace(L"C:\\Program Files\\Quenfold");
  pin_ = pinOf("publisher");
  // The view points into pin_, so it has to be set after pin_ and set again whenever pin_ changes.
  pinView_ = pin_;
}

void SealedProductTest::TearDown() {
  tree_.reset();
  MachineTest::TearDown();
}

fs::path SealedProductTest::host(const std::string& relative) const {
  return machine() / "c" / "Program Files" / "Quenfold" / relative;
}

}  // namespace quenfold::testing
