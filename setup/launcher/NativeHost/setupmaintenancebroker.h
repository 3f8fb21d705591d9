// The broker seen from maintenance: whether a game it started still runs, stopping it for a
// transaction or a purge, and the correlation tag in its display name that ties its service
// entry to one product installation.
//
// Games run in the broker's children job. Only a job whose descriptor is the broker's private
// one counts as that job: a job of the same name that anyone else made is refused, never
// believed empty. The tag is the SHA-256 of a fixed domain label, the product root's identity
// and the recorded digests of the broker image and the launcher's release manifest; a new
// root (a committed replacement) therefore gets a new tag.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <string>

#include "launcher/NativeHost/setupmaintenancetree.h"

namespace QuenfoldSetupMaintenance {

inline constexpr const wchar_t* kBrokerChildrenJob = L"Global\\QuenfoldBroker.Children.v1";
// A control code from the range services define for themselves; the broker stops on it.
inline constexpr DWORD kBrokerQuiescenceControl = 200;
inline constexpr ULONGLONG kBrokerQuiescenceWindow = 10000;  // milliseconds after the control
inline constexpr DWORD kBrokerQuiescencePoll = 25;            // milliseconds between status reads

// Returns when no game runs: the children job is absent, or it is the broker's and empty.
void ensureNoGames();
// Stops a running broker with the quiescence control and waits until it is stopped and no game
// runs. `broker` needs query status and user-defined control; `parent` (may be null) is the
// process whose exit abandons the wait. A stopped broker is accepted without a control.
void quiesce(SC_HANDLE broker, HANDLE parent);
// The broker's display name for an inventory of the product root.
std::wstring serviceTag(const ObjectMap& objects);
// Returns when the broker's display name is the tag of `retained` or, when `replacement` is
// given and not empty, of `replacement`. `broker` needs query configuration.
void verifyServiceTag(SC_HANDLE broker, const ObjectMap& retained, const ObjectMap* replacement);
// Sets the start type and, when given, the display name; nothing else changes.
void startup(SC_HANDLE broker, DWORD startType, const wchar_t* displayName);

}  // namespace QuenfoldSetupMaintenance
