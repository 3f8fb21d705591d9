// The service side of the maintenance worker: its command line, the process that waits in
// the service control dispatcher, and the service main that proves, step by step, that it is
// the sealed copy at its fixed place, that its SCM entry is the sealed profile, and that the
// process which started it is the elevated Setup it names and the same signed file, before it
// greets that parent, retires its own service entry and runs the engine. No failure leaves
// the service main: it becomes the failure event, a failure frame, the service's exit code
// and the process exit code.
#include "launcher/NativeHost/setupmaintenanceworker.h"

#include <windows.h>
#include <winsvc.h>

#include <optional>
#include <stdexcept>
#include <exception>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenanceWorker {
namespace {
using QuenfoldLauncher::Handle;
using QuenfoldLauncher::ServiceHandle;
using QuenfoldSetupMaintenance::Detail::fail;
using QuenfoldSetupMaintenance::Detail::require;
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Role = QuenfoldMachineStorage::ObjectRole;

constexpr DWORD kImagePathLimit = 32768;
// The exit code of a dispatch whose service main never stored a result.
constexpr std::uint32_t kNoResult = ERROR_GEN_FAILURE;

// Written by runService before the dispatcher starts and read only by the service main,
// which the dispatcher runs on its own thread while runService waits inside it.
struct DispatchContext {
  const Invocation* invocation = nullptr;
  Pins pins;
  const Engine* engine = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::uint32_t result = kNoResult;
};
std::optional<DispatchContext> dispatchContext;

struct DispatchScope {
  ~DispatchScope() { dispatchContext.reset(); }
};

// Marks the own service entry for deletion when the service main ends, whichever way.
struct ServiceDeletion {
  SC_HANDLE service = nullptr;
  ~ServiceDeletion() {
    if (service != nullptr) DeleteService(service);
  }
};

// What the service main holds until it ends; released in reverse order.
struct WorkerRun {
  const wchar_t* stage = L"maintenance-worker-token";
  std::vector<Handle> pinnedFolders;
  Handle ownImage;
  ServiceHandle manager;
  ServiceHandle service;  // the service guard: closed when the run ends
  ServiceDeletion deletion;
  Handle parent;
  Handle pipe;
  bool connected = false;
  bool helloSent = false;
};

// From the copy's folder up to the volume root, each folder pinned and proven.
void pinFolders(const std::wstring& folder, const std::wstring& root, const std::wstring& programFiles,
                std::vector<Handle>& pinned) {
  for (std::wstring path = folder;;) {
    const bool shared = QuenfoldSetupStorage::equalPath(path, root) || QuenfoldSetupStorage::equalPath(path, programFiles);
    Handle directory =
        Detail::open(path, true, GENERIC_READ, shared ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ);
    Detail::authority(directory.get(), path == folder ? Role::SealedDirectory : Role::Administered);
    pinned.push_back(std::move(directory));
    const std::wstring parent = QuenfoldLauncher::parentPath(path);
    if (parent.empty() || parent == path) break;
    path = parent;
  }
}

void serviceSteps(DWORD argc, WorkerRun& run, DispatchContext& context) {
  const Invocation& invocation = *context.invocation;
  const std::wstring name = serviceName(invocation);

  if (!reportStatus(SERVICE_START_PENDING, NO_ERROR)) fail("Report pending maintenance worker", GetLastError());
  require(argc == 1, "Maintenance worker SCM arguments");
  QuenfoldMachineWriter::requireCurrent();

  run.stage = L"maintenance-worker-image-path";
  const std::wstring image = Detail::imagePath();
  const std::wstring folder = QuenfoldLauncher::parentPath(image);
  const std::wstring root = QuenfoldLauncher::parentPath(folder);
  const std::wstring programFiles = Detail::programFiles();
  require(image.size() > folder.size() + 1 && image.substr(folder.size() + 1) == kWorkerImageName &&
              folder.size() > root.size() + 1 && Detail::canonicalGuid(folder.substr(root.size() + 1)) &&
              QuenfoldSetupStorage::equalPath(root, QuenfoldLauncher::joinPath(programFiles, kWorkersFolder)),
          "Fixed sealed maintenance worker image");

  run.stage = L"maintenance-worker-image-authority";
  pinFolders(folder, root, programFiles, run.pinnedFolders);

  run.stage = L"maintenance-worker-image-publisher";
  run.ownImage = QuenfoldLauncher::verifyPublisher(image, context.pins);
  Detail::authority(run.ownImage.get(), Role::SealedFile);
  Detail::streams(image);
  Detail::role(image, L"Quenfold.Setup");

  run.stage = L"maintenance-worker-scm-profile";
  run.manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!run.manager) fail("Read maintenance worker SCM", GetLastError());
  run.service.reset(OpenServiceW(run.manager.get(), name.c_str(),
                                 DELETE | READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!run.service) fail("Read own maintenance worker service", GetLastError());
  run.deletion.service = run.service.get();
  workerService(run.service.get(), image, invocation);

  run.stage = L"maintenance-worker-parent-identity";
  run.parent = parentProcess(invocation, run.ownImage.get(), context.pins);

  run.stage = L"maintenance-worker-scm-running";
  if (!reportStatus(SERVICE_RUNNING, NO_ERROR)) fail("Report ready maintenance worker", GetLastError());
  awaitWorkerRunning(run.service.get(), GetCurrentProcessId(), run.parent.get());

  run.stage = L"maintenance-worker-pipe-connect";
  run.pipe = openClientPipe(invocation);

  run.stage = L"maintenance-worker-pipe-parent";
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(run.pipe.get(), &server)) fail("Maintenance pipe parent PID", GetLastError());
  require(server == invocation.parentPid && server == GetProcessId(run.parent.get()),
          "Maintenance pipe belongs to exact elevated parent");
  run.connected = true;

