#include "launcher/NativeHost/pending.h"

using QuenfoldPending::NotBuilt;
using QuenfoldPending::Pins;

namespace QuenfoldSetupMaintenance {
// STUB until the maintenance transaction exists: every run reports a completed transaction
// with nothing to do (nothing uninstalled, nothing recovered). It reads no journal and changes
// nothing, so the install road passes through a real maintenance worker to provisioning.
Result execute(Mode, const QuenfoldSetupArchive::Archive&, const QuenfoldLauncher::ReleasePolicy&,
               const QuenfoldLauncher::ReleasePolicy&, Pins, HANDLE, const std::function<void()>&) {
  return Result{};
}
}  // namespace QuenfoldSetupMaintenance


