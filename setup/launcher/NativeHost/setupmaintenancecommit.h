// The commit of a maintenance transaction and its recovery backup. The installed product
// root becomes the backup root and the staged replacement becomes the product root, by two
// renames of open directory handles, each after a full inventory of the directory that moves
// (held with delete access until just before the rename, so nothing inside changes unseen).
// A directory is recognised by the identity of its root, which a rename keeps: run again
// after an interruption anywhere, the commit finds which renames have happened and does the
// rest. Neither rename ever replaces an existing target.
#pragma once

#include <string>

#include "launcher/NativeHost/setupmaintenancejournal.h"
#include "launcher/NativeHost/setupmaintenancereacquire.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"

namespace QuenfoldSetupMaintenance {

namespace Detail {

// The authority's operations without its type.
struct RootPolicy {
  Tree (*scan)(const std::wstring&, bool) = nullptr;
  Tree (*reacquire)(const Tree&, bool) = nullptr;
  void (*check)(HANDLE, QuenfoldMachineStorage::ObjectRole, const std::string&) = nullptr;
};

template <class Authority>
RootPolicy rootPolicy() {
  return RootPolicy{&QuenfoldSetupMaintenance::scan<Authority>, &QuenfoldSetupMaintenance::reacquire<Authority>,
                    &checkAuthority<Authority>};
}

bool rootMatches(const std::wstring& path, const ObjectMap& expected, const RootPolicy& policy);
Tree commitRoots(const std::wstring& product, const std::wstring& backup, const std::wstring& staging,
                 const Journal& journal, const RootPolicy& policy);
bool reservationsArchived(const std::wstring& backup, const ObjectMap& old, const RootPolicy& policy);

}  // namespace Detail

// The directory at `path` is the very directory whose root `expected` recorded (by identity,
// whatever it holds now); false when the path is absent.
template <class Authority>
bool rootMatches(const std::wstring& path, const ObjectMap& expected) {
  return Detail::rootMatches(path, expected, Detail::rootPolicy<Authority>());
}

// Performs or completes the swap of the journal's roots and returns the inventory of the new
// product root (every object held open, without delete access).
template <class Authority>
Tree commitRoots(const std::wstring& product, const std::wstring& backup, const std::wstring& staging,
                 const Journal& journal) {
  return Detail::commitRoots(product, backup, staging, journal, Detail::rootPolicy<Authority>());
}

// Every object of the held tree is still exactly what it inventoried.
void revalidate(const Tree& tree);

// Whether the backup root is in its final state after cleanup: gone when the previous
// product had no reservations; otherwise the reservation custody skeleton that still holds
// every recorded reservation object.
template <class Authority>
bool reservationsArchived(const std::wstring& backup, const ObjectMap& old) {
  return Detail::reservationsArchived(backup, old, Detail::rootPolicy<Authority>());
}

}  // namespace QuenfoldSetupMaintenance
