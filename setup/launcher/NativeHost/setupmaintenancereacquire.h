// Re-acquisition: before a transaction acts on an inventory it kept, it proves that the
// inventory still describes the disk. The kept handles must be exactly the kept objects, none
// changed in kind, link count or size; a new walk of the root by path must reach those same
// objects and nothing else. The result is a fresh inventory with new handles that carries the
// kept digests (no content is read again); the kept tree is only read.
#pragma once

#include <windows.h>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"

namespace QuenfoldSetupMaintenance {

namespace Detail {
// The kept handles are live, distinct and exactly the kept objects, each unchanged.
void proveRetained(const Tree& retained);

// The visitor of the new walk: every entry found must be a kept object, the same one.
struct Reacquisition {
  const ObjectMap* retained;
  void operator()(HANDLE object, Object& entry) const;
};
}  // namespace Detail

// Authority is the one the kept tree was taken with.
template <class Authority>
Tree reacquire(const Tree& retained, bool deleteAccess) {
  Detail::proveRetained(retained);
  Tree fresh = inspectTree<Authority>(retained.root, deleteAccess, Detail::Reacquisition{&retained.objects});
  Detail::require(fresh.objects.size() == retained.objects.size(), "Complete retained maintenance inventory");
  return fresh;
}

}  // namespace QuenfoldSetupMaintenance
