// The Setup command line and the process environment the host runs in.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace QuenfoldSetupBootstrap {

struct Invocation {
  bool staged = false;         // this process is the elevated staging copy
  std::uint32_t parentPid = 0;  // the original Setup's process id
  std::array<std::uint8_t, 32> nonce{};
  std::int32_t mode = 1;  // 1 install, 2 uninstall
};

// Parses the whole argument list (argv[0] included). Failures are system errors with code 13.
Invocation parse(std::span<const std::wstring_view> arguments);

}  // namespace QuenfoldSetupBootstrap

// Removes every inherited variable that could steer the managed runtime or the crypto
// library, then switches the runtime's diagnostics off.
void sanitizeEnvironment();
