// Running services. StartServiceW hands the start to a monitor process (the machine tool's
// "service-monitor", named by the machine setting "service-monitor"), which starts the
// image as the service's account in session 0 and records its end. In the service, the
// dispatcher listens on the service's control socket, runs ServiceMain on its own thread
// and hands each control to the registered handler; SetServiceStatus writes the status
// into the database. A process that ends without reporting SERVICE_STOPPED is recorded
// as stopped with ERROR_PROCESS_ABORTED.
#include <windows.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/crashes.h"
#include "internal/accounts.h"
#include "internal/clock.h"
#include "internal/machine.h"
#include "internal/processes.h"
#include "internal/service_database.h"
#include "internal/settings.h"
#include "internal/unicode.h"

namespace standin::scm {
DWORD serviceOfHandle(SC_HANDLE handle, ACCESS_MASK needed, std::wstring& name, std::uint64_t& id);

namespace {
constexpr std::uint64_t kStartTimeout = 30000;    // machine milliseconds
constexpr std::uint64_t kControlTimeout = 30000;  // machine milliseconds

BOOL failWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

sockaddr_un socketAddress(std::uint64_t id, pid_t process) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Relative to the machine's run folder when the full path would not fit.
  const std::string path = controlSocket(id, process).string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

bool readAll(int fd, void* buffer, std::size_t size, int timeoutMs) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---- the service process's side ----
struct Dispatcher {
  std::mutex lock;
  std::wstring name;
  std::uint64_t id = 0;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  std::atomic<bool> stopped{false};
  bool active = false;
};
Dispatcher& dispatcher() {
  static auto* d = new Dispatcher;
  return *d;
}
const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5E1C);
}  // namespace

// The monitor: starts the service's image as its account and records how it ended.
int runServiceMonitor(const std::wstring& name, std::uint64_t id, const std::vector<std::wstring>& arguments) {
  // The monitor detaches from its starter's standard descriptors; the service gets no
  // standard handles (GetStdHandle answers null in a service process).
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close(null);

  std::optional<ServiceRecord> record;
  withDatabase([&] {
    record = serviceById(name, id);
    if (!record) return;
    record->status.monitor = selfKey();
    writeService(*record);
  });
  if (!record) return 1;

  // The account's token, with the service SID and only the required privileges.
  std::string identity = "system";
  const std::wstring& account = record->account;
  if (equalNoCase(account, L"NT AUTHORITY\\LocalService")) {
    identity = "local-service";
  } else if (equalNoCase(account, L"NT AUTHORITY\\NetworkService")) {
    identity = "network-service";
  } else if (equalNoCase(account, L"NT SERVICE\\" + record->name)) {
    identity = "virtual:" + toUtf8(record->name);
  } else if (record->sidType != SERVICE_SID_TYPE_NONE) {
    identity = "service:" + toUtf8(record->name);
  }
  auto token = identityToken(identity, 0);
  DWORD error = ERROR_SUCCESS;
  if (!token) error = ERROR_INVALID_SERVICE_ACCOUNT;
  if (token && !record->requiredPrivileges.empty()) {
    std::vector<TokenPrivilege> kept;
    for (const auto& privilege : token->privileges) {
      auto privilegeText = privilegeName(privilege.luid);
      bool required = privilegeText && equalNoCase(*privilegeText, L"SeChangeNotifyPrivilege");
      for (const auto& wanted : record->requiredPrivileges)
        if (privilegeText && equalNoCase(*privilegeText, wanted)) required = true;
      if (required) kept.push_back(privilege);
    }
    token->privileges = std::move(kept);
  }

  // The image is the command line's first word (quoted or up to the first blank).
  const std::wstring& line = record->binaryPath;
  std::wstring image;
  if (!line.empty() && line.front() == L'"') {
    auto close = line.find(L'"', 1);
    image = line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
  } else {
    image = line.substr(0, line.find_first_of(L" \t"));
  }

  Started started;
  bool abandoned = false;
  withDatabase([&] {
    auto now = serviceById(name, id);
    abandoned = !now || now->status.state != SERVICE_START_PENDING;
  });
  if (abandoned) return 0;  // the starter gave up waiting
  if (error == ERROR_SUCCESS) {
    StartRequest request;
    request.image = image;
    request.commandLine = line;
    request.currentDirectory = L"C:\\Windows\\System32";
    request.token = *token;
    request.imageCheckedForNewToken = true;
    nlohmann::json args = nlohmann::json::array();
    for (const auto& a : arguments) args.push_back(toUtf8(a));
    request.attributes = {{"service", {{"name", toUtf8(record->name)}, {"id", id}, {"arguments", args}}}};
    error = startProcess(request, false, false, started);
  }
  if (error != ERROR_SUCCESS) {
    withDatabase([&] {
      auto now = serviceById(name, id);
      if (!now) return;
      now->status = ServiceStatus{};
      now->status.win32ExitCode = error;
      writeService(*now);
    });
    return 0;
  }
  const ProcessKey child = processKey(static_cast<pid_t>(started.processId)).value_or(ProcessKey{});
  withDatabase([&] {
    auto now = serviceById(name, id);
    if (!now) return;
    // The service may already have recorded itself (its dispatcher does) and be running.
    const bool recorded = now->status.process.pid == child.pid && now->status.process.start == child.start;
    if ((now->status.state != SERVICE_START_PENDING && !recorded) ||
        now->status.win32ExitCode == ERROR_SERVICE_REQUEST_TIMEOUT) {
      ::kill(child.pid, SIGKILL);  // started after its starter gave up
      return;
    }
    now->status.process = child;
    writeService(*now);
  });
  WaitForSingleObject(started.process, INFINITE);
  CloseHandle(started.process);
  CloseHandle(started.thread);
  bool ours = false;
  withDatabase([&] {
    auto now = serviceById(name, id);
    if (!now) return;
    // Once this run reported STOPPED a new one may have started before its process ended:
    // that run's status and control socket are its own monitor's.
    const ProcessKey self = selfKey();
    if (now->status.monitor.pid != self.pid || now->status.monitor.start != self.start) return;
    ours = true;
    if (now->status.state != SERVICE_STOPPED) {
      const bool dispatched = now->status.dispatcher;
      now->status = ServiceStatus{};
      now->status.win32ExitCode = ERROR_PROCESS_ABORTED;
      now->status.dispatcher = dispatched;
    }
    now->status.process = {};
    writeService(*now);
    reapService(*now);
  });
  if (ours) ::unlink(controlSocket(id, child.pid).c_str());
  return 0;
}
}  // namespace standin::scm

