// The machine tool: creates a simulated Windows machine and runs programs in it.
//   standin-machine create <dir>
//   standin-machine run <dir> [--as <identity>] [--session <n>] [--] <program> [args...]
//   standin-machine service-monitor <service> <incarnation> [arguments...]   (StartServiceW's)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/accounts.h"
#include "internal/machine.h"
#include "internal/machine_security.h"
#include "internal/process_table.h"
#include "internal/service_database.h"
#include "internal/tokens.h"
#include "internal/trust.h"
#include "internal/unicode.h"

namespace fs = std::filesystem;

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: standin-machine create <dir>\n"
               "       standin-machine run <dir> [--as <identity>] [--session <n>] [--] <program> [args...]\n"
               "identities: player (the default is elevated-player), elevated-player, administrator,\n"
               "            standard-user, system, local-service, network-service, service:<name>,\n"
               "            virtual:<name>, appcontainer, uiaccess\n");
  return 64;
}

// The player account every fresh machine has; its profile folders are made here.
constexpr const char* kPlayer = "player";

// The folders a fresh Windows installation has on drive C:.
void createFolders(const fs::path& drive, std::error_code& error) {
  const std::string profile = std::string("Users/") + kPlayer;
  for (const std::string& folder :
       {std::string("Program Files"), std::string("Windows/System32"), std::string("ProgramData"), profile,
        profile + "/Downloads", profile + "/AppData/Local", profile + "/AppData/Roaming"}) {
    fs::create_directories(drive / folder, error);
    if (error) return;
  }
}

int create(const fs::path& root) {
  std::error_code error;
  if (fs::exists(root / "machine", error)) {
    std::fprintf(stderr, "standin-machine: %s already holds a machine\n", root.c_str());
    return 1;
  }
  for (const char* dir : {"c", "machine", "machine/settings"}) fs::create_directories(root / dir, error);
  if (!error) createFolders(root / "c", error);
  if (error) {
    std::fprintf(stderr, "standin-machine: cannot create %s: %s\n", root.c_str(), error.message().c_str());
    return 1;
  }
  standin::createAccounts(root);
  setenv(standin::kMachineRootVariable, fs::absolute(root).c_str(), 1);
  // StartServiceW runs services through this tool's service monitor.
  std::ofstream(root / "machine" / "settings" / "service-monitor") << fs::read_symlink("/proc/self/exe", error).string();
  standin::secureFreshMachine(root);
#ifdef STANDIN_DEVELOPMENT_PKI
  std::string reason;
  if (!standin::trust::installTrustStore(root, STANDIN_DEVELOPMENT_PKI, reason)) {
    std::fprintf(stderr, "standin-machine: cannot install the trust store: %s\n", reason.c_str());
    return 1;
  }
#endif
  return 0;
}

struct RunOptions {
  std::string identity = standin::kDefaultIdentity;
  std::optional<DWORD> session;
};

int run(const fs::path& root, const RunOptions& options, char** argv) {
  if (!fs::is_directory(root / "machine")) {
    std::fprintf(stderr, "standin-machine: %s holds no machine\n", root.c_str());
    return 1;
  }
  setenv(standin::kMachineRootVariable, fs::absolute(root).c_str(), 1);
  auto token = standin::identityToken(options.identity, options.session);
  if (!token) {
    std::fprintf(stderr, "standin-machine: unknown identity %s\n", options.identity.c_str());
    return 64;
  }
  pid_t child = fork();
  if (child == 0) {
    // The record is keyed by pid and start time, which exec keeps: the program starts
    // with this token already in place.
    std::error_code ignored;
    standin::recordProcessToken(standin::selfKey(), *token, fs::absolute(argv[0], ignored).string());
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
  if (command == "service-monitor" && argc >= 4) {
    // Started by StartServiceW, never by hand: <name> <incarnation> [arguments...]
    std::vector<std::wstring> arguments;
    for (int i = 4; i < argc; ++i) arguments.push_back(standin::fromUtf8(argv[i]));
    return standin::scm::runServiceMonitor(standin::fromUtf8(argv[2]), std::strtoull(argv[3], nullptr, 10), arguments);
  }
  if (command == "run" && argc >= 4) {
    RunOptions options;
    int first = 3;
    for (; first + 1 < argc; first += 2) {
      if (std::strcmp(argv[first], "--as") == 0) {
        options.identity = argv[first + 1];
      } else if (std::strcmp(argv[first], "--session") == 0) {
        char* end = nullptr;
        unsigned long session = std::strtoul(argv[first + 1], &end, 10);
        if (end == argv[first + 1] || *end != '\0' || session > 0xFFFF) return usage();
        options.session = static_cast<DWORD>(session);
      } else {
        break;
      }
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) return usage();
    return run(argv[2], options, argv + first);
  }
  return usage();
}
