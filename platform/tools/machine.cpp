// The machine tool: creates a simulated Windows machine and runs programs in it.
//   standin-machine create <dir>
//   standin-machine run <dir> [--as <identity>] [--session <n>] [--] <program> [args...]
//   standin-machine services <dir>     the service database, one block per service
//   standin-machine registry <dir> [key]   a key below HKLM and everything under it
//   standin-machine stop <dir>         ends every process still running in the machine
//   standin-machine service-monitor <service> <incarnation> [arguments...]   (StartServiceW's)
//   standin-machine job-monitor <job>                                          (CreateJobObjectW's)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sddl.h>

#include "internal/accounts.h"
#include "internal/jobs.h"
#include "internal/machine.h"
#include "internal/machine_security.h"
#include "internal/process_table.h"
#include "internal/profiles.h"
#include "internal/registry.h"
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
               "       standin-machine services <dir>\n"
               "       standin-machine registry <dir> [key]\n"
               "       standin-machine stop <dir>\n"
               "identities: player (the default is elevated-player), elevated-player, administrator,\n"
               "            standard-user, system, local-service, network-service, service:<name>,\n"
               "            virtual:<name>, appcontainer, uiaccess\n");
  return 64;
}

// The folders a fresh Windows installation has on drive C:, with the users' profiles.
void createFolders(const fs::path& drive, std::error_code& error) {
  for (const char* folder : {"Program Files", "Windows/System32", "ProgramData"}) {
    fs::create_directories(drive / folder, error);
    if (error) return;
  }
  standin::createProfileFolders(drive, error);
}

int create(const fs::path& root) {
  std::error_code error;
  if (fs::exists(root / "machine", error)) {
    std::fprintf(stderr, "standin-machine: %s already holds a machine\n", root.c_str());
    return 1;
  }
  for (const char* dir : {"c", "machine", "machine/settings"}) fs::create_directories(root / dir, error);
  if (!error) createFolders(root / "c", error);
  const fs::path system32 = root / "c" / "Windows" / "System32";
#ifdef STANDIN_ICU_LIBRARY
  // The system's libraries that the product loads from System32.
  if (!error) fs::copy_file(STANDIN_ICU_LIBRARY, system32 / "icu.dll", error);
#endif
#ifdef STANDIN_WINTRUST_LIBRARY
  if (!error) fs::copy_file(STANDIN_WINTRUST_LIBRARY, system32 / "wintrust.dll", error);
#endif
  // The installed catalogs' folder, empty on a fresh machine.
  if (!error) fs::create_directories(system32 / "CatRoot" / "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}", error);
#ifdef STANDIN_POWERSHELL
  if (!error) fs::create_directories(system32 / "WindowsPowerShell" / "v1.0", error);
  if (!error) fs::copy_file(STANDIN_POWERSHELL, system32 / "WindowsPowerShell" / "v1.0" / "powershell.exe", error);
#endif
  if (error) {
    std::fprintf(stderr, "standin-machine: cannot create %s: %s\n", root.c_str(), error.message().c_str());
    return 1;
  }
  standin::createAccounts(root);
  setenv(standin::kMachineRootVariable, fs::absolute(root).c_str(), 1);
  // StartServiceW runs services through this tool's service monitor.
  std::ofstream(root / "machine" / "settings" / "service-monitor") << fs::read_symlink("/proc/self/exe", error).string();
  // A job's monitor retires it once no handle of it remains, also after its holders died.
  std::ofstream(root / "machine" / "settings" / "job-monitor") << fs::read_symlink("/proc/self/exe", error).string();
  standin::secureFreshMachine(root);
  standin::registry::createHive();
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
  // Windows runs any file whose contents are an image, whatever copied it there: an installed
  // copy made through the file calls has no execute bit on the host.
  if (::access(argv[0], X_OK) != 0) {
    std::error_code ignored;
    fs::permissions(argv[0], fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ignored);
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
const char* stateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    default: return "other";
  }
}

