// Pending overlapped operations: one thread each, a registry by OVERLAPPED address for
// GetOverlappedResult, and cancellation through an eventfd per operation.
#include "internal/overlapped.h"

#include <windows.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/waitable.h"

namespace standin {
namespace {
// A completed operation keeps its Win32 code in Internal in this private form; the
// product only compares Internal with STATUS_PENDING.
constexpr ULONG_PTR kCompletedWithError = 0xE0570000u;

// One operation in flight, shared by the registry and the thread that runs it. Once the entry is
// registered, cancel, done and attempts change only under the registry lock; the other fields are
// set before that and stay fixed.
struct Pending {
  const Object* owner = nullptr;
  OVERLAPPED* overlapped = nullptr;
  int cancel = -1;
  bool done = false;
  // What the operation's thread polls, the event it sets, and how many attempts it has made.
  int descriptor = -1;
  short events = 0;
  // Compared by address in settleReady, never dereferenced; the thread's own reference keeps the
  // object alive while the entry is registered.
  const Object* event = nullptr;
  std::uint64_t attempts = 0;
};

// The lock guards the map and the changing fields of its entries. All waiters share one condition
// variable, so each must recheck its own condition after waking.
struct Registry {
  std::mutex lock;
  std::condition_variable changed;
  std::map<OVERLAPPED*, std::shared_ptr<Pending>> pending;
};

// Never destroyed, so a detached thread can still take the lock while static objects are torn down
// at exit.
Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

std::shared_ptr<Event> eventOf(OVERLAPPED* overlapped) {
  if (overlapped == nullptr || overlapped->hEvent == nullptr) return nullptr;
  // The low bit of hEvent asks that no completion port be told; it is still the event.
  auto value = reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~static_cast<ULONG_PTR>(1);
  return std::dynamic_pointer_cast<Event>(lookupHandle(reinterpret_cast<HANDLE>(value)));
}

// An error keeps its code in the low 16 bits, where GetOverlappedResult picks it up: 995 (0x3E3)
// is stored as 0xE05703E3.
void writeResult(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
  overlapped->InternalHigh = bytes;
  overlapped->Internal = error == ERROR_SUCCESS ? 0 : (kCompletedWithError | error);
}
}  // namespace

void beginOverlapped(OVERLAPPED* overlapped) {
  if (overlapped == nullptr) return;
  overlapped->Internal = STATUS_PENDING;
  overlapped->InternalHigh = 0;
  if (auto event = eventOf(overlapped)) event->reset();
}

void completeOverlapped(OVERLAPPED* overlapped, DWORD error, DWORD bytes) {
  if (overlapped == nullptr) return;
  // Fetched before the result is written, because a caller polling Internal may reuse the
  // structure as soon as it stops being STATUS_PENDING.
  auto event = eventOf(overlapped);
  writeResult(overlapped, error, bytes);
  if (event) event->set();
}

void startPending(const Object* owner, OVERLAPPED* overlapped, int descriptor, short events, Attempt attempt) {
  auto entry = std::make_shared<Pending>();
  entry->owner = owner;
  entry->overlapped = overlapped;
  entry->cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  entry->descriptor = descriptor;
  entry->events = events;
  auto event = eventOf(overlapped);
  entry->event = event.get();
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // Registered before the thread starts, so a cancel or a wait right after this call finds the
    // entry. A second operation on the same OVERLAPPED replaces the first here; the thread
    // therefore compares entries before it erases one.
    r.pending[overlapped] = entry;
  }
  std::thread([entry, event, descriptor, events, attempt = std::move(attempt)] {
    DWORD bytes = 0;
    DWORD error = ERROR_IO_PENDING;
    for (;;) {
      // Built anew each turn with revents at zero, so an interrupted poll falls through both
      // checks below and polls again.
      pollfd watched[2] = {{descriptor, events, 0}, {entry->cancel, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
        error = ERROR_GEN_FAILURE;
        break;
      }
      // Checked first: when both descriptors are ready, the operation is aborted without another
      // attempt.
      if ((watched[1].revents & POLLIN) != 0) {
        error = ERROR_OPERATION_ABORTED;
        break;
      }
      if (watched[0].revents != 0) {
        error = attempt(bytes);
        if (error != ERROR_IO_PENDING) break;
        {
          std::lock_guard guard(registry().lock);
          ++entry->attempts;
        }
        registry().changed.notify_all();
      }
    }
    auto& r = registry();
    {
      // The event is set before the operation counts as done, so that whoever waits for it
      // to be done finds the event set (see settleReady).
      std::lock_guard guard(r.lock);
      writeResult(entry->overlapped, error, bytes);
      if (event) event->set();
      entry->done = true;
      auto found = r.pending.find(entry->overlapped);
      if (found != r.pending.end() && found->second == entry) r.pending.erase(found);
      ::close(entry->cancel);
      // Closed and cleared under the lock, so cancelMatching cannot write to a number the system
      // has already given to another descriptor.
      entry->cancel = -1;
    }
    r.changed.notify_all();
  }).detach();
}

namespace {
// Signals cancellation to the matching operations; answers how many there were.
std::size_t cancelMatching(const Object* owner, OVERLAPPED* only) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  std::size_t count = 0;
  for (auto& [overlapped, entry] : r.pending) {
    if (entry->owner != owner || (only != nullptr && overlapped != only)) continue;
    std::uint64_t one = 1;
    if (entry->cancel >= 0) (void)!::write(entry->cancel, &one, sizeof one);
    ++count;
  }
  return count;
}
}  // namespace

