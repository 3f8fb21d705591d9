// The provisioning coordinator: turns provision calls of the managed Setup into exactly one
// successful provisioning per Setup run. The first call uses the staging copy the entry has
// prepared; after a failure the next call lets the old staging copy go and prepares a fresh one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>

#include "launcher/NativeHost/setupelevation.h"

namespace QuenfoldSetupBootstrap {

class Coordinator {
 public:
  // All three operations must be callable (std::invalid_argument otherwise).
  Coordinator(std::function<void(HANDLE)> prepareFresh, std::function<bool(HANDLE)> waitPrevious,
              std::function<void()> provision);

  // Provisions once; failures are system errors (170 busy or the previous staging copy still
  // running, 1223 cancelled, 6 an unusable cancellation handle) or those of the operations.
  void run(HANDLE cancel);

  // 0 a prepared staging copy is ready; 1 a fresh one is needed (also while provisioning); 2 done.
  std::int32_t state() const { return state_; }

 private:
  std::int32_t state_ = 0;
  std::mutex lock_;
  std::function<void(HANDLE)> prepareFresh_;
  std::function<bool(HANDLE)> waitPrevious_;
  std::function<void()> provision_;
};

// Fails with 1223 when the cancellation handle is signalled and with 6 when it cannot be
// waited on; a null handle never cancels.
void checkCancellation(HANDLE cancel);

// Lets the previous staging copy go: closes the attempt's channel (when there is one) and
// waits up to 5000 ms for its process to end. True when it is gone (or there is no process),
// false when it still runs.
bool waitPreviousPeer(ProvisionAttempt& attempt, HANDLE cancel);

}  // namespace QuenfoldSetupBootstrap
