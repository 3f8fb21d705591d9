#include "launcher/NativeHost/uninstall/purge_maintenance_authority.h"

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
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

}  // namespace QuenfoldFullPurgeNative
