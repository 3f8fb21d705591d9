#include "launcher/NativeHost/uninstall/purge_worker_service.h"

#include <windows.h>
#include <winsvc.h>

#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/pending.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/uninstall_custody.h"
#include "launcher/NativeHost/uninstall/worker_report.h"
#include "launcher/NativeHost/uninstall/worker_supervision.h"
#include "src/client/launchertext.h"

namespace PrivateProbe {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Detail::fail;
using Detail::require;
using QuenfoldLauncher::Handle;

constexpr const wchar_t* kSealedPlanIndex = L"scope-index.bin";

// Written by integratedWorkerMain before the dispatcher starts; read by the service thread.
std::uint32_t controllerPid = 0;
const WorkerEngine* workerEngine = nullptr;
SERVICE_STATUS_HANDLE serviceStatus = nullptr;
std::uint32_t workerExitCode = ERROR_INVALID_DATA;

// The watchdog's own copy of what it needs; the service thread shares only the stop token.
struct WatchdogBlock {
  Handle controller;
  std::wstring folder;
  std::wstring service;
  ULONGLONG deadline = 0;
};

void watchdogExpired(const WatchdogBlock& block, std::uint32_t code, bool parentExited) {
  try {
    writeWatchdogRecord(block.folder, code, parentExited);
  } catch (...) {
  }
  try {
    const QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    const QuenfoldLauncher::ServiceHandle own{
        manager.valid() ? OpenServiceW(manager.get(), block.service.c_str(), DELETE | SERVICE_QUERY_STATUS) : nullptr};
    if (own.valid() && Detail::status(own.get()).dwProcessId == GetCurrentProcessId()) DeleteService(own.get());
  } catch (...) {
  }
  // Abrupt on purpose: the engine stops wherever it is, and its journal says how far it came.
  TerminateProcess(GetCurrentProcess(), code);
}

void watchdog(std::stop_token stop, WatchdogBlock block) {
  std::uint32_t code = ERROR_TIMEOUT;
  bool parentExited = false;
  for (;;) {
    if (stop.stop_requested()) return;
    const DWORD waited = WaitForSingleObject(block.controller.get(), kWatchdogStepMs);
    if (waited != WAIT_TIMEOUT) {
      parentExited = waited == WAIT_OBJECT_0;
      code = parentExited ? ERROR_CANCELLED : ERROR_INVALID_HANDLE;
      break;
    }
    if (GetTickCount64() >= block.deadline) break;
  }
  if (!stop.stop_requested()) watchdogExpired(block, code, parentExited);
}

// What the service main holds; released in reverse order when it ends, whichever way.
struct WorkerRun {
  PurgeWorkerCustody::Leases leases;
  Handle controller;
  std::jthread watchdog;
};

void clearHooks() {
  QuenfoldFullPurgeNative::progressHook = nullptr;
  QuenfoldFullPurgeNative::beforeCheckHook = nullptr;
  QuenfoldFullPurgeNative::afterCheckHook = nullptr;
}

void awaitAcknowledgement(HANDLE controller) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    Detail::live(controller);
    if (!Detail::absent(handoffAckPath())) break;
    if (GetTickCount64() - start >= kAcknowledgementLimitMs) fail("Bounded worker handoff acknowledgement", ERROR_INVALID_DATA);
    Sleep(kAcknowledgementStepMs);
  }
  const nlohmann::json ack = readPrivateJson(handoffAckPath(), kAcknowledgementLimit);
  const auto pid = ack.is_object() ? ack.find("workerPid") : ack.end();
  require(ack.is_object() && pid != ack.end() && pid->is_number_unsigned() &&
              pid->get<std::uint64_t>() == GetCurrentProcessId(),
          "Exact worker handoff acknowledged");
}

void removal(HANDLE controller) {
  const std::wstring folder = imageFolder();
  require(!Detail::absent(QuenfoldLauncher::joinPath(folder, kSealedPlanIndex)),
          "Complete sealed preflight is mandatory before removal");
  require(Detail::absent(QuenfoldLauncher::joinPath(folder, QuenfoldFullPurgeNative::kPurgeJournalFile)),
          "No automatic retry of an existing removal journal");
  privateReport["mode"] = "explicit-all-data-removal";
  privateReport["readOnly"] = false;
  privateReport["productMutationAttempted"] = true;
  persist();
  const int result = workerEngine->purge(controller);
  privateReport["passed"] = result == 0;
  privateReport["complete"] = result == 0;
  privateReport["pendingReboot"] = result == 1;
  if (result == 0)
    privateReport["absenceVerified"] = {{"fixedRoots", 7}, {"productServices", 3}, {"registration", true}};
}

void preflight(HANDLE controller) {
  QuenfoldFullPurgeNative::beforeCheckHook = [](const std::string& name) { checkpoint(name); };
  QuenfoldFullPurgeNative::afterCheckHook = [](const nlohmann::json& partial) { mergePreflight(partial); };
  const nlohmann::json limits = workerEngine->preflight(controller);
  mergePreflight(limits);
  privateReport["passed"] = limits.is_object() && limits.value("passed", false);
  privateReport["complete"] = true;
}

