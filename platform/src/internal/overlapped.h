// Overlapped operations. An operation that cannot complete at once runs on its own thread,
// which waits for its descriptor or for a cancellation and then completes the OVERLAPPED
// the caller gave: Internal and InternalHigh are written, the event is set. The caller's
// buffer and OVERLAPPED must stay valid until then, as on Windows.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "internal/handles.h"

namespace standin {

// Marks the start of an operation on `overlapped`: Internal becomes STATUS_PENDING and
// the event, if any, is reset.
void beginOverlapped(OVERLAPPED* overlapped);
// Completes an operation that finished at once: writes the result and sets the event.
void completeOverlapped(OVERLAPPED* overlapped, DWORD error, DWORD bytes);

// One attempt of a pending operation: answers ERROR_IO_PENDING while it cannot complete yet.
using Attempt = std::function<DWORD(DWORD& bytes)>;
// Runs `attempt` on a thread until it completes, retrying whenever `descriptor` polls
// ready for `events` (POLLIN/POLLOUT). `owner` names the object the operation belongs to,
// for CancelIoEx; the object's lifetime must cover the operation (see cancelAndDrain).
void startPending(const Object* owner, OVERLAPPED* overlapped, int descriptor, short events, Attempt attempt);
// Lets each pending operation of this process whose event is one of `events` and whose
// descriptor is ready now make its next attempt before the caller goes on. On Windows an
// operation completes the moment its peer writes or closes, so a wait that sees the peer's
// later end must also see that completion.
void settleReady(const std::vector<const Object*>& events);
// Cancels every pending operation of `owner` and waits until they have ended. Objects
// that start operations call this from their destructor.
void cancelAndDrain(const Object* owner);

}  // namespace standin
