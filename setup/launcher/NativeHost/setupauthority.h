// The native Setup authority: the host side of the managed Setup's calls into the host. The
// entry activates it just before the managed Setup starts and deactivates it when the
// managed Setup returns; the exports answer 32-bit Win32 codes and never throw.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace QuenfoldSetupAuthority {

using ProvisionCallback = std::function<void(HANDLE)>;

// Mode 1 install or 2 uninstall; the callback provisions the machine; 1 to 16 publisher pins
// of 64 upper-case hexadecimal characters. Throws std::logic_error when already active,
// std::invalid_argument for bad arguments, QuenfoldLauncherIdentity::Rejected for a caller
// that is not the unelevated interactive user.
void activate(std::int32_t mode, ProvisionCallback callback, std::span<const std::string_view> pins);
// Waits for running exports, then drops a pending broker resolution (closing its connection
// unconfirmed) and forgets the callback, the pins and the provisioned mark.
void deactivate();
// A provision request of the given mode with an optional cancellation event: 0 provisioned
// (now or earlier), 5023 inactive or in the other mode, 170 busy, 1223 cancelled, 6 an
// unusable cancellation handle, 5 refused, 8 out of memory, else the failure's system code.
std::uint32_t provision(std::int32_t mode, HANDLE cancel) noexcept;

}  // namespace QuenfoldSetupAuthority

extern "C" __declspec(dllexport) std::uint32_t QuenfoldSetupProvisionV1(HANDLE cancel);
extern "C" __declspec(dllexport) std::uint32_t QuenfoldSetupUninstallV1(HANDLE cancel);

// Asks the running broker which launcher to start and holds the answer as a pending launch
// lease: `out` receives the 104-byte resolution record. 0 ready and pending; 5023 inactive,
// not installing or not provisioned; 87 bad arguments; 170 a lease already pending or the
// broker busy; 5 the broker refused or could not be authenticated; 13 an invalid answer; 31 no
// random bytes; 8 out of memory; else the failure's system code (995 cancelled, 109 the broker
// went away, 1460 a missed deadline).
extern "C" __declspec(dllexport) std::uint32_t QuenfoldSetupResolveV1(std::uint8_t* out, std::uint32_t size,
                                                                    HANDLE cancel);
// Ends the pending lease whose record is passed back unchanged: commit 1 confirms it to the
// broker, commit 0 drops it. 0 done; 5023 inactive or nothing pending; 87 bad arguments; 13 not
// the pending record (which stays pending); 5 refused; else the failure's system code. Apart
// from 5023, 87 and 13 the lease is gone afterwards, whatever the answer.
extern "C" __declspec(dllexport) std::uint32_t QuenfoldSetupResolveFinishV1(const std::uint8_t* record, std::uint32_t size,
                                                                          std::uint32_t commit);