using namespace standin;
using namespace standin::scm;

extern "C" BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
  standin::mutatingCall();
  std::wstring name;
  std::uint64_t id = 0;
  if (DWORD error = serviceOfHandle(hService, SERVICE_START, name, id)) return failWith(error);
  auto monitorTool = machineSetting("service-monitor");
  if (!monitorTool || monitorTool->empty()) return failWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  DWORD error = ERROR_SUCCESS;
  withDatabase([&] {
    auto record = serviceById(name, id);
    if (!record || record->deletePending) {
      error = ERROR_SERVICE_MARKED_FOR_DELETE;
      return;
    }
    if (record->startType == SERVICE_DISABLED) {
      error = ERROR_SERVICE_DISABLED;
      return;
    }
    if (record->status.state != SERVICE_STOPPED) {
      error = ERROR_SERVICE_ALREADY_RUNNING;
      return;
    }
    record->status = ServiceStatus{};
    record->status.state = SERVICE_START_PENDING;
    record->status.win32ExitCode = ERROR_SUCCESS;
    record->status.waitHint = 2000;
    // Until the monitor names itself, the starter stands for it.
    record->status.monitor = selfKey();
    writeService(*record);
  });
  if (error != ERROR_SUCCESS) return failWith(error);

  std::vector<std::string> argv = {*monitorTool, "service-monitor", toUtf8(name), std::to_string(id)};
  for (DWORD i = 0; i < dwNumServiceArgs && lpServiceArgVectors != nullptr; ++i)
    argv.push_back(toUtf8(lpServiceArgVectors[i]));
  // The monitor belongs to no one: it outlives its starter, as the SCM does.
  startDetached(argv);

  // The start is answered by what the run has recorded, not by what this loop happened to
  // see: a service can take its start, stop and end between two looks on a loaded host, and
  // its start was still taken. The dispatcher's mark therefore outlives the run, and an
  // ended run without it is one that never took its start.
  const std::uint64_t deadline = machineNow() + kStartTimeout;
  for (;;) {
    // Read before the record, so that a run recorded by the time of the look still counts.
    const bool late = machineNow() >= deadline;
    std::optional<DWORD> answer;
    withDatabase([&] {
      auto now = serviceById(name, id);
      if (!now) {
        answer = ERROR_SERVICE_MARKED_FOR_DELETE;
      } else if (now->status.dispatcher) {
        answer = ERROR_SUCCESS;
      } else if (now->status.state == SERVICE_STOPPED) {
        answer = now->status.win32ExitCode != ERROR_SUCCESS ? now->status.win32ExitCode : ERROR_PROCESS_ABORTED;
      } else if (late) {
        // The run is given up: its process (if the monitor started one yet) is ended.
        if (now->status.process.pid > 0 && processAlive(now->status.process)) ::kill(now->status.process.pid, SIGKILL);
        now->status = ServiceStatus{};
        now->status.win32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
        writeService(*now);
        answer = ERROR_SERVICE_REQUEST_TIMEOUT;
      }
    });
    if (answer) return *answer == ERROR_SUCCESS ? TRUE : failWith(*answer);
    Sleep(20);
  }
}

