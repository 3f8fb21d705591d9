// The temporary maintenance worker service: the one-run LocalSystem service through which the
// elevated staging copy of Setup has the machine transaction carried out without running it
// itself. Both ends live here: the parent (run), which copies its own signed image into a
// sealed folder, creates, seals, starts and authenticates the service and deletes it again;
// and the worker (parse, runService, entry), which proves its own place, its SCM entry and its
// parent before it runs the engine. They talk over one named pipe in fixed 48-byte "QFM1"
// frames bound to the run by a 32-byte nonce; every failure is an AdmissionFailure carrying a
// Win32 code, and both ends write it to the event log with the stage it happened in.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/NativeHost/setupmaintenance.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldSetupMaintenanceWorker {

using Pins = std::span<const std::string_view>;
// The transaction engine the program's entry hands to the worker: (mode, parent process).
using Engine = std::function<QuenfoldSetupMaintenance::Result(QuenfoldSetupMaintenance::Mode, HANDLE)>;

struct Invocation {
  std::uint32_t parentPid = 0;
  std::array<std::uint8_t, 32> nonce{};
  QuenfoldSetupMaintenance::Mode mode = QuenfoldSetupMaintenance::Mode::Install;
};

// ---- names, frames and the pipe ----

enum class FrameOperation : std::uint32_t { Hello = 1, Acknowledge = 2, Result = 3 };

inline constexpr std::size_t kFrameSize = 48;
inline constexpr DWORD kWriteLimit = 10000;       // each frame written
inline constexpr DWORD kHelloLimit = 10000;       // hello and acknowledgement reads
inline constexpr DWORD kConnectLimit = 30000;     // the worker connecting to the parent
inline constexpr DWORD kResultLimit = 2100000;    // the transaction's result
inline constexpr DWORD kWorkerExitLimit = 10000;  // the worker process ending after its result
inline constexpr DWORD kStartLimit = 10000;       // the service reaching RUNNING
// Owner and group Administrators; anonymous and network logons denied; LocalSystem and
// Administrators may connect, read and write (synchronize, read/write data and attributes).
inline constexpr const wchar_t* kPipeSddl =
    L"O:BAG:BAD:P(D;;GA;;;AN)(D;;GA;;;NU)(A;;0x00100183;;;SY)(A;;0x00100183;;;BA)";
inline constexpr DWORD kPipeAccess = 0x00100183;

std::wstring nonceHex(const Invocation& invocation);
std::wstring pipeName(const Invocation& invocation);
std::wstring serviceName(const Invocation& invocation);

// One overlapped operation on the pipe, used by one thread. A destroyed Io whose operation is
// still pending cancels it and waits for it, so the system never writes to an OVERLAPPED or
// buffer that went out of scope.
class Io {
 public:
  explicit Io(HANDLE pipe);
  ~Io();
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  // Completes the operation just started, given what the starting call returned; waits on
  // [event, peer, cancel] for at most `limit` ms. Answers the bytes transferred.
  DWORD finish(BOOL started, HANDLE peer, DWORD limit, bool connecting, HANDLE cancel);

  OVERLAPPED overlapped{};

 private:
  HANDLE pipe_;
  QuenfoldLauncher::Handle event_;
  bool pending_ = false;
};

std::array<std::uint8_t, kFrameSize> encode(const Invocation& invocation, FrameOperation operation, std::uint32_t error,
                                            std::uint32_t outcome);
// (error, outcome) of a frame that passes the frame rules for `expected`; a Result with a
// non-zero error and a zero outcome passes in the place of a Hello (the worker's early failure).
std::pair<std::uint32_t, std::uint32_t> decode(std::span<const std::uint8_t> bytes, const Invocation& invocation,
                                               FrameOperation expected);
void send(HANDLE pipe, const Invocation& invocation, FrameOperation operation, std::uint32_t error, std::uint32_t outcome,
          HANDLE peer);
std::pair<std::uint32_t, std::uint32_t> receive(HANDLE pipe, const Invocation& invocation, FrameOperation expected,
                                                HANDLE peer, DWORD limit, HANDLE cancel);
