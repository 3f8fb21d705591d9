// A process of the current machine that stands for a peer: the process probe, sleeping.
#pragma once

#include <cstdint>

#include "src/client/launcherhandle.h"

namespace quenfold::testing {
// Starts "process_probe sleep <milliseconds>" as this process's identity; its process handle
// (invalid, with a test failure, when it could not start).
QuenfoldLauncher::Handle sleepingProcess(std::uint32_t milliseconds);
}  // namespace quenfold::testing
