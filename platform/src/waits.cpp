// Events and the waits over events, processes and other waitable objects. A wait polls
// the objects' host descriptors and re-checks each object when one becomes readable.
#include <windows.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "internal/clock.h"
#include "internal/overlapped.h"
#include "internal/waitable.h"

namespace standin {

// Builds waitable events on eventfd and implements waiting as a loop of trying and polling. A
// signalled event keeps its descriptor readable, so poll can wake a waiter, but only acquire
// decides who gets the object. Handles are turned into Waitable objects by lookupWaitable, which
// checks access, and waitForAny then scans them in order, sleeps and scans again. An event's flag
// and descriptor change together under its lock.
Event::Event(bool manualReset, bool initialState)
    : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), manual_(manualReset) {
  if (initialState) set();
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::set() {
  std::lock_guard guard(lock_);
  // Keeps the eventfd counter at 0 or 1 in step with the flag. Setting an event twice before
  // anyone waits therefore releases a single waiter if it is auto-reset.
  if (signalled_) return;
  signalled_ = true;
  std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::reset() {
  std::lock_guard guard(lock_);
  if (!signalled_) return;
  signalled_ = false;
  std::uint64_t value = 0;
  // One read returns the counter to zero, which stops the descriptor from waking polls.
  while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Tries to take the event without blocking. A manual-reset event stays signalled for others; an
// auto-reset event is consumed under the lock, so when two threads wake for it just one gets true
// and the other goes back to polling.
bool Event::acquire() {
  std::lock_guard guard(lock_);
  if (!signalled_) return false;
  if (!manual_) {
    signalled_ = false;
    std::uint64_t value = 0;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
  }
  return true;
}

namespace {
// The current-process pseudo handle: a process never sees itself end, so waiting on it
// only ever times out.
struct OwnProcess final : Waitable {
  ObjectKind kind() const override { return ObjectKind::Process; }
  // poll ignores negative descriptors, so this entry keeps its place in the list without ever
  // waking the wait.
  int pollDescriptor() const override { return -1; }
  bool acquire() override { return false; }
};
}  // namespace

std::shared_ptr<Waitable> lookupWaitable(HANDLE handle) {
  // The pseudo handle is answered before the table lookup and needs no access check.
  if (handle == GetCurrentProcess()) return std::make_shared<OwnProcess>();
  ACCESS_MASK access = 0;
  auto object = lookupHandle(handle, &access);
  if (!object) return nullptr;
  auto waitable = std::dynamic_pointer_cast<Waitable>(object);
  if (!waitable) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Holding a handle is not enough to wait on it: it must have been granted SYNCHRONIZE.
  if ((access & SYNCHRONIZE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return waitable;
}

DWORD waitForAny(const std::vector<std::shared_ptr<Waitable>>& objects, DWORD timeoutMs) {
  const bool forever = timeoutMs == INFINITE;
  // A fixed deadline on the machine's clock, so wakeups that yield nothing do not extend the wait.
  const std::uint64_t deadline = forever ? 0 : machineNow() + timeoutMs;
  std::vector<pollfd> descriptors;
  for (const auto& object : objects) descriptors.push_back(pollfd{object->pollDescriptor(), POLLIN, 0});
  for (;;) {
    // The lowest ready index wins, and returning at once leaves later auto-reset events
    // unconsumed.
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (!objects[i]->acquire()) continue;
      // A process or thread is seen to end only after what it did before: its last write or
      // close completes a pending operation whose event comes earlier in the list first.
      const ObjectKind kind = objects[i]->kind();
      if (i > 0 && (kind == ObjectKind::Process || kind == ObjectKind::Thread)) {
        std::vector<const Object*> earlier;
        for (std::size_t j = 0; j < i; ++j) earlier.push_back(objects[j].get());
        // With an event at 0 and a process at 1 that has ended, operations the process completed
        // are settled first; if that signals the event, the wait returns index 0 instead of 1.
        settleReady(earlier);
        for (std::size_t j = 0; j < i; ++j)
          if (objects[j]->acquire()) return static_cast<DWORD>(WAIT_OBJECT_0 + j);
      }
      return static_cast<DWORD>(WAIT_OBJECT_0 + i);
    }
    int hostTimeout = -1;
    if (!forever) {
      const std::uint64_t now = machineNow();
      // Checked after the scan, so a timeout of 0 still tries each object once, and an object that
      // is ready at the deadline is still taken.
      if (now >= deadline) return WAIT_TIMEOUT;
      // Capped to what poll accepts; if the sleep ends early, the loop works out the remaining
      // time again.
      hostTimeout = static_cast<int>(std::min<std::uint64_t>(hostMillisecondsFor(deadline - now), INT_MAX));
    }
    for (auto& d : descriptors) d.revents = 0;
    // An interrupted poll is no failure; the loop scans again. Which descriptor woke it is not
    // used, since another thread may have taken that object meanwhile.
    if (::poll(descriptors.data(), descriptors.size(), hostTimeout) < 0 && errno != EINTR) {
      SetLastError(ERROR_GEN_FAILURE);
      return WAIT_FAILED;
    }
  }
}
}  // namespace standin

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                     LPCWSTR lpName) {
  if (lpName != nullptr) {
    // Named events are not modelled: the product never shares an event by name.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto event = std::make_shared<standin::Event>(bManualReset != FALSE, bInitialState != FALSE);
  if (!event->valid()) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  bool inherit = lpEventAttributes != nullptr && lpEventAttributes->bInheritHandle != FALSE;
  // Callers of CreateEventW may read the last error even on success, to learn whether the event
  // already existed, so a stale value must not remain.
  SetLastError(ERROR_SUCCESS);
  return standin::insertHandle(std::move(event), EVENT_ALL_ACCESS, inherit);
}

namespace {
// Shared by SetEvent and ResetEvent: the handle must be an event and carry EVENT_MODIFY_STATE, so
// one opened only for waiting cannot change it.
std::shared_ptr<standin::Event> modifiableEvent(HANDLE handle) {
  ACCESS_MASK access = 0;
  auto event = std::dynamic_pointer_cast<standin::Event>(standin::lookupHandle(handle, &access));
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((access & EVENT_MODIFY_STATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return event;
}
}  // namespace

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto event = modifiableEvent(hEvent);
  if (!event) return FALSE;
  event->set();
  return TRUE;
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto event = modifiableEvent(hEvent);
  if (!event) return FALSE;
  event->reset();
  return TRUE;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (bWaitAll != FALSE) {
    // Waiting for all objects at once is not modelled (see LIMITS.md).
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  // Shared ownership keeps the objects alive for the whole wait, even if a handle is closed
  // meanwhile.
  std::vector<std::shared_ptr<standin::Waitable>> objects;
  for (DWORD i = 0; i < nCount; ++i) {
    auto object = standin::lookupWaitable(lpHandles[i]);
    // One bad handle fails the whole call before any object has been acquired.
    if (!object) return WAIT_FAILED;
    objects.push_back(std::move(object));
  }
  return standin::waitForAny(objects, dwMilliseconds);
}
