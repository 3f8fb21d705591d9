// Erasing what the purge admitted. Nothing is deleted by path: an object goes only when it is
// in the root's sealed inventory, when a fresh acquisition of the root with delete access
// matches that inventory, and when a handle opened on it again shows the inventoried identity;
// it is then deleted through that handle, children before the folders that hold them. The
// acquisition's own handle on each object (its lease) is closed right after the object is
// marked, so that the object disappears with the re-opened handle.
//
// An erase cut short is finished by repeating it: an absent root ends it at once, otherwise
// the partial match accepts what is already gone and deletes the rest.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenancepredicates.h"
#include "launcher/NativeHost/setupmaintenancereacquire.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/uninstall/purge_services.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldFullPurgeNative {

// Which part of a root one erase takes.
enum class Portion : std::uint32_t {
  WithoutReservations = 0,  // every object outside the reserved set
  Reservations = 1,         // only the objects of the reserved set
  Whole = 2,                // every object, the root folder included
};

// The reserved set of the product root: the root folder, "broker", and the broker's
// reservation folders with everything below them.
bool reserved(std::string_view key);
bool takes(Portion portion, std::string_view key);
// "product" erases without the reservations, "reservations" only them, any other root whole.
Portion portionOf(std::string_view alias);

struct IdentityLess {
  bool operator()(const QuenfoldSetupMaintenance::Detail::Identity& a,
                  const QuenfoldSetupMaintenance::Detail::Identity& b) const noexcept;
};
// File identity -> position of the handle in a tree's handle vector.
using LeaseIndex = std::map<QuenfoldSetupMaintenance::Detail::Identity, std::size_t, IdentityLess>;
using Leases = std::vector<std::unique_ptr<QuenfoldLauncher::Handle>>;
using IdentityOf = QuenfoldSetupMaintenance::Detail::Identity (*)(HANDLE);

// Every entry must hold a live handle, and no two may name one file.
LeaseIndex indexLeases(const Leases& handles, IdentityOf identity = &QuenfoldSetupMaintenance::Detail::identity);
// Closes the lease on the identity and forgets it; a lease not held fails.
void releaseLease(Leases& handles, LeaseIndex& index, const QuenfoldSetupMaintenance::Detail::Identity& identity);

namespace Detail {
// The objects of `current` that the portion takes, last to first in path order, each re-opened,
// proven and deleted through its own handle; `current` is consumed.
void eraseTree(const std::wstring& root, QuenfoldSetupMaintenance::Tree& current, Portion portion);
}  // namespace Detail

// Erases the admitted portion of a machine root. `backend.authorize(root, inventory, portion)`
// proves the root and its sealed inventory before anything is touched. `retained`, the root's
// inventory held since capture, is re-acquired with delete access; without one the root is
// walked afresh, except under an authority that never reads content (the setup cache's inert
// inventory), whose root is erased only from its capture. Either way the tree must match the
// inventory, objects already gone aside.
template <class Authority, class Backend>
void eraseAdmitted(const std::wstring& root, const QuenfoldSetupMaintenance::ObjectMap& inventory, Portion portion,
                   bool confirmation, Backend& backend, QuenfoldSetupMaintenance::Tree* retained) {
  require(confirmation, "Confirmed purge erase");
  backend.authorize(root, inventory, portion);
  if (QuenfoldSetupMaintenance::Detail::absent(root)) return;
  if constexpr (!QuenfoldSetupMaintenance::Detail::fileDataAccess<Authority>())
    require(retained != nullptr, "Inert root erased only from its capture");
  QuenfoldSetupMaintenance::Tree current =
      retained != nullptr ? QuenfoldSetupMaintenance::reacquire<Authority>(*retained, true)
                          : QuenfoldSetupMaintenance::scan<Authority>(root, true);
  QuenfoldSetupMaintenance::matches(current, inventory, true);
  if (retained != nullptr) {
    retained->handles.clear();
    retained->objects.clear();
  }
  Detail::eraseTree(root, current, portion);
}

// Erases a personal root; the thread already impersonates the original user `sid`. Every
// object goes through the scan's own handle on it.
void eraseProfile(const std::wstring& root, const QuenfoldSetupMaintenance::ObjectMap& inventory, PSID sid);

// The product root with the broker stopped, re-acquired from `retained` with delete access and
// matching the sealed inventory completely.
QuenfoldSetupMaintenance::Tree acquireStoppedProduct(const ServiceScope& services,
                                                     const QuenfoldSetupMaintenance::Tree& retained,
                                                     const QuenfoldSetupMaintenance::ObjectMap& sealed);

// The quarantine of the product root: no game runs, the broker is stopped, and the root's
// retained tree is replaced by handles with delete access. An absent root passes only when it
// had nothing sealed.
void quarantineProduct(const ServiceScope& services, const std::wstring& root,
                       const QuenfoldSetupMaintenance::ObjectMap& sealed,
                       std::optional<QuenfoldSetupMaintenance::Tree>& retained);

// The readback of the "product" erase: the root inventoried afresh holds only the reserved set.
bool onlyReservedRemain(const std::wstring& root);

}  // namespace QuenfoldFullPurgeNative
