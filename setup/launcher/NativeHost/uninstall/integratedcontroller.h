// The uninstall controller: the staged copy that the bootstrap starts. It takes hold of its
// staging folder and of the bootstrap, lets the bootstrap leave, starts the retirement script,
// runs the preflight and then the purge in worker services, records what the script may delete
// and tells the player the outcome. It is the only process of the uninstall that stays from the
// first check to the last message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace QuenfoldIntegratedPurge {

// The `--uninstall-controller <pid>` road once the token and the argument count are proved:
// 0 after a complete uninstall, 1 when a worker reported a failure.
int runController(std::wstring_view parent);

// Proves that process `bootstrap` runs the same signed Setup as `ownImage`, acknowledges it in
// bootstrap.ack beside `ownImage` and waits (at most 20 s) for it to exit.
void awaitBootstrap(std::uint32_t bootstrap, const std::wstring& ownImage);

}  // namespace QuenfoldIntegratedPurge
