// The process probe (tests/helpers/process_probe) started in the current machine, for tests
// that need another process of the machine: a parent that is alive, exits soon or has exited.
#pragma once

#include <windows.h>

#include <string>

namespace quenfold::testing {

// Starts the probe with `arguments` ("sleep 500", "exit 0"); its process handle, which the
// caller closes. Fails the test and answers null when it cannot be started.
HANDLE startProbe(const std::wstring& arguments);
// A probe that has already exited.
HANDLE exitedProbe();

}  // namespace quenfold::testing
