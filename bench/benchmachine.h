// A fresh stand-in machine for a benchmark program, in a new folder under /tmp, made the
// current machine of the process, which then acts as `identity`. Every program makes one at
// its start and removes the folder at its end.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/machine.h"
#include "support/identity.h"

namespace quenfold::bench {

// With `allDescriptors`, the process may also keep as many descriptors open as the host
// allows, for benchmarks whose trees pin every object. `parent` is the host folder the machine
// is made in (another file system, such as /dev/shm, for benchmarks that compare with it).
inline std::filesystem::path makeMachine(const std::string& identity, bool allDescriptors = false,
                                         const std::string& parent = "/tmp") {
  std::string pattern = parent + "/quenfold-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path machine = pattern;
  std::filesystem::remove(machine);
  const std::string command = std::string(STANDIN_MACHINE_TOOL) + " create '" + machine.string() + "'";
  if (std::system(command.c_str()) != 0) std::abort();
  setenv(standin::kMachineRootVariable, machine.c_str(), 1);
  quenfold::testing::assumeIdentity(identity);
  if (allDescriptors) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return machine;
}

}  // namespace quenfold::bench
