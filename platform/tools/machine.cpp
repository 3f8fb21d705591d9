// The machine tool: creates a simulated Windows machine and runs programs in it.
//   standin-machine create <dir>
//   standin-machine run <dir> [--] <program> [args...]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/machine.h"
#include "internal/process_table.h"

namespace fs = std::filesystem;

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: standin-machine create <dir>\n"
               "       standin-machine run <dir> [--] <program> [args...]\n");
  return 64;
}

int create(const fs::path& root) {
  std::error_code error;
  if (fs::exists(root / "machine", error)) {
    std::fprintf(stderr, "standin-machine: %s already holds a machine\n", root.c_str());
    return 1;
  }
  for (const char* dir : {"c", "machine"}) fs::create_directories(root / dir, error);
  if (error) {
    std::fprintf(stderr, "standin-machine: cannot create %s: %s\n", root.c_str(), error.message().c_str());
    return 1;
  }
  return 0;
}

int run(const fs::path& root, char** argv) {
  if (!fs::is_directory(root / "machine")) {
    std::fprintf(stderr, "standin-machine: %s holds no machine\n", root.c_str());
    return 1;
  }
  setenv(standin::kMachineRootVariable, fs::absolute(root).c_str(), 1);
  pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv);
    std::fprintf(stderr, "standin-machine: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  if (child < 0) return 1;
  auto key = standin::processKey(child);
  int status = 0;
  waitpid(child, &status, 0);
  if (key) {
    if (auto code = standin::recordedExitCode(*key)) {
      std::printf("exit code: %u\n", *code);
      return static_cast<int>(*code & 0xFF);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  if (command == "create" && argc == 3) return create(argv[2]);
  if (command == "run" && argc >= 4) {
    int first = 3;
    if (std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) return usage();
    return run(argv[2], argv + first);
  }
  return usage();
}
