#include "launcher/NativeHost/uninstall/worker_supervision.h"

#include <windows.h>
#include <winsvc.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/controller_ack_creation.h"
#include "launcher/NativeHost/uninstall/uninstall_custody.h"
#include "launcher/NativeHost/uninstall/worker_report.h"
#include "src/client/launchertext.h"

namespace ProbeSupervision {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Detail::fail;
using Detail::require;

constexpr DWORD kImagePathLimit = 32768;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
}  // namespace

namespace {
// The image of a process, or the failure `check` with the call's code.
std::wstring processImage(HANDLE process, const char* check, const std::source_location& site) {
  std::vector<wchar_t> buffer(kImagePathLimit);
  DWORD length = kImagePathLimit;
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) fail(check, GetLastError(), site);
  return std::wstring(buffer.data(), length);
}
}  // namespace

QuenfoldLauncher::Handle adopt(std::uint64_t value, std::uint32_t workerPid, const std::wstring& ownImage) {
  require(value != 0 && value != kAllOnes, "Bounded transferred worker handle");
  QuenfoldLauncher::Handle handle{reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value))};
  DWORD flags = 0;
  if (!GetHandleInformation(handle.get(), &flags)) fail("Transferred worker handle exists in controller", GetLastError());
  require((flags & HANDLE_FLAG_INHERIT) == 0 && workerPid != 0 && workerPid != GetCurrentProcessId() &&
              GetProcessId(handle.get()) == workerPid,
          "Transferred exact noninherited worker identity");
  const std::wstring image = processImage(handle.get(), "Transferred worker image", std::source_location::current());
  require(QuenfoldSetupStorage::equalPath(image, ownImage), "Transferred worker has exact pinned image");
  return handle;
}

void authenticateReceiver(HANDLE controller, const std::wstring& ownImage) {
  Detail::live(controller);
  const DWORD pid = GetProcessId(controller);
  require(pid != 0 && pid != GetCurrentProcessId(), "Distinct retained controller");
  const std::wstring image = processImage(controller, "Handoff controller image", std::source_location::current());
  require(QuenfoldSetupStorage::equalPath(image, ownImage), "Handoff exact same pinned signed image");
  HANDLE raw = nullptr;
  if (!OpenProcessToken(controller, TOKEN_QUERY, &raw)) fail("Handoff controller token", GetLastError());
  const QuenfoldLauncher::Handle token{raw};
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned))
    fail("Handoff controller elevation", GetLastError());
  require(elevation.TokenIsElevated != 0, "Handoff elevated controller only");
  DWORD session = 0;
  if (!GetTokenInformation(token.get(), TokenSessionId, &session, sizeof session, &returned))
    fail("Handoff controller session", GetLastError());
  require(session != 0, "Handoff interactive controller only");
}

std::uint64_t duplicateSelfTo(HANDLE controller) {
  HANDLE there = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), controller, &there,
                       SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, 0))
    fail("Transfer exact worker supervision handle", GetLastError());
  const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(there));
  require(value != 0 && value != kAllOnes && there != INVALID_HANDLE_VALUE, "Real transferred worker handle");
  return value;
}

void terminateAndConfirm(HANDLE process) {
  require(process != nullptr && process != INVALID_HANDLE_VALUE && process != GetCurrentProcess() &&
              GetProcessId(process) != GetCurrentProcessId(),
          "Owned process handle only");
  const DWORD now = WaitForSingleObject(process, 0);
  if (now == WAIT_OBJECT_0) return;
  require(now == WAIT_TIMEOUT, "Valid retained worker wait");
  DWORD refused = 0;
  if (!TerminateProcess(process, ERROR_TIMEOUT)) {
    refused = GetLastError();
    if (refused != ERROR_ACCESS_DENIED) fail("Retained diagnostic worker termination failed", refused);
  }
  if (WaitForSingleObject(process, PrivateProbe::kConfirmLimitMs) == WAIT_OBJECT_0) return;
  if (refused == 0) fail("Retained worker termination actually confirmed", ERROR_INVALID_DATA);
  fail("Termination race not confirmed within bounded wait", ERROR_ACCESS_DENIED);
}

