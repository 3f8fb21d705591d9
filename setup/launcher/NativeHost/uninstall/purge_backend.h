// The purge backend's record: everything one worker service run of the purge holds, from its
// roots and their sealed inventories to the locks, tokens and custody handles that keep the
// machine still while it works. Members are destroyed in the reverse of their order here, so
// the journal store and the scope go before the handles and the roots' held trees.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "launcher/NativeHost/uninstall/purge_erase.h"
#include "launcher/NativeHost/uninstall/purge_model.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/purge_services.h"
#include "launcher/NativeHost/uninstall/purge_sharded_plan.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldFullPurgeNative {

class Backend {
 public:
  // One purge root. Moving it moves its open handles; destroying it closes them.
  struct Root {
    Root() = default;
    Root(Root&&) noexcept = default;
    Root& operator=(Root&&) noexcept = default;
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    std::string alias;
    std::wstring directory;
    // A per-user root: only ever touched while the thread impersonates the original user.
    bool personal = false;
    // The sealed inventory; empty when the root did not exist at capture.
    QuenfoldSetupMaintenance::ObjectMap inventory;
    // The inventory held open from capture or revalidation until the root is erased.
    std::optional<QuenfoldSetupMaintenance::Tree> retained;

    // The setup cache's objects carry version digests instead of content digests.
    bool versioned() const { return alias == "setup-cache"; }
  };

  using PlanStorage = QuenfoldFullPurgeNative::PlanStorage;

  // What the run's acquisition of the backend gives; it carries nothing the run uses.
  struct Lease {};

  Backend() = default;
  // The admission: authenticates the controller `parent` and the staged program, binds the
  // removal to the controller's interactive user and this host, then runs the preflight checks
  // and seals the plan, or loads the sealed plan (when its index exists) and proves it binds.
  Backend(HANDLE parent, bool explicitRequest, const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
          const QuenfoldLauncher::ReleasePolicy& setupPolicy, std::span<const std::string_view> pins, bool preflight);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The run's hold on the backend: `scope` is the admitted one and the operation lock is held.
  Lease acquire(const QuenfoldFullPurge::Scope& scope) const;
  // The machine writer acting on the admitted scope.
  void authenticate(const QuenfoldFullPurge::Scope& scope) const;
  // Stores the journal, keeps it as the current one and reports its progress name.
  void save(const QuenfoldFullPurge::Journal& journal);
  // The final proof: no service, no game, no registration and no root remains.
  void verifyAbsent(const QuenfoldFullPurge::Scope& scope);

  // The report document with the measured roots and the limits the inventory codec and the
  // sharded plan enforce.
  nlohmann::json describeLimits() const;
  // The sealed plan of the staging directory, verified.
  nlohmann::json loadPlan() const;

  // The purge roots (purge_roots.cpp). fixedRoots appends the four machine roots and, when the
  // original user's profile binds, the three personal roots; in preflight mode a profile that
  // does not bind is the report's stopped check instead of a failure.
  void fixedRoots(bool preflight);
  // "reservations" is the product root; any other alias must match one root byte for byte.
  Root& root(const std::string& alias);
  bool rootAbsent(Root& root);
  // A fresh inventory of the root, its objects held open in the tree.
  QuenfoldSetupMaintenance::Tree inspect(Root& root, bool deleteAccess);

  // The service operations over the backend's product root, pins and controller
  // (purge_backend_services.cpp).
  ServiceScope serviceScope();
  QuenfoldFullPurge::Outcome quiesce(const QuenfoldFullPurge::Scope& scope);
  bool brokerStopped();
  QuenfoldFullPurge::Outcome removeService(const QuenfoldFullPurge::Service& service);
  std::string serviceDigest(const std::wstring& name);

  // The uninstall registration and the product's admission (purge_registration.cpp).
  std::string registrationDigest();
  bool registrationAbsent(const QuenfoldFullPurge::Scope& scope);
  void admitProduct(const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                    const QuenfoldLauncher::ReleasePolicy& setupPolicy);

  // Removal-time revalidation and authorisation (purge_revalidation.cpp).
  void preflight(const QuenfoldFullPurge::Scope& scope, const QuenfoldFullPurge::Journal& journal);
  void authorize(const std::wstring& directory, const QuenfoldSetupMaintenance::ObjectMap& objects, Portion portion);

  // The file-removing steps and their readback (purge_revalidation.cpp).
  QuenfoldFullPurge::Outcome quarantine(const QuenfoldFullPurge::Scope& scope, const QuenfoldFullPurge::Journal& journal);
  QuenfoldFullPurge::Outcome erase(const QuenfoldFullPurge::ScopeObject& object, const QuenfoldFullPurge::Journal& journal);
  bool objectAbsent(const QuenfoldFullPurge::ScopeObject& object);

  std::vector<Root> roots;
  PreflightReport report;
  nlohmann::json measuredRoots = nlohmann::json::array();
  bool quarantined = false;
  std::wstring stagingDirectory;
  std::optional<QuenfoldLauncher::Handle> operationLock;
  std::optional<QuenfoldLauncher::Handle> parentToken;
  std::optional<QuenfoldLauncher::Handle> userToken;
  // The Program Files folder, the staging directory and the staged program image.
  std::vector<QuenfoldLauncher::Handle> custody;
  std::vector<std::uint8_t> sid;
  std::string sidText;
  // The controller process; not owned.
  HANDLE parent = nullptr;
  std::span<const std::string_view> pins;
  QuenfoldFullPurge::Scope scope;
  std::optional<QuenfoldFullPurge::Journal> journal;
  std::unique_ptr<PrivateStore> store;
};

}  // namespace QuenfoldFullPurgeNative
