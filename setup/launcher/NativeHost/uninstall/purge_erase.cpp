#include "launcher/NativeHost/uninstall/purge_erase.h"

#include <windows.h>

#include <iterator>
#include <tuple>
#include <utility>

#include "launcher/NativeHost/setupmaintenancebroker.h"
#include "launcher/NativeHost/setupreservations.h"
#include "launcher/NativeHost/uninstall/purge_scan_profile.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {

using QuenfoldSetupMaintenance::ObjectMap;
using QuenfoldSetupMaintenance::Tree;
using QuenfoldSetupMaintenance::Detail::Identity;
namespace Maintenance = QuenfoldSetupMaintenance::Detail;

namespace {

// DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES: enough to prove an object and delete it.
constexpr DWORD kEraseAccess = 0x00030080;

bool live(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

std::wstring objectPath(const std::wstring& root, const std::string& name) {
  return name.empty() ? root : QuenfoldLauncher::joinPath(root, QuenfoldSetupMaintenance::Detail::wideName(name));
}

}  // namespace

bool reserved(std::string_view key) {
  const std::string folded = QuenfoldLauncher::lowerAscii(key);
  return folded.empty() || folded == "broker" || QuenfoldSetupMaintenance::underReservation(folded);
}

bool takes(Portion portion, std::string_view key) {
  switch (portion) {
    case Portion::WithoutReservations:
      return !reserved(key);
    case Portion::Reservations:
      return reserved(key);
    case Portion::Whole:
      return true;
  }
  return false;
}

Portion portionOf(std::string_view alias) {
  if (alias == "product") return Portion::WithoutReservations;
  if (alias == "reservations") return Portion::Reservations;
  return Portion::Whole;
}

bool IdentityLess::operator()(const Identity& a, const Identity& b) const noexcept {
  return std::tie(a.volumeSerial, a.fileIndexHigh, a.fileIndexLow) < std::tie(b.volumeSerial, b.fileIndexHigh, b.fileIndexLow);
}

LeaseIndex indexLeases(const Leases& handles, IdentityOf identity) {
  LeaseIndex index;
  for (std::size_t position = 0; position < handles.size(); ++position) {
    const auto& entry = handles[position];
    require(entry != nullptr && live(entry->get()), "Held purge lease");
    require(index.emplace(identity(entry->get()), position).second, "One purge lease per file");
  }
  return index;
}

void releaseLease(Leases& handles, LeaseIndex& index, const Identity& identity) {
  const auto found = index.find(identity);
  require(found != index.end(), "Indexed purge lease");
  auto& entry = handles[found->second];
  require(entry != nullptr && live(entry->get()), "Purge lease still held");
  std::unique_ptr<QuenfoldLauncher::Handle> lease = std::move(entry);
  index.erase(found);
  lease.reset();  // the handle closes here
}

namespace Detail {

void eraseTree(const std::wstring& root, Tree& current, Portion portion) {
  LeaseIndex index = indexLeases(current.handles);
  for (auto it = current.objects.rbegin(); it != current.objects.rend(); ++it) {
    const auto& [key, object] = *it;
    if (!takes(portion, key)) continue;
    QuenfoldLauncher::Handle handle =
        Maintenance::open(objectPath(root, object.name), object.directory, kEraseAccess, FILE_SHARE_READ | FILE_SHARE_DELETE);
    require(Maintenance::identity(handle.get()) == object.identity, "Re-opened purge object is the inventoried one");
    Maintenance::remove(handle.get());
    releaseLease(current.handles, index, object.identity);
  }
  // The leases of objects the portion did not take close with the tree.
  current = Tree{};
}

}  // namespace Detail

void eraseProfile(const std::wstring& root, const ObjectMap& inventory, PSID sid) {
  if (Maintenance::absent(root)) return;
  Tree current = scanProfile(root, sid, true);
  QuenfoldSetupMaintenance::matches(current, inventory, true);
  LeaseIndex index = indexLeases(current.handles);
  for (auto it = current.objects.rbegin(); it != current.objects.rend(); ++it) {
    const auto& object = it->second;
    const auto found = index.find(object.identity);
    require(found != index.end(), "Profile object leased");
    const auto& lease = current.handles[found->second];
    require(lease != nullptr && live(lease->get()), "Profile lease still held");
    require(Maintenance::identity(lease->get()) == object.identity, "Profile lease is the inventoried object");
    Maintenance::remove(lease->get());
    releaseLease(current.handles, index, object.identity);
  }
}

Tree acquireStoppedProduct(const ServiceScope& services, const Tree& retained, const ObjectMap& sealed) {
  require(brokerStopped(services), "Broker stopped before the product is acquired for deletion");
  Tree current = QuenfoldSetupMaintenance::reacquire<QuenfoldSetupMaintenance::ProductionAuthority>(retained, true);
  QuenfoldSetupMaintenance::matches(current, sealed, false);
  return current;
}

void quarantineProduct(const ServiceScope& services, const std::wstring& root, const ObjectMap& sealed,
                       std::optional<Tree>& retained) {
  QuenfoldSetupMaintenance::ensureNoGames();
  if (Maintenance::absent(root)) {
    require(sealed.empty(), "Absent product root had nothing sealed");
    require(brokerStopped(services), "Broker stopped at quarantine");
    return;
  }
  require(retained.has_value(), "Product root retained for quarantine");
  Tree current = acquireStoppedProduct(services, *retained, sealed);
  retained = std::move(current);  // the earlier handles close after the new ones are open
}

bool onlyReservedRemain(const std::wstring& root) {
  const Tree current = QuenfoldSetupMaintenance::scan<QuenfoldSetupMaintenance::ProductionAuthority>(root, false);
  for (const auto& entry : current.objects)
    if (!reserved(entry.first)) return false;
  return true;
}

}  // namespace QuenfoldFullPurgeNative