// Lets each operation that is tied to one of these events and already ready make an attempt before
// this returns. An entry is waited for once at most, so a descriptor that stays ready without
// completing cannot keep the loop going.
void settleReady(const std::vector<const Object*>& events) {
  auto& r = registry();
  std::unique_lock guard(r.lock);
  std::vector<std::shared_ptr<Pending>> tried;
  for (;;) {
    std::shared_ptr<Pending> ready;
    for (auto& [overlapped, entry] : r.pending) {
      if (entry->done || entry->event == nullptr || std::find(events.begin(), events.end(), entry->event) == events.end() ||
          std::find(tried.begin(), tried.end(), entry) != tried.end())
        continue;
      pollfd watched{entry->descriptor, entry->events, 0};
      if (::poll(&watched, 1, 0) > 0 && watched.revents != 0) {
        ready = entry;
        break;
      }
    }
    if (!ready) return;
    tried.push_back(ready);
    // Ready now: the operation's thread wakes at once and makes its next attempt.
    const std::uint64_t seen = ready->attempts;
    r.changed.wait(guard, [&] { return ready->done || ready->attempts != seen; });
  }
}

// Cancelling only sends a signal; each thread still writes its result and removes its own entry.
// This sleeps until the registry holds no entry of the owner, and returns at once when there was
// none.
void cancelAndDrain(const Object* owner) {
  if (cancelMatching(owner, nullptr) == 0) return;
  auto& r = registry();
  std::unique_lock guard(r.lock);
  r.changed.wait(guard, [&] {
    for (auto& [overlapped, entry] : r.pending)
      if (entry->owner == owner) return false;
    return true;
  });
}
}  // namespace standin

extern "C" BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                           BOOL bWait) {
  if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!standin::lookupHandle(hFile)) return FALSE;
  auto& r = standin::registry();
  {
    std::unique_lock guard(r.lock);
    auto pendingNow = [&] {
      auto found = r.pending.find(lpOverlapped);
      return found != r.pending.end() && !found->second->done;
    };
    if (pendingNow()) {
      if (bWait == FALSE) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
      }
      // Waits on the registry rather than on the event, so it works without an hEvent and does not
      // consume an auto-reset signal.
      r.changed.wait(guard, [&] { return !pendingNow(); });
    }
  }
  if (lpOverlapped->Internal == STATUS_PENDING) {
    SetLastError(ERROR_IO_INCOMPLETE);
    return FALSE;
  }
  *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  if (lpOverlapped->Internal == 0) return TRUE;
  SetLastError(static_cast<DWORD>(lpOverlapped->Internal & 0xFFFFu));
  return FALSE;
}

// TRUE means that a matching operation was signalled, not that it has ended: an attempt already
// under way can still complete normally. A null lpOverlapped selects all operations of the object.
extern "C" BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  auto object = standin::lookupHandle(hFile);
  if (!object) return FALSE;
  if (standin::cancelMatching(object.get(), lpOverlapped) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI CancelIo(HANDLE hFile) { return CancelIoEx(hFile, nullptr); }
