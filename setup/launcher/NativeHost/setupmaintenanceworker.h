// The temporary maintenance worker service: its command line and its service side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "launcher/NativeHost/setupmaintenance.h"

namespace QuenfoldSetupMaintenanceWorker {

struct Invocation {
  std::uint32_t parentPid = 0;
  std::array<std::uint8_t, 32> nonce{};
  QuenfoldSetupMaintenance::Mode mode = QuenfoldSetupMaintenance::Mode::Install;
};

// None unless argv[1] is exactly "--machine-maintenance-worker"; a claimed command line
// that is malformed fails instead of being passed on.
std::optional<Invocation> parse(std::span<const std::wstring_view> arguments);

}  // namespace QuenfoldSetupMaintenanceWorker