void awaitServiceGone(SC_HANDLE manager, const std::wstring& name) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    QuenfoldLauncher::ServiceHandle probe{OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)};
    if (!probe.valid()) {
      const DWORD error = GetLastError();
      if (error == ERROR_SERVICE_DOES_NOT_EXIST) return;
      // Where a marked service still opens, its descriptor decides the open like any other's.
      require(error == ERROR_SERVICE_MARKED_FOR_DELETE, "Own probe removal status");
    } else {
      // Reached only where a marked service still opens. A worker ended at the run's deadline
      // reads as running until the manager has recorded its end.
      require(Detail::status(probe.get()).dwCurrentState == SERVICE_STOPPED, "Only stopped own probe may retire");
    }
    probe.reset();
    if (GetTickCount64() - start >= PrivateProbe::kConfirmLimitMs) fail("Own probe deletion deadline", ERROR_TIMEOUT);
    WaitForSingleObject(GetCurrentProcess(), PrivateProbe::kPollMs);
  }
}

}  // namespace ProbeSupervision

namespace PrivateProbe {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Detail::fail;
using Detail::require;
using QuenfoldLauncher::Handle;
using QuenfoldLauncher::ServiceHandle;

std::uint32_t u32Member(const nlohmann::json& object, const char* name, bool& present) {
  const auto found = object.find(name);
  present = found != object.end() && found->is_number_unsigned() && found->get<std::uint64_t>() <= 0xFFFFFFFFull;
  return present ? found->get<std::uint32_t>() : 0;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Deletes the service and closes its handle when the run leaves early; the normal end deletes
// it itself and then waits for it to be gone.
struct ServiceRetirement {
  ServiceHandle& service;
  ~ServiceRetirement() {
    if (service.valid()) DeleteService(service.get());
    service.reset();
  }
};

// The worker's offer, when its report holds one: adopted, then acknowledged by rename.
void takeHandoff(WorkerHolder& holder, const SERVICE_STATUS_PROCESS& status, const std::wstring& image) {
  if (Detail::absent(recordFile())) return;
  const nlohmann::json report = readPrivateJson(recordFile(), kReportLimit);
  if (!report.is_object() || !report.contains("controllerWorkerHandle")) return;
  bool present = false;
  const std::uint32_t pid = u32Member(report, "workerPid", present);
  require(present, "Handoff worker identity");
  require(status.dwProcessId == 0 || status.dwProcessId == pid, "SCM agrees with handoff worker");
  const auto& offered = report["controllerWorkerHandle"];
  require(offered.is_number_unsigned(), "Bounded transferred worker handle");
  holder.handle = ProbeSupervision::adopt(offered.get<std::uint64_t>(), pid, image);
  holder.handedOff = true;

  const auto ack = QuenfoldFullPurgeNative::ControllerAckCreation::file(
      QuenfoldLauncher::joinPath(imageFolder(), L"handoff-" + Detail::guid() + L".tmp"));
  Detail::write(ack.get(), bytesOf(nlohmann::json{{"workerPid", pid}}.dump()));
  Detail::rename(ack.get(), handoffAckPath(), false);
}

// The worker that wrote the report is gone: the adopted one by its handle, otherwise by its id.
void confirmWorker(const WorkerHolder& holder, std::uint32_t pid, const std::wstring& image) {
  if (holder.handedOff) {
    require(GetProcessId(holder.handle.get()) == pid, "Verified retained worker matches private report");
    require(WaitForSingleObject(holder.handle.get(), kConfirmLimitMs) == WAIT_OBJECT_0,
            "Retained verified worker termination observed");
    return;
  }
  const Handle process{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!process.valid()) {
    require(GetLastError() == ERROR_INVALID_PARAMETER, "Worker absence must be proved");
    return;
  }
  require(WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT, "Terminal PID lacks retained verified identity");
  const std::wstring running = ProbeSupervision::processImage(process.get(), "Confirm live own worker",
                                                              std::source_location::current());
  require(QuenfoldSetupStorage::equalPath(running, image), "No PID substitution");
  require(WaitForSingleObject(process.get(), kConfirmLimitMs) == WAIT_OBJECT_0, "Own identified worker termination observed");
}

std::uint64_t elapsedSinceStart() {
  FILETIME created{}, exited{}, kernel{}, user{}, now{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  GetSystemTimeAsFileTime(&now);
  const auto value = [](const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return value(now) > value(created) ? (value(now) - value(created)) / 10000 : 0;
}

void writeOutput(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
}  // namespace

std::wstring serviceName() { return kServicePrefix + nonce; }

std::wstring commandLine() {
  return L"\"" + Detail::imagePath() + (purgeMode ? L"\" --purge-service " : L"\" --preflight-service ") + nonce + L" " +
         std::to_wstring(GetCurrentProcessId());
}

void apiCheck(bool ok, const char* check, const std::source_location& location) {
  if (!ok) fail(check, GetLastError(), location);
}

WorkerGuard::~WorkerGuard() {
  if (std::uncaught_exceptions() <= exceptions_ || !holder_.handedOff) return;
  try {
    ProbeSupervision::terminateAndConfirm(holder_.handle.get());
  } catch (...) {
    // The failure already in flight is the one the run reports.
  }
}

int controller() {
  controllerToken();
  const PurgeWorkerCustody::Leases leases = PurgeWorkerCustody::acquire(true);
  nonce = Detail::guid();
  const std::wstring image = Detail::imagePath();

  const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT)};
  apiCheck(manager.valid(), "Probe SCM manager");
  const std::wstring name = serviceName();
  const std::wstring line = commandLine();
  ServiceHandle service{CreateServiceW(manager.get(), name.c_str(), kServiceDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       line.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", nullptr)};
  apiCheck(service.valid(), "Create unique private probe service");
  // Declared in this order so that a failure first lets the guard act, then deletes the service.
  const ServiceRetirement retirement{service};
  WorkerHolder holder;
  const WorkerGuard guard(holder);

  apiCheck(StartServiceW(service.get(), 0, nullptr) != FALSE, "Start private reader only");
  const ULONGLONG deadline = GetTickCount64() + kWorkerRunLimitMs;
  SERVICE_STATUS_PROCESS status = Detail::status(service.get());
  std::uint32_t exitCode = 0;
  bool timedOut = false;
  for (;;) {
    if (!holder.handedOff) takeHandoff(holder, status, image);
    if (status.dwCurrentState == SERVICE_STOPPED) {
      exitCode = status.dwWin32ExitCode;
      break;
    }
    if (GetTickCount64() >= deadline) {
      if (!holder.handedOff) fail("Timeout without owned worker handle; no foreign termination", ERROR_INVALID_DATA);
      ProbeSupervision::terminateAndConfirm(holder.handle.get());
      exitCode = ERROR_TIMEOUT;
      timedOut = true;
      break;
    }
    WaitForSingleObject(GetCurrentProcess(), kPollMs);
    status = Detail::status(service.get());
  }
  if (holder.handedOff && !timedOut)
    require(WaitForSingleObject(holder.handle.get(), kConfirmLimitMs) == WAIT_OBJECT_0, "Own worker exited before retirement");

  // A worker whose watchdog ended it has already marked its service for deletion.
  DeleteService(service.get());
  service.reset();
  ProbeSupervision::awaitServiceGone(manager.get(), name);

  // The final report is trusted only with the private descriptor the worker gives it.
  nlohmann::json summary = readPrivateJson(recordFile(), kReportLimit);
  require(summary.is_object(), "Private report lacks worker identity");
  summary.erase("controllerWorkerHandle");
  bool present = false;
  const std::uint32_t pid = u32Member(summary, "workerPid", present);
  require(present, "Private report lacks worker identity");
  confirmWorker(holder, pid, image);

  summary.erase("workerPid");
  const std::wstring watchdog = QuenfoldLauncher::joinPath(imageFolder(), kWatchdogRecordFile);
  if (!Detail::absent(watchdog)) summary["watchdog"] = readPrivateJson(watchdog, kWatchdogRecordLimit);
  if (exitCode != 0) {
    summary["passed"] = false;
    summary["complete"] = false;
  }
  summary["executionElapsedMs"] = elapsedSinceStart();
  summary["workerExitedConfirmed"] = true;
  summary["serviceRemoved"] = true;
  summary["workerExit"] = exitCode;
  summary["privateReportWritten"] = true;
  writeOutput(summary.dump(2) + "\n");
  return exitCode != 0 ? 1 : 0;
}

}  // namespace PrivateProbe
