#include "internal/holds.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/clock.h"
#include "internal/machine.h"
#include "internal/settings.h"

namespace standin {
namespace {
namespace fs = std::filesystem;

// Waits until `name` exists in `folder`, at most `machineMs`. The folder is watched before the
// name is looked for, so a file made between the look and the wait still wakes it.
bool awaitFile(const fs::path& folder, const std::string& name, std::uint64_t machineMs) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0) ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  const std::uint64_t deadline = machineNow() + machineMs;
  bool found = false;
  for (;;) {
    std::error_code ignored;
    if (fs::exists(folder / name, ignored)) {
      found = true;
      break;
    }
    const std::uint64_t now = machineNow();
    if (now >= deadline) break;
    // Without a watch the look is repeated at short intervals.
    const std::uint64_t host = std::min<std::uint64_t>(hostMillisecondsFor(deadline - now), watch >= 0 ? 1000 : 10);
    pollfd watched{watch, POLLIN, 0};
    if (::poll(&watched, watch >= 0 ? 1 : 0, static_cast<int>(host)) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  return found;
}

fs::path heldFile(const std::string& point) { return machineState("holds") / (point + ".held"); }
fs::path releasedFile(const std::string& point) { return machineState("holds") / (point + ".released"); }
}  // namespace

bool holdAt(const std::string& point) {
  const fs::path held = heldFile(point);
  // Written aside and renamed, so that a watcher never reads a half-written id.
  const fs::path written = held.string() + "." + std::to_string(currentProcessId());
  std::ofstream(written) << currentProcessId() << '\n';
  std::error_code ignored;
  fs::rename(written, held, ignored);
  return awaitFile(held.parent_path(), releasedFile(point).filename().string(), kHoldLimit);
}

void holdAtCall(const char* call) {
  const auto setting = machineSetting("hold-at-call");
  if (!setting) return;
  std::istringstream fields(*setting);
  std::string selector;
  std::string named;
  if (fields >> selector >> named && named == call && selectsThisProcess(selector)) holdAt(call);
}

std::optional<DWORD> awaitHeld(const std::string& point, std::uint64_t machineMs) {
  const fs::path held = heldFile(point);
  if (!awaitFile(held.parent_path(), held.filename().string(), machineMs)) return std::nullopt;
  DWORD pid = 0;
  std::ifstream(held) >> pid;
  return pid;
}

void releaseHold(const std::string& point) { std::ofstream(releasedFile(point)) << "released\n"; }

}  // namespace standin
