#include "support/crash_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/identity.h"
#include "support/machine_fixture.h"

namespace quenfold::testing {

CrashRun runCrashing(const std::filesystem::path& machine, const std::string& identity,
                     std::optional<std::uint64_t> crashAt, const std::function<void()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string self = "pid:" + std::to_string(getpid());
    setMachineSetting(machine, "crash-count", self);
    if (crashAt) setMachineSetting(machine, "crash-at", self + " " + std::to_string(*crashAt));
    int code = 0;
    try {
      assumeIdentity(identity);
      body();
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  CrashRun run;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return run;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  std::ifstream(machine / "machine" / "crash-counts" / std::to_string(child)) >> run.calls;
  std::error_code ignored;
  std::filesystem::remove(machine / "machine" / "settings" / "crash-at", ignored);
  std::filesystem::remove(machine / "machine" / "settings" / "crash-count", ignored);
  return run;
}

}  // namespace quenfold::testing
