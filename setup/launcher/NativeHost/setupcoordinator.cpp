#include "launcher/NativeHost/setupcoordinator.h"

#include <stdexcept>
#include <utility>

namespace QuenfoldSetupBootstrap {
namespace {
constexpr std::uint32_t kBusy = 170;             // ERROR_BUSY
constexpr std::uint32_t kCancelled = 1223;       // ERROR_CANCELLED
constexpr std::uint32_t kInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr DWORD kPreviousPeerWait = 5000;
}  // namespace

Coordinator::Coordinator(std::function<void(HANDLE)> prepareFresh, std::function<bool(HANDLE)> waitPrevious,
                         std::function<void()> provision)
    : prepareFresh_(std::move(prepareFresh)), waitPrevious_(std::move(waitPrevious)), provision_(std::move(provision)) {
  if (!prepareFresh_ || !waitPrevious_ || !provision_)
    throw std::invalid_argument("Setup coordinator requires fixed operations");
}

void checkCancellation(HANDLE cancel) {
  if (cancel == nullptr) return;
  const DWORD wait = WaitForSingleObject(cancel, 0);
  if (wait == WAIT_OBJECT_0) fail("Setup cancelled", kCancelled);
  if (wait != WAIT_TIMEOUT) fail("Setup cancellation handle", kInvalidHandle);
}

void Coordinator::run(HANDLE cancel) {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) fail("Setup operation already active", kBusy);
  checkCancellation(cancel);
  if (state_ == 2) return;
  if (state_ == 1) {
    if (!waitPrevious_(cancel)) fail("Previous Setup peer still active", kBusy);
    prepareFresh_(cancel);
    state_ = 0;
  }
  checkCancellation(cancel);
  // A failure from here on leaves state 1: the next call prepares a fresh staging copy.
  state_ = 1;
  provision_();
  state_ = 2;
}

bool waitPreviousPeer(ProvisionAttempt& attempt, HANDLE cancel) {
  if (attempt.channel) attempt.channel->close();
  const HANDLE stagingProcess = attempt.stagingProcess.get();
  checkCancellation(cancel);
  if (stagingProcess == nullptr) return true;
  DWORD wait = 0;
  if (cancel != nullptr) {
    const HANDLE handles[2] = {stagingProcess, cancel};
    wait = WaitForMultipleObjects(2, handles, FALSE, kPreviousPeerWait);
  } else {
    wait = WaitForSingleObject(stagingProcess, kPreviousPeerWait);
  }
  checkCancellation(cancel);
  if (wait == WAIT_TIMEOUT) return false;
  if (wait == WAIT_OBJECT_0) return true;
  fail("Wait for previous Setup peer", kInvalidHandle);
}

}  // namespace QuenfoldSetupBootstrap