extern "C" BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  if (dwControl != SERVICE_CONTROL_INTERROGATE) standin::mutatingCall();
  ACCESS_MASK needed = 0;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    default:
      if (dwControl < 128 || dwControl > 255) return failWith(ERROR_INVALID_PARAMETER);
      needed = SERVICE_USER_DEFINED_CONTROL;
  }
  if (lpServiceStatus == nullptr) return failWith(ERROR_INVALID_ADDRESS);
  std::wstring name;
  std::uint64_t id = 0;
  if (DWORD error = serviceOfHandle(hService, needed, name, id)) return failWith(error);
  std::optional<ServiceRecord> record;
  withDatabase([&] { record = serviceById(name, id); });
  if (!record) return failWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  // Where a marked service still opens, only stopping it (which lets it go) and asking its
  // state are still answered.
  if (record->deletePending && markedServicesOpen() && dwControl != SERVICE_CONTROL_STOP &&
      dwControl != SERVICE_CONTROL_INTERROGATE)
    return failWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  auto fill = [&](const ServiceRecord& r) {
    SERVICE_STATUS status{r.type,          r.status.state,      r.status.accepted, r.status.win32ExitCode,
                          r.status.specificExitCode, r.status.checkPoint, r.status.waitHint};
    std::memcpy(lpServiceStatus, &status, sizeof status);
  };
  const auto& s = record->status;
  if (s.state == SERVICE_STOPPED) return failWith(ERROR_SERVICE_NOT_ACTIVE);
  if (!s.dispatcher || s.state == SERVICE_START_PENDING || s.state == SERVICE_STOP_PENDING) {
    fill(*record);
    return failWith(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  if ((dwControl == SERVICE_CONTROL_STOP && (s.accepted & SERVICE_ACCEPT_STOP) == 0) ||
      ((dwControl == SERVICE_CONTROL_PAUSE || dwControl == SERVICE_CONTROL_CONTINUE) &&
       (s.accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) == 0)) {
    fill(*record);
    return failWith(ERROR_INVALID_SERVICE_CONTROL);
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = socketAddress(id, s.process.pid);
  DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::uint8_t message[8];
    for (int i = 0; i < 4; ++i) {
      message[i] = static_cast<std::uint8_t>(dwControl >> (8 * i));
      message[4 + i] = 0;
    }
    std::uint8_t answer[4];
    const int timeout = static_cast<int>(hostMillisecondsFor(kControlTimeout));
    if (::write(fd, message, sizeof message) == static_cast<ssize_t>(sizeof message) &&
        readAll(fd, answer, sizeof answer, timeout))
      result = static_cast<DWORD>(answer[0]) | static_cast<DWORD>(answer[1]) << 8 | static_cast<DWORD>(answer[2]) << 16 |
               static_cast<DWORD>(answer[3]) << 24;
  }
  if (fd >= 0) ::close(fd);
  withDatabase([&] { record = serviceById(name, id); });
  if (record) fill(*record);
  if (result != NO_ERROR) return failWith(result);
  return TRUE;
}

extern "C" BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  if (lpServiceStartTable == nullptr || lpServiceStartTable->lpServiceProc == nullptr)
    return failWith(ERROR_INVALID_PARAMETER);
  auto own = readProcessRecord(selfKey());
  if (!own || !own->contains("attributes") || !(*own)["attributes"].contains("service"))
    return failWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  const auto& service = (*own)["attributes"]["service"];
  auto& d = dispatcher();
  {
    std::lock_guard guard(d.lock);
    if (d.active) return failWith(ERROR_SERVICE_ALREADY_RUNNING);
    d.active = true;
    d.name = fromUtf8(service.at("name").get<std::string>());
    d.id = service.at("id").get<std::uint64_t>();
  }
  std::vector<std::wstring> arguments = {d.name};
  for (const auto& a : service.at("arguments")) arguments.push_back(fromUtf8(a.get<std::string>()));

  const auto path = controlSocket(d.id, ::getpid());
  ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = socketAddress(d.id, ::getpid());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    if (listener >= 0) ::close(listener);
    return failWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  withDatabase([&] {
    auto record = serviceById(d.name, d.id);
    if (!record) return;
    record->status.dispatcher = true;
    if (record->status.process.pid == 0) record->status.process = selfKey();
    writeService(*record);
  });

  std::thread([main = lpServiceStartTable->lpServiceProc, arguments] {
    std::vector<std::wstring> texts = arguments;
    std::vector<LPWSTR> argv;
    for (auto& t : texts) argv.push_back(t.data());
    main(static_cast<DWORD>(argv.size()), argv.data());
  }).detach();

  while (!d.stopped.load()) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::uint8_t message[8];
    if (readAll(client, message, sizeof message, 1000)) {
      DWORD control = 0, event = 0;
      for (int i = 0; i < 4; ++i) {
        control |= static_cast<DWORD>(message[i]) << (8 * i);
        event |= static_cast<DWORD>(message[4 + i]) << (8 * i);
      }
      LPHANDLER_FUNCTION_EX handler;
      void* context;
      {
        std::lock_guard guard(d.lock);
        handler = d.handler;
        context = d.context;
      }
      DWORD result = handler != nullptr ? handler(control, event, nullptr, context) : ERROR_CALL_NOT_IMPLEMENTED;
      std::uint8_t answer[4];
      for (int i = 0; i < 4; ++i) answer[i] = static_cast<std::uint8_t>(result >> (8 * i));
      (void)!::write(client, answer, sizeof answer);
    }
    ::close(client);
  }
  ::close(listener);
  ::unlink(path.c_str());
  return TRUE;
}

