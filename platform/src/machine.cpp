// Where the simulated machine lives. The variable configures the stand-in, not the
// product, which never sees it in its environment.
#include "internal/machine.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace standin {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t ceiling = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  if (ceiling > limit.rlim_max) {
    rlimit raised{ceiling, ceiling};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::filesystem::path machineRoot() {
  // The variable is read on every call (a test process may move to a fresh machine
  // between cases); the directory is checked once per value, since every file call of the
  // stand-in asks for the root.
  static std::mutex lock;
  static std::string checkedValue;
  static std::filesystem::path checkedRoot;
  const char* value = std::getenv(kMachineRootVariable);
  {
    std::lock_guard guard(lock);
    if (value != nullptr && *value != '\0' && checkedValue == value) return checkedRoot;
  }
  if (value == nullptr || *value == '\0' || !std::filesystem::is_directory(std::filesystem::path(value) / "machine")) {
    std::fprintf(stderr,
                 "stand-in platform: %s does not name a machine directory; create one with "
                 "'standin-machine create <dir>' and run programs in it with 'standin-machine run'.\n",
                 kMachineRootVariable);
    std::fflush(stderr);
    _exit(70);
  }
  auto root = std::filesystem::absolute(value);
  static std::once_flag raised;
  std::call_once(raised, raiseDescriptorLimit);
  std::lock_guard guard(lock);
  checkedValue = value;
  checkedRoot = root;
  return root;
}

std::filesystem::path machineState(const std::string& name) {
  auto path = machineRoot() / "machine" / name;
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  return path;
}
}  // namespace standin
