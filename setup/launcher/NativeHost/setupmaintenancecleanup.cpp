#include "launcher/NativeHost/setupmaintenancecleanup.h"

#include <functional>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenancepredicates.h"
#include "launcher/NativeHost/setupprogress.h"
#include "launcher/NativeHost/setupreservationcustody.h"
#include "launcher/NativeHost/setupreservations.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance::Detail {

void eraseOwned(const std::wstring& backup, const ObjectMap& old, const std::wstring& canonicalRoot,
                const ObjectMap& replacement, const CleanupPolicy& policy) {
  const PhaseScope phase(L"cleanup-verify");
  const bool reserved = hasReservations(old);
  // Held until the cleanup ends: nobody can write, rename or delete the canonical copies
  // while their archived originals are the only other copy.
  std::vector<QuenfoldLauncher::Handle> pinned;
  if (reserved) {
    require(!canonicalRoot.empty(), "Reservation cleanup requires surviving canonical copy");
    sameReservations(old, replacement);
    pinned = pinReservations(canonicalRoot, replacement, policy.check);
  }
  if (absent(backup)) {
    require(!reserved, "Original reservation archive must remain");
    return;
  }

  // A partial backup is what an interrupted cleanup leaves: objects may be missing, never changed.
  Tree archived = policy.scan(backup, true);
  matches(archived, old, true);
  if (reserved) {
    for (const auto& [key, object] : old) {
      if (!underReservation(key)) continue;
      const auto kept = archived.objects.find(key);
      require(kept != archived.objects.end(), "Required maintenance inventory object");
      require(kept->second.identity == object.identity && kept->second.digest == object.digest,
              "Original reservation objects remain archived");
    }
  }
  archived.handles.clear();

  setPhase(L"cleanup-delete");
  eraseRecorded(backup, archived.objects, [reserved](const std::string& key) {
    return reserved && (key.empty() || key == "broker" || underReservation(key));
  }, policy.beforeDelete);
}

void eraseRecorded(const std::wstring& root, const ObjectMap& objects, const std::function<bool(const std::string&)>& keep,
                   void (*beforeDelete)(const Object&), HANDLE parent) {
  // The inventory order puts every folder before what it holds; backwards, children go first.
  for (auto entry = objects.rbegin(); entry != objects.rend(); ++entry) {
    const auto& [key, object] = *entry;
    if (keep && keep(key)) continue;
    live(parent);
    if (beforeDelete != nullptr) beforeDelete(object);
    const std::wstring path = key.empty() ? root : QuenfoldLauncher::joinPath(root, wideName(object.name));
    const auto handle = open(path, object.directory, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    require(identity(handle.get()) == object.identity, "Retained maintenance deletion identity");
    remove(handle.get());
    advance(1, object.size);
  }
}

}  // namespace QuenfoldSetupMaintenance::Detail
