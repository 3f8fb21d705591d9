// Cleanup of the retired product: after the commit, the previous product sits in the backup
// root, and only what the journal recorded of it may be deleted. Each object is opened anew,
// proven by its identity to be the recorded one and deleted through that handle, children
// before their folders. When the previous product held the broker's reservations, the
// backup keeps them for good (with its root and "broker" folder), while their canonical
// copies under the product root stay pinned for the whole cleanup. Run again after an
// interruption, the cleanup deletes what is left.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"

namespace QuenfoldSetupMaintenance {

// The cleanup as it runs in the product: nothing comes between its steps.
struct NoInterruption {
  static void beforeDelete(const Object&) noexcept {}
};

namespace Detail {

struct CleanupPolicy {
  Tree (*scan)(const std::wstring&, bool) = nullptr;
  void (*check)(HANDLE, QuenfoldMachineStorage::ObjectRole, const std::string&) = nullptr;
  void (*beforeDelete)(const Object&) = nullptr;
};

void eraseOwned(const std::wstring& backup, const ObjectMap& old, const std::wstring& canonicalRoot,
                const ObjectMap& replacement, const CleanupPolicy& policy);

// Deletes the recorded objects below `root` (the root itself under the key ""), children
// before their folders, each opened anew and proven by its identity to be the recorded one
// before it is deleted through that handle. Objects whose key `keep` accepts stay. With a
// `parent`, the erase stops once that process has ended.
void eraseRecorded(const std::wstring& root, const ObjectMap& objects, const std::function<bool(const std::string&)>& keep,
                   void (*beforeDelete)(const Object&), HANDLE parent = nullptr);

}  // namespace Detail

// `old` and `replacement` are the journal's inventories; `canonicalRoot` is the product root,
// which holds the surviving canonical reservation copies. An Interruption policy's
// beforeDelete is called right before each object is opened for deletion.
template <class Authority, class Interruption = NoInterruption>
void eraseOwned(const std::wstring& backup, const ObjectMap& old, const std::wstring& canonicalRoot,
                const ObjectMap& replacement) {
  Detail::eraseOwned(backup, old, canonicalRoot, replacement,
                     Detail::CleanupPolicy{&scan<Authority>, &Detail::checkAuthority<Authority>,
                                           &Interruption::beforeDelete});
}

}  // namespace QuenfoldSetupMaintenance
