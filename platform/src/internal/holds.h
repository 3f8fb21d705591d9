// Holds: a test stops a process at a named point and lets it go through the machine, so that it
// can change what the process reads next while the process holds nothing of the stand-in's (a
// hold is taken where no database, table or record lock is held, unlike a stopped process,
// which keeps whatever lock it had). A held thread writes M/machine/holds/<point>.held (its
// process id) and waits for M/machine/holds/<point>.released, at most kHoldLimit machine
// milliseconds; then it goes on as if released. A released point stays released: a later
// arrival there goes on at once.
//
// Setting (M/machine/settings/<name>), read at each call that offers a hold:
//   hold-at-call  "<selector> <call>": the selected process (selector as for crash-at) is held
//                 on entering the named call, before the call does anything. Calls that offer
//                 a hold: GetNamedPipeClientProcessId (a pipe server that has its client and
//                 has not yet looked at it) and guarded-open (an open of a file that found a
//                 replace or delete under way, before it waits for the file's guard).
// The consent answer "approve-after-release" holds the prompt at the point "consent" (see
// ShellExecuteExW).
#pragma once
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace standin {
inline constexpr std::uint64_t kHoldLimit = 120000;  // machine milliseconds

// Holds the calling thread at `point` until the point is released or the bound passes; true
// when released.
bool holdAt(const std::string& point);
// Holds the calling thread on entering `call` when the setting "hold-at-call" names that call
// and selects this process.
void holdAtCall(const char* call);

// For tests: the id of the process held at `point` once one is (or was), waiting at most
// `machineMs` machine milliseconds; none when none came.
std::optional<DWORD> awaitHeld(const std::string& point, std::uint64_t machineMs);
// For tests: lets every process held at `point`, now or later, go on.
void releaseHold(const std::string& point);
}  // namespace standin
