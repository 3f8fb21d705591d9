// The uninstall worker service: the staged image run by the service control manager as the
// one-shot LocalSystem service QuenfoldUninstall-<nonce>, in preflight or purge mode. It proves
// its controller, offers the controller a handle to itself, waits for the acknowledgement and
// only then runs the purge engine, reporting every step in its private report. A watchdog
// thread ends the process when the controller disappears or the run outlives its deadline;
// nothing else ends the worker without a final service status.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>

namespace PrivateProbe {

inline constexpr ULONGLONG kWatchdogLimitMs = 320000;
inline constexpr DWORD kWatchdogStepMs = 100;
inline constexpr ULONGLONG kAcknowledgementLimitMs = 15000;
inline constexpr DWORD kAcknowledgementStepMs = 10;
inline constexpr std::uint64_t kAcknowledgementLimit = 1024;

// The purge engine the worker runs once the controller has acknowledged the hand-off, on the
// service thread, with the retained controller process. `purge` answers the removal run's
// outcome (0 done, 1 pending reboot); `preflight` answers the backend's limits report.
struct WorkerEngine {
  std::function<int(HANDLE controller)> purge;
  std::function<nlohmann::json(HANDLE controller)> preflight;
};
// The product's engine: the purge backend in removal or preflight mode.
WorkerEngine backendEngine();

// The service main and its control handler, which refuses every control (120).
void WINAPI entry(DWORD argc, LPWSTR* argv);
DWORD WINAPI control(DWORD code, DWORD eventType, LPVOID eventData, LPVOID context);
// SetServiceStatus for the worker's own service; fails with the call's code.
void report(DWORD state, DWORD exitCode);

}  // namespace PrivateProbe

// The --preflight-service and --purge-service roads: the worker's exit code, or 2 when the
// worker failed before its service ran (its failure record then is on standard error).
int integratedWorkerMain(int argc, wchar_t** argv);
int integratedWorkerMain(int argc, wchar_t** argv, const PrivateProbe::WorkerEngine& engine);