void serviceSteps(DWORD argc, WorkerRun& run) {
  require(argc == 1, "Fixed purge SCM arguments");
  QuenfoldMachineWriter::requireCurrent();
  run.leases = PurgeWorkerCustody::acquire(false);
  require(Detail::absent(recordFile()), "Fresh diagnostic report only");
  reportStarted = true;
  freshReport();
  checkpoint("worker-custody-admitted");

  const std::wstring image = Detail::imagePath();
  run.controller.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_DUP_HANDLE, FALSE, controllerPid));
  if (!run.controller.valid()) fail("Retain original purge controller", GetLastError());
  ProbeSupervision::authenticateReceiver(run.controller.get(), image);

  WatchdogBlock block{{}, imageFolder(), serviceName(), GetTickCount64() + kWatchdogLimitMs};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), run.controller.get(), GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
    fail("Retain original purge controller", GetLastError());
  block.controller.reset(copy);
  run.watchdog = std::jthread(watchdog, std::move(block));

  privateReport["controllerWorkerHandle"] = ProbeSupervision::duplicateSelfTo(run.controller.get());
  checkpoint("worker-handoff");
  awaitAcknowledgement(run.controller.get());

  checkpoint("full-purge");
  report(SERVICE_RUNNING, NO_ERROR);
  QuenfoldFullPurgeNative::progressHook = [](const char* step) { checkpoint(step); };
  if (purgeMode) {
    removal(run.controller.get());
  } else {
    preflight(run.controller.get());
  }
  workerExitCode = privateReport.value("passed", false) ? 0u : static_cast<std::uint32_t>(ERROR_INVALID_DATA);
  checkpoint(purgeMode ? "removal-complete" : "preflight-complete");
  run.watchdog.request_stop();
  run.watchdog.join();
  run.controller.reset();
  run.leases.clear();
}
}  // namespace

void WINAPI entry(DWORD argc, LPWSTR*) {
  serviceStatus = RegisterServiceCtrlHandlerExW(serviceName().c_str(), control, nullptr);
  if (serviceStatus == nullptr) {
    workerExitCode = GetLastError();
    return;
  }
  try {
    WorkerRun run;
    report(SERVICE_START_PENDING, NO_ERROR);
    serviceSteps(argc, run);
  } catch (const std::exception& failure) {
    workerExitCode = failureCode(failure);
    for (auto& [name, value] : describeFailure(failure).items()) privateReport[name] = value;
    privateReport["error"] = workerExitCode;
    privateReport["passed"] = false;
    privateReport["complete"] = false;
    if (reportStarted) {
      try {
        persist();
      } catch (...) {
      }
    }
  } catch (...) {
    workerExitCode = ERROR_INVALID_DATA;
  }
  clearHooks();
  try {
    report(SERVICE_STOPPED, workerExitCode);
  } catch (...) {
    workerExitCode = ERROR_INVALID_DATA;
  }
}

DWORD WINAPI control(DWORD, DWORD, LPVOID, LPVOID) { return ERROR_CALL_NOT_IMPLEMENTED; }

void report(DWORD state, DWORD exitCode) {
  const bool pending = state == SERVICE_START_PENDING;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, 0, exitCode, 0, 0, pending ? 10000u : 0u};
  if (!SetServiceStatus(serviceStatus, &status)) fail("Private probe SCM report", GetLastError());
}

WorkerEngine backendEngine() {
  // STUB until the purge backend's admission and removal run exist: both modes stop here.
  return WorkerEngine{[](HANDLE) -> int { throw QuenfoldPending::NotBuilt("purge backend removal run"); },
                      [](HANDLE) -> nlohmann::json { throw QuenfoldPending::NotBuilt("purge backend preflight"); }};
}

}  // namespace PrivateProbe

int integratedWorkerMain(int argc, wchar_t** argv) { return integratedWorkerMain(argc, argv, PrivateProbe::backendEngine()); }

int integratedWorkerMain(int argc, wchar_t** argv, const PrivateProbe::WorkerEngine& engine) {
  namespace Detail = QuenfoldSetupMaintenance::Detail;
  const std::wstring_view word = argc == 4 ? std::wstring_view(argv[1]) : std::wstring_view();
  Detail::require(word == L"--preflight-service" || word == L"--purge-service", "Exact integrated worker arguments");
  PrivateProbe::purgeMode = word == L"--purge-service";
  try {
    PrivateProbe::nonce = argv[2];
    Detail::require(Detail::canonicalGuid(PrivateProbe::nonce), "Canonical private purge nonce");
    const std::wstring_view pid = argv[3];
    bool digits = !pid.empty() && pid.size() <= 10;
    std::uint64_t value = 0;
    for (wchar_t c : pid) {
      digits = digits && c >= L'0' && c <= L'9';
      if (digits) value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    Detail::require(digits, "Canonical controller PID");
    Detail::require(value >= 1 && value <= 0xFFFFFFFFull, "Bounded controller PID");
    PrivateProbe::controllerPid = static_cast<std::uint32_t>(value);
    PrivateProbe::workerEngine = &engine;
    std::wstring name = PrivateProbe::serviceName();
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), PrivateProbe::entry}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) Detail::fail("Private probe dispatch", GetLastError());
    return static_cast<int>(PrivateProbe::workerExitCode);
  } catch (const std::exception& failure) {
    const std::string line = PrivateProbe::failureRecord(failure).dump() + "\n";
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (error != nullptr && error != INVALID_HANDLE_VALUE)
      WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return 2;
  }
}
