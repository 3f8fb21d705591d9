// Scoped owners of the maintenance code: an open registry key, and the removal of a
// service that the current operation has just created when the operation fails.
#pragma once

#include <windows.h>
#include <winreg.h>
#include <winsvc.h>

#include <exception>
#include <utility>

#include "src/client/launcherhandle.h"

namespace QuenfoldSetupMaintenance {

struct RegistryKeyTraits {
  static HKEY empty() noexcept { return nullptr; }
  static bool valid(HKEY key) noexcept { return key != nullptr; }
  static void close(HKEY key) noexcept { RegCloseKey(key); }
};
using RegistryKey = QuenfoldLauncher::UniqueResource<HKEY, RegistryKeyTraits>;

// Deletes the service only when the scope is left by a failure: a created service that
// could not be configured completely must not stay behind.
class ServiceRemovalGuard {
 public:
  explicit ServiceRemovalGuard(SC_HANDLE service) noexcept
      : service_(service), exceptions_(std::uncaught_exceptions()) {}
  ServiceRemovalGuard(const ServiceRemovalGuard&) = delete;
  ServiceRemovalGuard& operator=(const ServiceRemovalGuard&) = delete;
  ~ServiceRemovalGuard() {
    if (service_ != nullptr && std::uncaught_exceptions() > exceptions_) DeleteService(service_);
  }

 private:
  SC_HANDLE service_;
  int exceptions_;
};

}  // namespace QuenfoldSetupMaintenance
