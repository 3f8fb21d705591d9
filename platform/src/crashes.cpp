#include "internal/crashes.h"

#include <windows.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "internal/machine.h"
#include "internal/settings.h"

namespace standin {
namespace {

struct CrashPlan {
  std::string machine;
  pid_t pid = 0;
  std::optional<std::uint64_t> crashAt;
  bool counting = false;
  std::uint64_t count = 0;
};

void load(CrashPlan& plan) {
  plan = CrashPlan{machineRoot().string(), getpid(), std::nullopt, false, 0};
  if (auto at = machineSetting("crash-at")) {
    std::istringstream fields(*at);
    std::string selector;
    std::uint64_t n = 0;
    if (fields >> selector >> n && n > 0 && selectsThisProcess(selector)) plan.crashAt = n;
  }
  if (auto counting = machineSetting("crash-count")) plan.counting = selectsThisProcess(*counting);
}

}  // namespace

void mutatingCall() {
  static std::mutex lock;
  static CrashPlan plan;
  // Without a machine there is no crash setting to read (an object of a test's own making).
  const char* machine = std::getenv(kMachineRootVariable);
  if (machine == nullptr || *machine == '\0') return;
  std::lock_guard guard(lock);
  if (plan.pid != getpid() || plan.machine != machineRoot().string()) load(plan);
  if (!plan.crashAt && !plan.counting) return;
  ++plan.count;
  if (plan.crashAt && plan.count == *plan.crashAt) ::kill(getpid(), SIGKILL);
  if (plan.counting) {
    const auto folder = machineState("crash-counts");
    std::ofstream(folder / std::to_string(getpid()), std::ios::trunc) << plan.count << '\n';
  }
}

}  // namespace standin
