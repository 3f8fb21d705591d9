// Overlapped operations. An operation that cannot complete at once runs on its own thread,
// which waits for its descriptor or for a cancellation and then completes the OVERLAPPED
// the caller gave: Internal and InternalHigh are written, the event is set. The caller's
// buffer and OVERLAPPED must stay valid until then, as on Windows.
#pragma once
#include <functional>
#include <memory>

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
// Cancels every pending operation of `owner` and waits until they have ended. Objects
// that start operations call this from their destructor.
void cancelAndDrain(const Object* owner);

}  // namespace standin
