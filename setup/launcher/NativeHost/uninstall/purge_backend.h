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
#include "launcher/NativeHost/uninstall/purge_model.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/purge_sharded_plan.h"
#include "src/client/launcherhandle.h"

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
  };

  using PlanStorage = QuenfoldFullPurgeNative::PlanStorage;

  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The report document with the measured roots and the limits the inventory codec and the
  // sharded plan enforce.
  nlohmann::json describeLimits() const;
  // The sealed plan of the staging directory, verified.
  nlohmann::json loadPlan() const;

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
