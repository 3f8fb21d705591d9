#include "launcher/NativeHost/uninstall/purge_backend.h"

#include "launcher/NativeHost/setupmaintenancewalk.h"

namespace QuenfoldFullPurgeNative {

nlohmann::json Backend::describeLimits() const {
  nlohmann::json limits = report.result();
  limits["measuredRoots"] = measuredRoots;
  limits["rootObjectLimit"] = QuenfoldSetupMaintenance::Detail::kInventoryObjects;
  limits["planPlaintextLimit"] = kPlanPlain;
  limits["planShardPlaintextLimit"] = kPlanPartPlain;
  limits["planIndexLimit"] = kPlanIndexCipher;
  return limits;
}

nlohmann::json Backend::loadPlan() const {
  const PlanStorage storage{stagingDirectory};
  return ShardedPlan<PlanStorage>(storage).load();
}

}  // namespace QuenfoldFullPurgeNative