  run.stage = L"maintenance-worker-pipe-mode";
  messageMode(run.pipe.get());

  run.stage = L"maintenance-worker-handshake";
  send(run.pipe.get(), invocation, FrameOperation::Hello, 0, 0, run.parent.get());
  run.helloSent = true;
  receive(run.pipe.get(), invocation, FrameOperation::Acknowledge, run.parent.get(), kHelloLimit, nullptr);
  Detail::live(run.parent.get());

  run.stage = L"maintenance-worker-scm-retire";
  if (!DeleteService(run.service.get())) fail("Retire exact transient maintenance worker service", GetLastError());

  run.stage = L"maintenance-worker-engine";
  const auto result = (*context.engine)(invocation.mode, run.parent.get());

  run.stage = L"maintenance-worker-result";
  const std::uint32_t outcome = (result.recovered ? 2u : 0u) | (result.uninstalled ? 1u : 0u);
  send(run.pipe.get(), invocation, FrameOperation::Result, 0, outcome, run.parent.get());
}

int hexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}
}  // namespace

std::optional<Invocation> parse(std::span<const std::wstring_view> arguments) {
  if (arguments.size() < 2 || arguments[1] != L"--machine-maintenance-worker") return std::nullopt;
  require(arguments.size() == 5 && !arguments[0].empty(), "Exact maintenance worker arguments");

  Invocation invocation;
  std::wstring_view pid = arguments[2];
  require(!pid.empty() && pid.size() <= 10 && pid.front() != L'0', "Maintenance parent PID format");
  std::uint64_t value = 0;
  for (wchar_t c : pid) {
    require(c >= L'0' && c <= L'9', "Maintenance parent PID digit");
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  require(value <= 0xFFFFFFFFull, "Maintenance parent PID range");
  require(value != GetCurrentProcessId(), "Maintenance parent PID range");
  invocation.parentPid = static_cast<std::uint32_t>(value);

  std::wstring_view nonce = arguments[3];
  require(nonce.size() == invocation.nonce.size() * 2, "Fixed maintenance nonce");
  // The mode is checked before the nonce's characters.
  if (arguments[4] != L"1") throw std::runtime_error("Fixed typed maintenance operation required");
  invocation.mode = QuenfoldSetupMaintenance::Mode::Install;

  bool allZero = true;
  for (std::size_t i = 0; i < invocation.nonce.size(); ++i) {
    int high = hexDigit(nonce[2 * i]);
    int low = hexDigit(nonce[2 * i + 1]);
    require(high >= 0 && low >= 0, "Canonical maintenance nonce");
    invocation.nonce[i] = static_cast<std::uint8_t>(high << 4 | low);
    allZero = allZero && invocation.nonce[i] == 0;
  }
  require(!allZero, "Nonzero maintenance nonce");
  return invocation;
}

int runService(const Invocation& invocation, Pins pins, const Engine& engine) {
  QuenfoldMachineWriter::requireCurrent();
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) fail("Maintenance native DLL policy", GetLastError());
  require(static_cast<bool>(engine), "Maintenance worker callback");
  require(!dispatchContext.has_value(), "Single maintenance SCM dispatch");
  dispatchContext.emplace(DispatchContext{&invocation, pins, &engine, nullptr, kNoResult});
  const DispatchScope scope;
  std::wstring name = serviceName(invocation);
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), entry}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) fail("Maintenance SCM-only dispatch", GetLastError());
  return static_cast<int>(dispatchContext->result);
}

