#include "launcher/NativeHost/setupauthority.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/NativeHost/brokerstart.h"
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
constexpr std::uint32_t kInvalidParameter = 87; // ERROR_INVALID_PARAMETER
constexpr std::uint32_t kInvalidData = 13;      // ERROR_INVALID_DATA
constexpr std::int32_t kInstallMode = 1;

struct Authority {
  ProvisionCallback callback;  // set exactly while active
  std::int32_t mode = 0;
  std::vector<std::string> pins;
  bool provisioned = false;
  // The launch lease the managed Setup has not confirmed or dropped yet. The authority is a
  // function-local static, so a lease still pending at process exit is released then.
  QuenfoldBrokerStart::ResolutionLease pendingResolution;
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

std::uint32_t systemCode(const std::system_error& failure) {
  const int code = failure.code().value();
  return code < 1 ? kGeneralFailure : static_cast<std::uint32_t>(code);
}

std::vector<std::string_view> pinViews(const Authority& state) {
  return std::vector<std::string_view>(state.pins.begin(), state.pins.end());
}

// Steps after the argument checks; a lease that is not handed to the authority is released
// as the failure or the answer leaves.
std::uint32_t resolveLocked(Authority& state, std::uint8_t* out, HANDLE cancel) {
  QuenfoldLauncherIdentity::requireInteractiveUser();
  QuenfoldBrokerStart::RequestId requestId{};
  if (BCryptGenRandom(nullptr, requestId.data(), static_cast<ULONG>(requestId.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
    return kGeneralFailure;
  const std::vector<std::string_view> pins = pinViews(state);
  QuenfoldBrokerStart::ResolutionLease lease = QuenfoldBrokerStart::resolve(requestId, pins, cancel);
  const QuenfoldBrokerStart::Resolution& resolution = lease.resolution();
  if (resolution.status == 3) return kBusy;
  if (resolution.status != QuenfoldBrokerStart::kReady) return kAccessDenied;
  const auto record = QuenfoldBrokerStart::encodeResolution(resolution, false);
  if (!record) QuenfoldBrokerStart::fail("Invalid launcher resolution response", kInvalidData);
  state.pendingResolution = std::move(lease);
  std::copy(record->begin(), record->end(), out);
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
  state.pendingResolution.release();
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

std::uint32_t QuenfoldSetupResolveV1(std::uint8_t* out, std::uint32_t size, HANDLE cancel) {
  using namespace QuenfoldSetupAuthority;
  Authority& state = authority();
  try {
    std::shared_lock guard(state.stateLock);
    if (!state.callback || state.mode != kInstallMode) return kInvalidState;
    std::lock_guard operation(state.operationLock);
    if (!state.provisioned) return kInvalidState;
    if (out == nullptr || size != QuenfoldBrokerStart::kResolutionSize) return kInvalidParameter;
    std::memset(out, 0, QuenfoldBrokerStart::kResolutionSize);
    if (state.pendingResolution) return kBusy;
    try {
      return resolveLocked(state, out, cancel);
    } catch (const std::system_error& failure) {
      return systemCode(failure);
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kAccessDenied;
  }
}

std::uint32_t QuenfoldSetupResolveFinishV1(const std::uint8_t* record, std::uint32_t size, std::uint32_t commit) {
  using namespace QuenfoldSetupAuthority;
  Authority& state = authority();
  try {
    std::shared_lock guard(state.stateLock);
    if (!state.callback || state.mode != kInstallMode) return kInvalidState;
    std::lock_guard operation(state.operationLock);
    if (!state.pendingResolution) return kInvalidState;
    if (record == nullptr || size != QuenfoldBrokerStart::kResolutionSize || (commit != 0 && commit != 1))
      return kInvalidParameter;
    const auto pending = QuenfoldBrokerStart::encodeResolution(state.pendingResolution.resolution(), false);
    if (!pending || !std::equal(pending->begin(), pending->end(), record)) return kInvalidData;
    // From here on the lease is no longer pending, whatever happens.
    QuenfoldBrokerStart::ResolutionLease lease = std::move(state.pendingResolution);
    try {
      QuenfoldLauncherIdentity::requireInteractiveUser();
      if (commit == 1) QuenfoldBrokerStart::acknowledge(lease);
      lease.release();
      return 0;
    } catch (const std::system_error& failure) {
      return systemCode(failure);
    }
  } catch (...) {
    return kAccessDenied;
  }
}

std::uint32_t QuenfoldSetupProvisionV1(HANDLE cancel) { return QuenfoldSetupAuthority::provision(1, cancel); }

// The entry activates the authority only for installs, so this answers 5023.
std::uint32_t QuenfoldSetupUninstallV1(HANDLE cancel) { return QuenfoldSetupAuthority::provision(2, cancel); }
