// Helpers shared by the units of the broker's service entry.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>

namespace QuenfoldSetupBroker {

// A refusal after a Windows call failed: the code that call left (13 when it left none).
[[noreturn]] void failCall(const char* message);
// A refusal that follows no failed call: always 13, never a stale last error.
[[noreturn]] void refuse(const char* message);
inline void require(bool condition, const char* message) {
  if (!condition) refuse(message);
}

// The mask after the service generic mapping.
DWORD mapServiceMask(DWORD mask);

// The privilege multi-string of a SERVICE_REQUIRED_PRIVILEGES_INFOW buffer, running to the end
// of the buffer: empty for a null pointer, nothing when the pointer lies outside the buffer
// past its head, is misaligned or leaves no room for one code unit.
std::optional<std::span<const wchar_t>> privilegeList(std::span<const std::uint8_t> buffer);

}  // namespace QuenfoldSetupBroker
