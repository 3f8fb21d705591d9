#include "launcher/NativeHost/uninstall/purge_maintenance_authority.h"

#include <optional>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_private_acl.h"
#include "launcher/NativeHost/uninstall/purge_worker_publisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {
namespace {
using QuenfoldMachineStorage::ObjectRole;

class MaintenanceTrust final : public PurgeTrust {
 public:
  bool owner(PSID sid, ObjectRole role) const override {
    return machine.contains(sid, role) || (role == ObjectRole::SealedFile && administrator(sid));
  }
  bool writer(PSID sid, ObjectRole role) const override { return machine.contains(sid, role); }
};
}  // namespace

template <>
QuenfoldMachineStorage::Verdict inspectDescriptor<MaintenanceAuthority>(PSECURITY_DESCRIPTOR descriptor, ObjectRole role) {
  return QuenfoldMachineStorage::inspectDescriptor(descriptor, role, &threadTrust<MaintenanceTrust>);
}

void MaintenanceAuthority::inspectAt(HANDLE object, ObjectRole role, const std::string& name) {
  if (QuenfoldLauncher::lowerAscii(name) != kCompanionStatePath) {
    QuenfoldSetupMaintenance::Detail::authority(object, role);
    return;
  }
  require(role == ObjectRole::SealedFile, "Companion state is a sealed file");
  requireAccepted(QuenfoldMachineStorage::inspectObject(object, role, &threadTrust<MaintenanceTrust>), "Companion state authority");
}

void validateMaintenanceWorkersLayout(const QuenfoldSetupMaintenance::ObjectMap& objects,
                                      const QuenfoldSetupMaintenance::ObjectMap* records, EvidenceTable table) {
  for (const auto& [key, object] : objects) {
    const std::string& name = object.name;
    if (name.empty()) {
      require(object.directory, "Workers root is a folder");
      continue;
    }
    const std::size_t slash = name.find('/');
    require(QuenfoldSetupMaintenance::Detail::canonicalGuid(QuenfoldLauncher::widen(name.substr(0, slash))),
            "Worker folder is a canonical GUID");
    if (embeddedEvidence(object, table) != nullptr || systemFixtureEvidence(object, records)) continue;
    if (slash == std::string::npos) {
      require(object.directory, "Worker GUID is a folder");
      continue;
    }
    require(!object.directory && QuenfoldLauncher::lowerAscii(name.substr(slash + 1)) == "quenfold.setup.exe",
            "Only the cached worker below its folder");
  }
}

void verifyMaintenanceWorkers(const QuenfoldSetupMaintenance::Tree& tree, std::span<const std::string_view> pins,
                              std::vector<QuenfoldLauncher::Handle>* retained, const WorkerEvidence& evidence) {
  namespace Detail = QuenfoldSetupMaintenance::Detail;
  std::optional<SystemFixtureEvidence> fixture;
  for (const auto& [key, object] : tree.objects)
    if (systemFixtureEntry(object.name)) {
      fixture.emplace(evidence.manifest);
      break;
    }
  const QuenfoldSetupMaintenance::ObjectMap* records = fixture ? &fixture->records : nullptr;
  validateMaintenanceWorkersLayout(tree.objects, records, evidence.table);

  const std::wstring embeddedFolder = embeddedEvidenceFolder();
  std::vector<QuenfoldLauncher::Handle> embedded;
  std::uint32_t ordinal = 0;
  for (const auto& [key, object] : tree.objects) {
    if (fixture && fixture->records.contains(object.name)) {
      fixture->retainCopy(object);
    } else if (embeddedEvidence(object, evidence.table) != nullptr) {
      if (embedded.empty()) {
        auto folder = Detail::open(embeddedFolder, true, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ);
        PurgeCustody::privateAcl(folder.get());
        embedded.push_back(std::move(folder));
      }
      embedded.push_back(preservedEvidenceCopy(embeddedFolder, object, evidence.table));
    } else if (!object.directory) {
      std::wstring path = QuenfoldLauncher::joinPath(tree.root, Detail::wideName(object.name));
      for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
      const auto worker = verifyCachedWorkerPublisher(path, pins, ++ordinal);
      require(Detail::identity(worker.get()) == object.identity, "Cached worker is the inventoried file");
      Detail::role(path, L"Quenfold.Setup");
    }
  }
  for (auto& handle : embedded) retained->push_back(std::move(handle));
  if (fixture)
    for (auto& handle : fixture->handles) retained->push_back(std::move(handle));
}

}  // namespace QuenfoldFullPurgeNative
