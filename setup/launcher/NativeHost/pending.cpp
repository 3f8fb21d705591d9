#include "launcher/NativeHost/pending.h"

using QuenfoldPending::NotBuilt;
using QuenfoldPending::Pins;

namespace QuenfoldSetupMaintenanceWorker {
int runService(const Invocation&, Pins, const Engine&) { throw NotBuilt("maintenance worker service"); }
// STUB until the maintenance worker exists: every pass reports a completed transaction with
// nothing to do (nothing uninstalled, nothing recovered). It starts no worker, reads no
// journal and changes nothing, so the install road can reach installation provisioning.
QuenfoldSetupMaintenance::Result run(QuenfoldSetupMaintenance::Mode, Pins, HANDLE) {
  return QuenfoldSetupMaintenance::Result{};
}
}  // namespace QuenfoldSetupMaintenanceWorker

namespace QuenfoldSetupMaintenance {
Result execute(Mode, const QuenfoldSetupArchive::Archive&, const QuenfoldLauncher::ReleasePolicy&,
               const QuenfoldLauncher::ReleasePolicy&, Pins, HANDLE, const std::function<void()>&) {
  throw NotBuilt("maintenance transaction");
}
}  // namespace QuenfoldSetupMaintenance

namespace QuenfoldLot1Phase {
QuenfoldSetupMaintenance::Result runApproved(QuenfoldSetupMaintenance::Mode, const QuenfoldLauncher::ReleasePolicy&, Pins,
                                             HANDLE) {
  throw NotBuilt("LOT1 phase");
}
}  // namespace QuenfoldLot1Phase

namespace QuenfoldBroker::Windows {
void migrateLauncherSeed(const QuenfoldLauncher::ReleasePolicy&, Pins, HANDLE) { throw NotBuilt("machine updater"); }
}  // namespace QuenfoldBroker::Windows


