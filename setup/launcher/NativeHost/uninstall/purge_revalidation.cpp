// Between the preflight that sealed the plan and the removal that carries it out, time passes:
// the player confirms, a second worker starts, a removal cut short may resume much later. The
// revalidation measures the live machine again at the start of every removal run and accepts
// it only where it still matches the sealed scope, allowing only for what the journal shows
// this purge already removed or was removing; the authorisation proves, right before a machine
// root is erased and with every product service gone, that the objects about to go are
// exactly one root's sealed inventory. The erase steps and their readback are here as well,
// bound to the backend's roots.
#include <windows.h>
#include <winsvc.h>

#include <string>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupmaintenancepredicates.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/purge_api_check.h"
#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "launcher/NativeHost/uninstall/purge_erase.h"
#include "launcher/NativeHost/uninstall/purge_inventory_budget.h"
#include "launcher/NativeHost/uninstall/purge_json_digest.h"
#include "launcher/NativeHost/uninstall/purge_maintenance_authority.h"
#include "launcher/NativeHost/uninstall/purge_registration.h"
#include "launcher/NativeHost/uninstall/purge_roots.h"
#include "launcher/NativeHost/uninstall/purge_user_token.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {

using QuenfoldFullPurge::Journal;
using QuenfoldFullPurge::Outcome;
using QuenfoldSetupMaintenance::ObjectMap;
using QuenfoldSetupMaintenance::Tree;
namespace Maintenance = QuenfoldSetupMaintenance::Detail;

namespace {

// A step has begun once it is completed or pending.
bool begun(const Journal& journal, const std::string& step) { return journal.done(step) || journal.pending == step; }

// Every object of the sealed product inventory in the reserved set is still there, the same file.
void reservationsUntouched(const ObjectMap& sealed, const Tree& current) {
  for (const auto& [key, object] : sealed) {
    if (!reserved(key)) continue;
    const auto found = current.objects.find(key);
    // Only the presence half can refuse here: `matches` has already refused any object whose
    // identity changed, also in a partial match. The identity half stays so that this check
    // alone proves the reserved set untouched.
    require(found != current.objects.end() && found->second.identity == object.identity,
            "Product reservations untouched before their own step");
  }
}

}  // namespace

void Backend::preflight(const QuenfoldFullPurge::Scope&, const Journal& journal) {
  for (Root& root : roots) {
    progress("revalidate-" + root.alias);
    root.retained.reset();
    const bool product = root.alias == "product";
    const bool partial = begun(journal, "object-" + root.alias) || (product && begun(journal, "object-reservations"));
    const bool afterQuarantine = product && journal.done("quarantine");
    if (rootAbsent(root)) {
      require(root.inventory.empty() || partial, "Sealed root missing only once its erase has begun");
      if (afterQuarantine) {
        require(brokerStopped(), "Broker stopped after the quarantine");
        quarantined = true;
      }
      continue;
    }
    require(!root.inventory.empty(), "Root absent at the preflight is still absent");
    if (afterQuarantine) require(brokerStopped(), "Broker stopped after the quarantine");
    // The product root is held without delete access until its quarantine.
    Tree current = inspect(root, !product || afterQuarantine);
    QuenfoldSetupMaintenance::matches(current, root.inventory, partial);
    if (afterQuarantine) quarantined = true;
    if (product && !begun(journal, "object-reservations")) reservationsUntouched(root.inventory, current);
    root.retained = std::move(current);
  }

  for (const QuenfoldFullPurge::Service& record : scope.services) {
    const std::wstring name = QuenfoldLauncher::widen(record.name);
    {
      const QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
      apiCheck(manager.valid(), "OpenSCManagerW");
      const QuenfoldLauncher::ServiceHandle service{OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS)};
      if (!service.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
          if (record.present) require(begun(journal, "service-" + record.name), "Present service gone only by its removal step");
          continue;
        }
        if (error != ERROR_SERVICE_MARKED_FOR_DELETE) Maintenance::fail("Purge service absence must be observed", error);
      }
    }
    try {
      require(serviceDigest(name) == record.digest, "Service configuration as sealed");
    } catch (const std::system_error& failure) {
      // Marked for deletion by the step this run is about to repeat.
      if (failure.code().value() == ERROR_SERVICE_MARKED_FOR_DELETE && journal.pending == "service-" + record.name) continue;
      throw;
    }
  }

  const bool absentNow = registrationAbsent(scope);
  const bool matchesNow = absentNow || registrationDigest() == scope.registry;
  admitRegistration(absentNow, scope.registry == absentRegistrationDigest(), matchesNow, journal);
}

void Backend::authorize(const std::wstring& directory, const ObjectMap& objects, Portion) {
  QuenfoldMachineWriter::requireCurrent();
  allServicesGone();
  const std::string erasing = jsonDigest(encodeInventory(objects));
  bool authorised = false;
  for (const Root& root : roots) {
    if (root.personal || !QuenfoldSetupStorage::equalPath(directory, root.directory)) continue;
    if (jsonDigest(encodeInventory(root.inventory)) == erasing) authorised = true;
  }
  require(authorised, "Erase of exactly one machine root's sealed inventory");
}

Outcome Backend::quarantine(const QuenfoldFullPurge::Scope&, const Journal&) {
  Root& product = root("product");
  quarantineProduct(serviceScope(), product.directory, product.inventory, product.retained);
  quarantined = true;
  return Outcome::Done;
}

Outcome Backend::erase(const QuenfoldFullPurge::ScopeObject& object, const Journal&) {
  Root& target = root(object.alias);
  if (target.personal) {
    target.retained.reset();
    allServicesGone();
    OriginalUserContext context(originalToken(*this), originalSid(*this));
    eraseProfile(target.directory, target.inventory, originalSid(*this));
    return Outcome::Done;
  }
  // The root's held tree goes with the erase, whichever way it ends.
  struct Release {
    std::optional<Tree>& retained;
    ~Release() { retained.reset(); }
  } release{target.retained};
  Tree* retained = target.retained ? &*target.retained : nullptr;
  using QuenfoldSetupMaintenance::ProductionAuthority;
  if (target.alias == "setup-cache") {
    eraseAdmitted<InertScanAuthority<CacheAuthority>>(target.directory, target.inventory, Portion::Whole, true, *this, retained);
  } else if (target.alias == "maintenance-workers") {
    eraseAdmitted<CacheAuthority>(target.directory, target.inventory, Portion::Whole, true, *this, retained);
  } else if (target.alias == "maintenance") {
    eraseAdmitted<MaintenanceAuthority>(target.directory, target.inventory, Portion::Whole, true, *this, retained);
  } else {
    eraseAdmitted<ProductionAuthority>(target.directory, target.inventory, portionOf(object.alias), true, *this, retained);
  }
  return Outcome::Done;
}

bool Backend::objectAbsent(const QuenfoldFullPurge::ScopeObject& object) {
  Root& target = root(object.alias);
  if (rootAbsent(target)) return true;
  // The "product" erase leaves the reserved set for the later "reservations" erase.
  return object.alias == "product" && onlyReservedRemain(target.directory);
}

}  // namespace QuenfoldFullPurgeNative
