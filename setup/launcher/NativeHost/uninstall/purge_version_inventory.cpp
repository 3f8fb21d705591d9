#include "launcher/NativeHost/uninstall/purge_version_inventory.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"

namespace QuenfoldFullPurgeNative {

std::string versionText(const PurgeFileVersion::Version& version) {
  return nlohmann::json::array({version.volumeSerial, version.fileIndexHigh, version.fileIndexLow, version.attributes,
                                version.size, version.journalId, version.usn})
      .dump();
}

std::string versionDigestOf(const PurgeFileVersion::Version& version) {
  const std::string text = versionText(version);
  return QuenfoldSetupMaintenance::Detail::hash(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void versionDigest(PurgeFileVersion::RootCapture& capture, HANDLE file, QuenfoldSetupMaintenance::Object& object) {
  if (object.directory) return;
  object.digest = versionDigestOf(capture.capture(file));
  object.hashed = false;
}

QuenfoldSetupMaintenance::Tree scanVersioned(const std::wstring& root, bool deleteAccess) {
  PurgeFileVersion::RootCapture capture(root);
  QuenfoldSetupMaintenance::Tree tree = QuenfoldSetupMaintenance::inspectTree<InertScanAuthority<CacheAuthority>>(
      root, deleteAccess,
      [&capture](HANDLE file, QuenfoldSetupMaintenance::Object& object) { versionDigest(capture, file, object); });
  QuenfoldSetupMaintenance::TreeRollback rollback(&tree);
  capture.finish();
  rollback.committed = true;
  return tree;
}

void requireEvidenceKind(const QuenfoldSetupMaintenance::ObjectMap& objects, bool versioned) {
  for (const auto& [key, object] : objects)
    if (!object.directory) require(object.hashed != versioned, "Inventory evidence kind of its root");
}

}  // namespace QuenfoldFullPurgeNative
