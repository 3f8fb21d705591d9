// Signed launcher release bundles on a sealed product tree, for the tests of pinned bundles
// and of the seed migration: release-manifest.json and release-manifest.sig signed with the
// build tree's launcher key, and a payload of the two signed stand-in images (the launcher
// and the real update helper) plus whatever a test adds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/machine_fixture.h"
#include "support/release_manifest.h"
#include "support/sealed_tree.h"

namespace quenfold::testing {

struct LauncherBundle {
  std::int64_t sequence = 13;
  std::string buildId = "20240506.1-launcher";
  bool helperCritical = true;
  // Further payload files ('/'-separated relative path → bytes), listed in the manifest.
  std::map<std::string, std::string> extra;
};

// The bytes of a built stand-in program ("QuenfoldLauncher", "QuenfoldUpdateHelper"), signed
// by the build's publisher.
const std::string& standinImage(const std::string& name);

// The manifest of the bundle before signing.
nlohmann::ordered_json launcherBundleManifest(const LauncherBundle& bundle);

// Writes the bundle under `folder` (relative to the tree's root) and answers what was signed.
SignedManifest writeLauncherBundle(SealedTree& tree, const std::string& folder, const LauncherBundle& bundle);

// The bytes of the launcher image re-signed by `signer` of the build's PKI, or unsigned when
// `signer` is empty; `scratch` is a host folder for the work.
std::string launcherImageSignedBy(const std::filesystem::path& scratch, const std::string& signer);

// A fresh machine with the sealed product root C:\Program Files\Quenfold, the test running
// as LocalSystem in session 0 like the maintenance worker, and the build's publisher pin.
class SealedProductTest : public MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  SealedTree& tree() { return *tree_; }
  // The host path of a '/'-separated path below the product root.
  std::filesystem::path host(const std::string& relative) const;
  std::span<const std::string_view> pins() const { return {&pinView_, 1}; }

 private:
  std::optional<SealedTree> tree_;
  std::string pin_;
  std::string_view pinView_;
};

}  // namespace quenfold::testing