// Event 1001 of "QuenfoldNativeHost": "Quenfold.Setup", the stage, "error code: <code>". Never fails.
void diagnostic(const wchar_t* stage, std::uint32_t code) noexcept;
// The code both ends report a failure with: a system error's own positive code, 13 for any
// other failure, whatever its type.
std::uint32_t failureCode(std::exception_ptr failure) noexcept;

// The two ends of the pipe: the parent's only instance, and the worker's client in message mode.
QuenfoldLauncher::Handle createServerPipe(const Invocation& invocation);
QuenfoldLauncher::Handle openClientPipe(const Invocation& invocation);
void messageMode(HANDLE pipe);

// ---- the service profile both ends check ----

inline constexpr const wchar_t* kWorkersFolder = L"QuenfoldMaintenanceWorkers";
inline constexpr const wchar_t* kWorkerImageName = L"Quenfold.Setup.exe";
inline constexpr const wchar_t* kWorkerDisplayName = L"Quenfold temporary maintenance";
inline constexpr const wchar_t* kWorkerSwitch = L"--machine-maintenance-worker";
// Owner and group LocalSystem; Administrators may read it, query it and start it, nothing else.
inline constexpr const wchar_t* kWorkerServiceSddl = L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x00020015;;;BA)";

std::wstring commandLine(const std::wstring& workerImage, const Invocation& invocation);
// The service's SCM object is exactly the sealed profile of this run, or this fails.
void workerService(SC_HANDLE service, const std::wstring& workerImage, const Invocation& invocation);
std::wstring configString(std::span<const std::uint8_t> config, const wchar_t* text);
void awaitWorkerRunning(SC_HANDLE service, DWORD processId, HANDLE cancel);
void workerRunning(const SERVICE_STATUS_PROCESS& status, DWORD processId);

// ---- parent side ----

// Has the transaction carried out by a fresh worker service; throws after writing the
// failure event. `cancel` is the original Setup's process (or null).
QuenfoldSetupMaintenance::Result run(QuenfoldSetupMaintenance::Mode mode, Pins pins, HANDLE cancel);
// Reads the worker's hello (or its early failure), acknowledges it in either case, then fails
// with the worker's code if it reported one.
void acknowledgeHello(HANDLE pipe, const Invocation& invocation, HANDLE worker);
// Reads the worker's result (watching the worker and `cancel`), fails with the worker's code
// if it reported one, and waits for the worker process to end: a worker still running after
// its result has not closed its run.
QuenfoldSetupMaintenance::Result awaitResult(HANDLE pipe, const Invocation& invocation, HANDLE worker, HANDLE cancel);

// ---- service side ----

// None unless argv[1] is exactly "--machine-maintenance-worker"; a claimed command line
// that is malformed fails instead of being passed on.
std::optional<Invocation> parse(std::span<const std::wstring_view> arguments);
// Runs the worker under the service control dispatcher; answers the process exit code.
int runService(const Invocation& invocation, Pins pins, const Engine& engine);
void WINAPI entry(DWORD argc, LPWSTR* argv);
// The worker's failure on a connected pipe: a Result frame with the code, then, when no hello
// went out, the wait for the parent's acknowledgement, so that the parent has read the failure
// in the hello's place before the worker stops. Failures of either are not reported.
void sendFailure(HANDLE pipe, const Invocation& invocation, std::uint32_t code, bool helloSent, HANDLE parent) noexcept;
DWORD WINAPI control(DWORD code, DWORD eventType, LPVOID eventData, LPVOID context);
BOOL reportStatus(DWORD state, DWORD exitCode);
QuenfoldLauncher::Handle parentProcess(const Invocation& invocation, HANDLE ownImage, Pins pins);

}  // namespace QuenfoldSetupMaintenanceWorker

namespace QuenfoldSetupMaintenance::Detail {
// The caller is an elevated interactive process that does not impersonate.
void elevated();
}  // namespace QuenfoldSetupMaintenance::Detail
