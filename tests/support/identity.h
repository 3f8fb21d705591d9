// Tests that need to be someone: the test process assumes a machine identity for itself.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quenfold::testing {
// From now on this process runs as `identity` (names as for standin-machine run --as:
// "player", "elevated-player", "system", "service:<name>", ...) in the current machine;
// any thread impersonation of the calling thread ends. Throws on an unknown identity.
void assumeIdentity(const std::string& identity, std::optional<std::uint32_t> session = std::nullopt);
}  // namespace quenfold::testing
