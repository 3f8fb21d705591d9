// One worker run of the uninstall controller, and both ends of its hand-off. The controller
// creates a one-shot LocalSystem service that runs its own staged image as the preflight or
// purge worker, adopts the worker's own process handle when the worker offers it in its
// private report, acknowledges that by a file that appears only by rename, waits for the
// service to stop, deletes it, proves the worker gone and prints a summary. It kills nothing
// it has not adopted. The worker proves its controller before it offers the handle.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>

#include "src/client/launcherhandle.h"

namespace PrivateProbe {

inline constexpr const wchar_t* kServicePrefix = L"QuenfoldUninstall-";
inline constexpr const wchar_t* kServiceDisplayName = L"Quenfold reviewed full removal";
inline constexpr ULONGLONG kWorkerRunLimitMs = 330000;  // service start to stop
inline constexpr DWORD kPollMs = 25;
inline constexpr DWORD kConfirmLimitMs = 10000;  // each exit, deletion and termination wait

std::wstring serviceName();
// "<image>" --preflight-service|--purge-service <nonce> <controller pid>
std::wstring commandLine();

// Fails with the check's site and GetLastError() unless `ok`.
void apiCheck(bool ok, const char* check, const std::source_location& location = std::source_location::current());

// Runs one worker service; 0 when it stopped with 0 and every proof held, 1 when it stopped
// with any other code or was terminated at the deadline. Prints the run's summary.
int controller();

// The adopted worker process, once the worker has offered it.
struct WorkerHolder {
  QuenfoldLauncher::Handle handle;
  bool handedOff = false;
};

// Terminates and confirms an adopted worker when a newer failure leaves the run; swallows any
// failure of that, so the failure in flight goes on.
class WorkerGuard {
 public:
  explicit WorkerGuard(WorkerHolder& holder) : holder_(holder), exceptions_(std::uncaught_exceptions()) {}
  ~WorkerGuard();
  WorkerGuard(const WorkerGuard&) = delete;
  WorkerGuard& operator=(const WorkerGuard&) = delete;

 private:
  WorkerHolder& holder_;
  int exceptions_;
};

}  // namespace PrivateProbe

namespace ProbeSupervision {

// Takes ownership of a handle value the worker placed in this process's table.
QuenfoldLauncher::Handle adopt(std::uint64_t value, std::uint32_t workerPid, const std::wstring& ownImage);
// The worker's proof of its controller: alive, another process, the same image, elevated,
// interactive.
void authenticateReceiver(HANDLE controller, const std::wstring& ownImage);
// Places a handle to this process in the controller's table; its value there.
std::uint64_t duplicateSelfTo(HANDLE controller);
// Ends a process this one holds and confirms its end within a bounded wait.
void terminateAndConfirm(HANDLE process);
// After DeleteService: returns once the service named is gone (1060). Until then it may answer
// 1072 (a marked service that no longer opens) or open stopped; any other answer fails, as does
// a service still there after the bounded wait.
void awaitServiceGone(SC_HANDLE manager, const std::wstring& name);

}  // namespace ProbeSupervision
