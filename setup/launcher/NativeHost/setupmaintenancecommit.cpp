#include "launcher/NativeHost/setupmaintenancecommit.h"

#include <optional>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenancepredicates.h"
#include "launcher/NativeHost/setupreservations.h"

namespace QuenfoldSetupMaintenance {
namespace Detail {
namespace {

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

// Renames the directory at `from` to `to` through its own handle. Windows refuses to rename a
// directory while anything below it is open, so the handles that kept its inventory pinned
// are closed first, right after the directory itself was opened for the rename.
void moveRoot(const std::wstring& from, const std::wstring& to, Tree& pinned) {
  const auto root = open(from, true, GENERIC_READ | DELETE, kShare);
  pinned.handles.clear();
  rename(root.get(), to, false);
}

}  // namespace

bool rootMatches(const std::wstring& path, const ObjectMap& expected, const RootPolicy& policy) {
  if (absent(path)) return false;
  const auto root = open(path, true, GENERIC_READ, kShare);
  policy.check(root.get(), QuenfoldMachineStorage::ObjectRole::SealedDirectory, std::string());
  const auto recorded = expected.find(std::string());
  require(recorded != expected.end(), "Maintenance expected root");
  return identity(root.get()) == recorded->second.identity;
}

Tree commitRoots(const std::wstring& product, const std::wstring& backup, const std::wstring& staging,
                 const Journal& journal, const RootPolicy& policy) {
  const ObjectMap& old = journal.old;
  const ObjectMap& replacement = journal.replacement;
  sameReservations(old, replacement);

  // Held with delete access from its inventory before the first rename to the second.
  std::optional<Tree> staged;
  if (rootMatches(product, old, policy)) {
    require(absent(backup), "Do not replace a foreign maintenance backup");
    staged = policy.scan(staging, true);
    matches(*staged, replacement, false);
    Tree current = policy.scan(product, true);
    matches(current, old, false);
    moveRoot(product, backup, current);
  } else {
    require(absent(product) || rootMatches(product, replacement, policy), "Unknown maintenance commit root");
  }

  require(rootMatches(backup, old, policy), "Exact previous product retained for recovery");
  if (absent(product)) {
    Tree moving;
    if (staged) {
      moving = policy.reacquire(*staged, false);
      staged.reset();
    } else {
      moving = policy.scan(staging, true);
      matches(moving, replacement, false);
    }
    moveRoot(staging, product, moving);
  }

  Tree result = policy.scan(product, false);
  matches(result, replacement, false);
  return result;
}

bool reservationsArchived(const std::wstring& backup, const ObjectMap& old, const RootPolicy& policy) {
  if (!hasReservations(old)) return absent(backup);
  if (absent(backup)) return false;
  const Tree archived = policy.scan(backup, false);
  matches(archived, old, true);
  if (!reservationSkeleton(archived.objects)) return false;
  for (const auto& [key, object] : old) {
    if (!underReservation(key)) continue;
    const auto kept = archived.objects.find(key);
    if (kept == archived.objects.end() || !(kept->second.identity == object.identity) ||
        kept->second.digest != object.digest)
      return false;
  }
  return true;
}

}  // namespace Detail

void revalidate(const Tree& tree) { reacquire<ProductionAuthority>(tree, false); }

}  // namespace QuenfoldSetupMaintenance
