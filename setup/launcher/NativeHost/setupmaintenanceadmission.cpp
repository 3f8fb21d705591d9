#include "launcher/NativeHost/setupmaintenanceadmission.h"

#include <cstddef>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenancecomponents.h"
#include "launcher/NativeHost/setupmaintenanceinstallations.h"
#include "launcher/NativeHost/setupreservations.h"

namespace QuenfoldSetupMaintenance {
namespace {

// The broker's identity reservations: public objects in directories that exist, at most twelve.
void admitReservations(const Tree& tree, AdmittedSet& admitted) {
  std::size_t count = 0;
  for (const auto& [path, object] : tree.objects) {
    if (!underReservation(path)) continue;
    Detail::require(QuenfoldSetupReservations::publicObject(path, object.directory, object.size),
                    "Fixed public reservation inventory");
    for (const auto root : QuenfoldSetupReservations::kRoots) {
      if (!std::string_view(path).starts_with(root)) continue;
      Detail::require(tree.at(std::string(root)).directory, "Reservation directory exists");
    }
    addPath(admitted, path);
    ++count;
  }
  // No inventory reaches this: "Fixed public reservation inventory" admits only the two
  // folders and their five records each, twelve distinct objects at most.
  Detail::require(count <= QuenfoldSetupReservations::kObjectLimit, "Bounded reservation inventory");
}

}  // namespace

bool channelsAgree(const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                   const QuenfoldLauncher::ReleasePolicy& setupPolicy) {
  return launcherPolicy.channel == "launcher-" + setupPolicy.channel;
}

template <class Publisher>
QuenfoldLauncher::VerifiedRelease admit(const Tree& tree, const std::wstring& productRoot,
                                        const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                                        const QuenfoldLauncher::ReleasePolicy& setupPolicy,
                                        std::span<const std::string_view> pins) {
  Detail::require(channelsAgree(launcherPolicy, setupPolicy), "Maintenance compiled channels agree");
  AdmittedSet admitted{""};
  const auto seed = bundle<Publisher>(tree, std::string(kSeedDirectory), launcherPolicy, admitted, pins, true);
  const std::string broker(kBrokerImage);
  addPath(admitted, broker);
  admitReservations(tree, admitted);

  const Object& image = tree.at(broker);
  Detail::require(!image.directory && image.size > 0, "Maintenance broker image");
  Publisher::verify(tree, broker, pins, true);

  admitWorld<Publisher>(tree, setupPolicy, admitted, pins);
  admitTools<Publisher>(tree, setupPolicy, admitted, pins);
  installed<Publisher>(tree, productRoot, "launcher", launcherPolicy, seed, admitted, pins);
  installed<Publisher>(tree, productRoot, "game", setupPolicy, seed, admitted, pins);

  if (Detail::holds(tree, "state")) {
    Detail::require(tree.at("state").directory, "Maintenance optional state root");
    // Alone: nothing below "state" is ever admitted, so it must be empty.
    admitted.insert("state");
  }
  Detail::require(admitted.size() == tree.objects.size(), "Unknown product objects prevent maintenance");
  for (const auto& [path, object] : tree.objects)
    Detail::require(admitted.contains(path), "Exact authenticated maintenance inventory");
  return seed;
}

template QuenfoldLauncher::VerifiedRelease admit<ProductionPublisher>(const Tree&, const std::wstring&,
                                                                      const QuenfoldLauncher::ReleasePolicy&,
                                                                      const QuenfoldLauncher::ReleasePolicy&,
                                                                      std::span<const std::string_view>);

}  // namespace QuenfoldSetupMaintenance
