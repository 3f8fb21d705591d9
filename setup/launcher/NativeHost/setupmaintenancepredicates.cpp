#include "launcher/NativeHost/setupmaintenancepredicates.h"

#include "launcher/NativeHost/hostfailures.h"

namespace QuenfoldSetupMaintenance {

void matches(const Tree& tree, const ObjectMap& expected, bool partial) {
  Detail::require(partial || expected.size() == tree.objects.size(), "Complete maintenance recovery inventory");
  for (const auto& [key, object] : tree.objects) {
    const auto recorded = expected.find(key);
    Detail::require(recorded != expected.end() && recorded->second.identity == object.identity &&
                        recorded->second.directory == object.directory && recorded->second.size == object.size &&
                        recorded->second.digest == object.digest && recorded->second.hashed == object.hashed,
                    "Maintenance recovery object identity/content kind");
  }
}

}  // namespace QuenfoldSetupMaintenance
