// Runs a piece of test code in a forked child of the test process on the current machine,
// under the stand-in's crash setting: the child dies abruptly at its N-th mutating call, or
// runs to its end while the stand-in counts its mutating calls. The fork shares nothing the
// child opens afterwards with the test process, so a crash leaves the machine as a dead
// process leaves it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quenfold::testing {

struct CrashRun {
  bool killed = false;        // ended by the crash setting
  int exitCode = -1;          // the child's exit status when it was not killed
  std::uint64_t calls = 0;    // mutating calls counted before it ended
};

// The child assumes `identity` (as assumeIdentity), then runs `body`; an exception ends it with
// exit code 1, a return with 0. With `crashAt`, it dies at that mutating call.
CrashRun runCrashing(const std::filesystem::path& machine, const std::string& identity,
                     std::optional<std::uint64_t> crashAt, const std::function<void()>& body);

}  // namespace quenfold::testing