extern "C" SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                                      LPVOID lpContext) {
  auto& d = dispatcher();
  std::lock_guard guard(d.lock);
  if (!d.active) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (lpHandlerProc == nullptr || lpServiceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  d.handler = lpHandlerProc;
  d.context = lpContext;
  return kStatusHandle;
}

extern "C" BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  auto& d = dispatcher();
  if (hServiceStatus != kStatusHandle || !d.active) return failWith(ERROR_INVALID_HANDLE);
  if (lpServiceStatus == nullptr) return failWith(ERROR_INVALID_ADDRESS);
  const DWORD state = lpServiceStatus->dwCurrentState;
  if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) return failWith(ERROR_INVALID_DATA);
  DWORD error = ERROR_SUCCESS;
  withDatabase([&] {
    auto record = serviceById(d.name, d.id);
    if (!record) {
      error = ERROR_INVALID_HANDLE;
      return;
    }
    auto& s = record->status;
    s.state = state;
    s.accepted = state == SERVICE_STOPPED ? 0 : lpServiceStatus->dwControlsAccepted;
    s.win32ExitCode = lpServiceStatus->dwWin32ExitCode;
    s.specificExitCode = lpServiceStatus->dwServiceSpecificExitCode;
    s.checkPoint = lpServiceStatus->dwCheckPoint;
    s.waitHint = lpServiceStatus->dwWaitHint;
    writeService(*record);
  });
  if (error != ERROR_SUCCESS) return failWith(error);
  if (state == SERVICE_STOPPED) d.stopped.store(true);
  return TRUE;
}
