#include "launcher/NativeHost/setupauthority.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcheridentity.h"

namespace QuenfoldSetupAuthority {
namespace {
constexpr std::uint32_t kInvalidState = 5023;  // ERROR_INVALID_STATE
constexpr std::uint32_t kBusy = 170;           // ERROR_BUSY
constexpr std::uint32_t kCancelled = 1223;     // ERROR_CANCELLED
constexpr std::uint32_t kInvalidHandle = 6;    // ERROR_INVALID_HANDLE
constexpr std::uint32_t kAccessDenied = 5;     // ERROR_ACCESS_DENIED
constexpr std::uint32_t kOutOfMemory = 8;      // ERROR_NOT_ENOUGH_MEMORY
constexpr std::uint32_t kGeneralFailure = 31;  // ERROR_GEN_FAILURE

struct Authority {
  ProvisionCallback callback;  // set exactly while active
  std::int32_t mode = 0;
  std::vector<std::string> pins;
  bool provisioned = false;
  std::shared_mutex stateLock;  // exclusive: activate, deactivate; shared: every export
  std::mutex operationLock;     // one provision or resolution operation at a time
};

Authority& authority() {
  static Authority instance;
  return instance;
}

bool isPin(std::string_view pin) {
  if (pin.size() != 64) return false;
  for (char c : pin) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::uint32_t provisionLocked(Authority& state, HANDLE cancel) {
  QuenfoldLauncherIdentity::requireInteractiveUser();
  if (state.provisioned) return 0;
  if (cancel != nullptr) {
    const DWORD wait = WaitForSingleObject(cancel, 0);
    if (wait == WAIT_OBJECT_0) return kCancelled;
    if (wait != WAIT_TIMEOUT) return kInvalidHandle;
  }
  state.callback(cancel);
  state.provisioned = true;
  return 0;
}
}  // namespace

void activate(std::int32_t mode, ProvisionCallback callback, std::span<const std::string_view> pins) {
  Authority& state = authority();
  std::unique_lock guard(state.stateLock);
  if (state.callback) throw std::logic_error("Setup authority already active");
  QuenfoldLauncherIdentity::requireInteractiveUser();
  if (mode != 1 && mode != 2) throw std::invalid_argument("Invalid native Setup mode");
  if (!callback || pins.empty() || pins.size() > 16)
    throw std::invalid_argument("Missing Setup provision or publisher policy");
  std::vector<std::string> kept;
  for (std::string_view pin : pins) {
    if (!isPin(pin)) throw std::invalid_argument("Invalid Setup publisher policy");
    kept.emplace_back(pin);
  }
  state.pins = std::move(kept);
  state.callback = std::move(callback);
  state.mode = mode;
  state.provisioned = false;
}

void deactivate() {
  Authority& state = authority();
  std::unique_lock guard(state.stateLock);
  state.pins.clear();
  state.callback = nullptr;
  state.mode = 0;
  state.provisioned = false;
}

std::uint32_t provision(std::int32_t mode, HANDLE cancel) noexcept {
  Authority& state = authority();
  try {
    std::shared_lock guard(state.stateLock);
    if (!state.callback || state.mode != mode) return kInvalidState;
    std::unique_lock operation(state.operationLock, std::try_to_lock);
    if (!operation.owns_lock()) return kBusy;
    try {
      return provisionLocked(state, cancel);
    } catch (const QuenfoldSetupBootstrap::Cancelled&) {
      return kCancelled;
    } catch (const std::system_error& failure) {
      const int code = failure.code().value();
      return code < 1 ? kGeneralFailure : static_cast<std::uint32_t>(code);
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kAccessDenied;
  }
}

}  // namespace QuenfoldSetupAuthority

std::uint32_t QuenfoldSetupProvisionV1(HANDLE cancel) { return QuenfoldSetupAuthority::provision(1, cancel); }

// The entry activates the authority only for installs, so this answers 5023.
std::uint32_t QuenfoldSetupUninstallV1(HANDLE cancel) { return QuenfoldSetupAuthority::provision(2, cancel); }