std::string sddlOf(const std::string& descriptor) {
  std::string sddl = "(none)";
  LPWSTR text = nullptr;
  if (!descriptor.empty() &&
      ConvertSecurityDescriptorToStringSecurityDescriptorW(const_cast<char*>(descriptor.data()), SDDL_REVISION_1,
                                                           OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                               DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    sddl = standin::toUtf8(text);
    LocalFree(text);
  }
  return sddl;
}

int services(const fs::path& root) {
  setenv(standin::kMachineRootVariable, root.c_str(), 1);
  std::vector<standin::scm::ServiceRecord> records;
  standin::scm::withDatabase([&] { records = standin::scm::allServices(); });
  for (const auto& r : records) {
    const std::string sddl = sddlOf(r.descriptor);
    std::string privileges;
    for (const auto& privilege : r.requiredPrivileges) privileges += (privileges.empty() ? "" : " ") + standin::toUtf8(privilege);
    std::printf("%s\n  display name: %s\n  type: 0x%X  start: %u  error control: %u  account: %s\n  image: %s\n"
                "  service SID type: %u  required privileges: %s\n  descriptor: %s\n  state: %s  exit code: %u"
                "  process id: %d\n",
                standin::toUtf8(r.name).c_str(), standin::toUtf8(r.displayName).c_str(), r.type, r.startType,
                r.errorControl, standin::toUtf8(r.account).c_str(), standin::toUtf8(r.binaryPath).c_str(), r.sidType,
                privileges.c_str(), sddl.c_str(), stateName(r.status.state), r.status.win32ExitCode,
                r.status.process.pid);
  }
  return 0;
}

const char* typeName(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_DWORD: return "REG_DWORD";
    case REG_QWORD: return "REG_QWORD";
    case REG_BINARY: return "REG_BINARY";
    default: return "other";
  }
}

// Text values are shown as text in quotes (a NUL inside as \0, the terminator left out),
// everything else as hexadecimal bytes.
std::string shownData(const standin::registry::Value& value) {
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ) {
    std::wstring text;
    standin::fromUtf16le(value.data, text);
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    std::string shown = "\"";
    for (wchar_t c : text) shown += c == L'\0' ? std::string("\\0") : standin::toUtf8(std::wstring(1, c));
    return shown + "\"";
  }
  std::string shown;
  char byte[4];
  for (unsigned char c : value.data) {
    std::snprintf(byte, sizeof byte, "%02x", c);
    shown += byte;
  }
  return shown;
}

int registry(const fs::path& root, const std::string& key) {
  setenv(standin::kMachineRootVariable, fs::absolute(root).c_str(), 1);
  const auto keys = standin::registry::listTree(standin::fromUtf8(key));
  if (keys.empty()) {
    std::fprintf(stderr, "standin-machine: no key %s\n", key.c_str());
    return 1;
  }
  for (const auto& listed : keys) {
    std::printf("%s\n  descriptor: %s\n", standin::toUtf8(listed.path).c_str(), sddlOf(listed.descriptor).c_str());
    for (const auto& value : listed.values)
      std::printf("  %s  %s  %s\n", value.name.empty() ? "(default)" : standin::toUtf8(value.name).c_str(),
                  typeName(value.type), shownData(value).c_str());
  }
  return 0;
}

// The parent of a process, from /proc (0 when unknown).
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

// Ends every process the machine's process table records that still runs (same pid and
// start time): services, monitors and anything left waiting; never the tool's own caller
// (a test process may be a process of the machine).
int stop(const fs::path& root) {
  std::vector<pid_t> callers;
  for (pid_t pid = getpid(); pid > 1; pid = parentOf(pid)) callers.push_back(pid);
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root / "machine" / "processes", ignored)) {
    const std::string name = entry.path().stem().string();
    const auto dash = name.find('-');
    if (dash == std::string::npos || entry.path().extension() != ".json") continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    const auto running = standin::processKey(pid);
    if (pid > 0 && std::find(callers.begin(), callers.end(), pid) == callers.end() && running &&
        std::to_string(running->start) == name.substr(dash + 1))
      ::kill(pid, SIGKILL);
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  if (command == "create" && argc == 3) return create(argv[2]);
  if (command == "services" && argc == 3) return services(argv[2]);
  if (command == "stop" && argc == 3) return stop(argv[2]);
  if (command == "registry" && (argc == 3 || argc == 4)) return registry(argv[2], argc == 4 ? argv[3] : "");
  if (command == "service-monitor" && argc >= 4) {
    // Started by StartServiceW, never by hand: <name> <incarnation> [arguments...]
    std::vector<std::wstring> arguments;
    for (int i = 4; i < argc; ++i) arguments.push_back(standin::fromUtf8(argv[i]));
    return standin::scm::runServiceMonitor(standin::fromUtf8(argv[2]), std::strtoull(argv[3], nullptr, 10), arguments);
  }
  if (command == "job-monitor" && argc == 3) return standin::runJobMonitor(argv[2]);  // CreateJobObjectW's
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
