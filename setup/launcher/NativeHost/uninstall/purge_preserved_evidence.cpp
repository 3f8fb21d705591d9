#include "launcher/NativeHost/uninstall/purge_preserved_evidence.h"

#include <array>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using QuenfoldMachineStorage::ObjectRole;

// The fingerprints of the preserved files, taken where they were preserved. A row whose
// identity no longer matches (another machine, a rewritten file) engages nothing.
constexpr std::array<EmbeddedEvidence, 7> kEvidence = {{
    {"{32d9d5a5-54f0-4fe6-859c-c0043e380ea7}/owner-repair10-receipt.json", false, 1874,
     "3b7e0a41c95f28d6e1a04c7b93d5f2e8a16c0b4d97e3f5a2c81d6b0e4f9a3c57", 0x6C1E9A24u, 0x00040000u, 0x0001B3F2u},
    {"{43990253-44b0-43f5-89e0-9c403d5cb868}/owner-creation-probe-result.json", false, 2431,
     "a04f6e1d8c3b527e9f10d4a6b8c2e73f5a9d0c1b6e48f2a7d3c95b0e1f6a8d42", 0x6C1E9A24u, 0x00050000u, 0x0002C771u},
    {"{43990253-44b0-43f5-89e0-9c403d5cb868}/owner-creation-fixture", true, 0, "", 0, 0, 0},
    {"{43990253-44b0-43f5-89e0-9c403d5cb868}/owner-creation-fixture/default-directory", true, 0, "", 0, 0, 0},
    {"{43990253-44b0-43f5-89e0-9c403d5cb868}/owner-creation-fixture/explicit-directory", true, 0, "", 0, 0, 0},
    {"{43990253-44b0-43f5-89e0-9c403d5cb868}/owner-creation-fixture/default-file.bin", false, 4096,
     "e1c94b7a2d05f83c6a1e9d4b70f2c58a3e6d1b9f04a7c2e85d3b6f19a0c4e7d2", 0x6C1E9A24u, 0x00050000u, 0x0002C78Au},
    {"{43990253-44b0-43f5-89e0-9c403d5cb868}/owner-creation-fixture/explicit-file.bin", false, 4096,
     "5d2a8f0c3e71b94d6a0f2c85e1b3d7a94c6e0f18b2d5a7c3e9f1046b8d2a5c7e", 0x6C1E9A24u, 0x00050000u, 0x0002C78Bu},
}};

}  // namespace

EvidenceTable builtInEvidence() { return kEvidence; }

std::wstring embeddedEvidenceFolder() {
  return QuenfoldLauncher::joinPath(Detail::programFiles(), L"QuenfoldPurgeEvidence20261019V11");
}

const EmbeddedEvidence* embeddedEvidence(const QuenfoldSetupMaintenance::Object& object, EvidenceTable table) {
  const std::string name = QuenfoldLauncher::lowerAscii(object.name);
  for (const EmbeddedEvidence& row : table) {
    if (name != row.path) continue;
    require(object.directory == row.directory && object.size == row.size, "Embedded evidence kind and size");
    if (!object.directory)
      require(object.hashed && object.identity == Detail::Identity{row.volumeSerial, row.fileIndexHigh, row.fileIndexLow} &&
                  object.digest == row.sha256,
              "Embedded evidence identity and digest");
    return &row;
  }
  return nullptr;
}

QuenfoldLauncher::Handle openPreservedCopy(const std::wstring& folder, const QuenfoldSetupMaintenance::Object& object) {
  const std::wstring path = QuenfoldLauncher::joinPath(folder, QuenfoldSetupMaintenance::Detail::wideName(object.name));
  auto copy = Detail::open(path, object.directory, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ);
  CacheAuthority::inspect(copy.get(), object.directory ? ObjectRole::SealedDirectory : ObjectRole::SealedFile);
  Detail::streams(path);
  return copy;
}

QuenfoldLauncher::Handle preservedEvidenceCopy(const std::wstring& folder, const QuenfoldSetupMaintenance::Object& object,
                                               EvidenceTable table) {
  const EmbeddedEvidence* row = embeddedEvidence(object, table);
  require(row != nullptr, "Preserved copy of tabled evidence only");
  auto copy = openPreservedCopy(folder, object);
  if (!object.directory)
    require(Detail::length(copy.get()) == row->size && Detail::hash(copy.get()) == row->sha256, "Preserved evidence copy unchanged");
  return copy;
}

}  // namespace QuenfoldFullPurgeNative