void WINAPI entry(DWORD argc, LPWSTR*) {
  DispatchContext& context = *dispatchContext;
  const Invocation& invocation = *context.invocation;
  const std::wstring name = serviceName(invocation);
  context.status = RegisterServiceCtrlHandlerExW(name.c_str(), control, nullptr);
  if (context.status == nullptr) {
    const DWORD error = GetLastError();
    context.result = error;
    diagnostic(L"maintenance-worker-register", error);
    return;
  }

  WorkerRun run;
  std::uint32_t code = 0;
  try {
    serviceSteps(argc, run, context);
  } catch (...) {
    code = failureCode(std::current_exception());
  }
  if (code != 0) {
    diagnostic(run.stage, code);
    if (run.connected) sendFailure(run.pipe.get(), invocation, code, run.helloSent, run.parent.get());
  }
  // Retired before the final status: once STOPPED is reported the process may end at any moment.
  if (run.service) {
    DeleteService(run.service.get());
    run.deletion.service = nullptr;
  }
  context.result = code;
  if (!reportStatus(SERVICE_STOPPED, code)) {
    const DWORD error = GetLastError();
    diagnostic(L"maintenance-worker-scm-stopped", error);
    if (context.result == 0) context.result = error;
  }
}

void sendFailure(HANDLE pipe, const Invocation& invocation, std::uint32_t code, bool helloSent, HANDLE parent) noexcept {
  try {
    send(pipe, invocation, FrameOperation::Result, code, 0, parent);
    if (!helloSent) receive(pipe, invocation, FrameOperation::Acknowledge, parent, kHelloLimit, nullptr);
  } catch (...) {
    // The parent learns of the failure from the service's exit code instead.
  }
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
  return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

BOOL reportStatus(DWORD state, DWORD exitCode) {
  const bool pending = state == SERVICE_START_PENDING;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, 0, exitCode, 0, pending ? 1u : 0u, pending ? 30000u : 0u};
  return SetServiceStatus(dispatchContext->status, &status);
}

Handle parentProcess(const Invocation& invocation, HANDLE ownImage, Pins pins) {
  Handle parent{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, invocation.parentPid)};
  if (!parent.valid()) fail("Open maintenance parent", GetLastError());
  Detail::live(parent.get());

  HANDLE raw = nullptr;
  if (!OpenProcessToken(parent.get(), TOKEN_QUERY, &raw)) fail("Maintenance parent token", GetLastError());
  const Handle token{raw};
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned) ||
      returned != sizeof elevation)
    fail("Read maintenance parent elevation", GetLastError());
  DWORD tokenSession = 0;
  DWORD processSession = 0;
  if (!GetTokenInformation(token.get(), TokenSessionId, &tokenSession, sizeof tokenSession, &returned) ||
      returned != sizeof tokenSession || !ProcessIdToSessionId(invocation.parentPid, &processSession))
    fail("Read maintenance parent session", GetLastError());
  require(elevation.TokenIsElevated != 0 && tokenSession != 0 && tokenSession == processSession,
          "Elevated original maintenance parent");

  std::vector<wchar_t> buffer(kImagePathLimit);
  DWORD length = kImagePathLimit;
  if (!QueryFullProcessImageNameW(parent.get(), 0, buffer.data(), &length) || length == 0 ||
      length >= kImagePathLimit - 1)
    fail("Maintenance parent image", GetLastError());
  const std::wstring image(buffer.data(), length);
  const Handle parentImage = QuenfoldLauncher::verifyPublisher(image, pins);
  Detail::role(image, L"Quenfold.Setup");
  require(Detail::hash(parentImage.get()) == Detail::hash(ownImage),
          "Maintenance parent and worker use exactly the same signed Setup");
  Detail::live(parent.get());
  return parent;
}

}  // namespace QuenfoldSetupMaintenanceWorker
