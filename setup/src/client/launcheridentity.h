// Proof that the process runs as the original, unelevated, interactive player.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace QuenfoldLauncherIdentity {

// Throws Rejected unless the process is the player's own unelevated, non-impersonating,
// interactive process (a local, Microsoft or cloud-directory account).
void requireInteractiveUser();

// One 32-bit fact of a token; Rejected unless exactly four bytes come back.
std::uint32_t tokenValue(HANDLE token, TOKEN_INFORMATION_CLASS information);

namespace Detail {
// The token's user, read with the size probe and checked to lie wholly inside the buffer;
// false when any step fails. `user` then points into `buffer`.
bool readTokenUser(HANDLE token, std::vector<std::uint8_t>& buffer, PSID& user);
}  // namespace Detail

}  // namespace QuenfoldLauncherIdentity
