// Where the simulated machine lives. The variable configures the stand-in, not the
// product, which never sees it in its environment.
#include "internal/machine.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {
std::atomic<int> cachedProcessId{0};
}

int currentProcessId() {
  static const bool renewedAtFork = [] {
    pthread_atfork(nullptr, nullptr, [] { cachedProcessId.store(0); });
    return true;
  }();
  (void)renewedAtFork;
  int pid = cachedProcessId.load(std::memory_order_relaxed);
  if (pid == 0) cachedProcessId.store(pid = static_cast<int>(getpid()), std::memory_order_relaxed);
  return pid;
}

const std::string& machineRootText() {
  thread_local std::string value, root;
  // The variable's entry as last found: while the environment still holds that very entry at
  // the same place, the value is the one seen (setting or removing a variable replaces or
  // moves entries), and no search of the environment is needed.
  thread_local char** seenEnvironment = nullptr;
  thread_local std::size_t seenIndex = 0;
  thread_local const char* seenEntry = nullptr;
  if (!root.empty() && environ != nullptr && environ == seenEnvironment && environ[seenIndex] == seenEntry) return root;
  const std::size_t nameLength = std::strlen(kMachineRootVariable);
  const char* now = nullptr;
  seenEntry = nullptr;
  for (std::size_t i = 0; environ != nullptr && environ[i] != nullptr; ++i) {
    if (std::strncmp(environ[i], kMachineRootVariable, nameLength) == 0 && environ[i][nameLength] == '=') {
      now = environ[i] + nameLength + 1;
      seenEnvironment = environ;
      seenIndex = i;
      seenEntry = environ[i];
      break;
    }
  }
  if (now != nullptr && *now != '\0' && !root.empty() && value == now) return root;
  root = machineRoot().string();
  value = now;
  return root;
}

std::filesystem::path machineState(const std::string& name) {
  auto path = machineRoot() / "machine" / name;
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  return path;
}
std::atomic<std::uint64_t>& sharedCounter(SharedCounter which) {
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  constexpr std::size_t kCounters = 3;
  static std::mutex lock;
  static std::string mappedRoot;
  static std::atomic<std::uint64_t>* mapped = nullptr;
  const std::string& root = machineRootText();
  thread_local std::string seenRoot;
  thread_local std::atomic<std::uint64_t>* seen = nullptr;
  if (seen != nullptr && seenRoot == root) return seen[static_cast<std::size_t>(which)];
  std::lock_guard guard(lock);
  if (mapped == nullptr || mappedRoot != root) {
    const std::string file = (machineRoot() / "machine" / "counters").string();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat info {};
    void* at = MAP_FAILED;
    if (fd >= 0 && fstat(fd, &info) == 0 &&
        (info.st_size >= static_cast<off_t>(kCounters * sizeof(std::uint64_t)) ||
         ::ftruncate(fd, kCounters * sizeof(std::uint64_t)) == 0))
      at = ::mmap(nullptr, kCounters * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0) ::close(fd);
    if (at == MAP_FAILED) {
      std::fprintf(stderr, "stand-in platform: cannot map the machine's shared counters (%s).\n", file.c_str());
      std::fflush(stderr);
      _exit(70);
    }
    // One mapping per machine a process looks at, kept for its life (a test process moves
    // between machines; an earlier mapping may still be read by another thread).
    mapped = static_cast<std::atomic<std::uint64_t>*>(at);
    mappedRoot = root;
  }
  seen = mapped;
  seenRoot = root;
  return mapped[static_cast<std::size_t>(which)];
}
}  // namespace standin
