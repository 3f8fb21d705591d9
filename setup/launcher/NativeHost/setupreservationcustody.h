// Custody of the broker's reservation records across a maintenance transaction: they are
// cloned into a staging root byte for byte with their exact descriptors, and the originals
// under the product root are pinned (opened without write or delete sharing) and proven to be
// exactly the recorded ones, no record added or lost, for as long as the caller holds them.
// Nothing here changes the product root.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setupreservations.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldSetupMaintenance {

namespace Detail {
using CloneReservation = QuenfoldLauncher::Handle (*)(HANDLE source, const std::wstring& target, bool directory);
void copyReservations(const Tree& retained, const std::wstring& staging, HANDLE parent,
                      void (*createDirectory)(const std::wstring&), CloneReservation clone);

// A creation policy may bring its own reservation clone (tests make a copy that is not exact);
// the product's policy clones with QuenfoldSetupReservations::clone.
template <class Creation>
constexpr CloneReservation reservationClone() {
  if constexpr (requires { &Creation::clone; })
    return &Creation::clone;
  else
    return &QuenfoldSetupReservations::clone;
}
std::vector<QuenfoldLauncher::Handle> pinReservations(
    const std::wstring& product, const ObjectMap& expected,
    void (*authority)(HANDLE, QuenfoldMachineStorage::ObjectRole, const std::string&));
}  // namespace Detail

// Clones every reservation object of the retained tree into the staging root, roots before
// their records, after proving each source is still the inventoried object and content.
// `parent` (or null) is the process that asked for the work; its end stops the copy.
template <class Creation>
void copyReservations(const Tree& retained, const std::wstring& staging, HANDLE parent) {
  Detail::copyReservations(retained, staging, parent, &Creation::directory, Detail::reservationClone<Creation>());
}

// Opens, proves and pins every expected reservation object under the product root and returns
// the handles; while they are held nobody can write, delete or rename the objects.
template <class Authority>
std::vector<QuenfoldLauncher::Handle> pinReservations(const std::wstring& product, const ObjectMap& expected) {
  return Detail::pinReservations(product, expected, &Detail::checkAuthority<Authority>);
}

}  // namespace QuenfoldSetupMaintenance
