// The process probe (tests/helpers/process_probe) started in the current machine, for tests
// that need another process of the machine: a parent that is alive, exits soon or has exited,
// or a peer that sleeps.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "src/client/launcherhandle.h"

namespace quenfold::testing {

// Starts the probe with `arguments` ("sleep 500", "exit 0"); its process handle, which the
// caller closes. Fails the test and answers null when it cannot be started.
HANDLE startProbe(const std::wstring& arguments);
// A probe that has already exited.
HANDLE exitedProbe();
// Starts "process_probe sleep <milliseconds>" as this process's identity; its process handle
// (invalid, with a test failure, when it could not start).
QuenfoldLauncher::Handle sleepingProcess(std::uint32_t milliseconds);

}  // namespace quenfold::testing
