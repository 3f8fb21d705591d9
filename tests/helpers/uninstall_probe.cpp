// The uninstall tests' stand-in for the staged program: copied into a staging folder as
// Quenfold.Setup.exe (stamped and signed like the product), it runs the uninstall units from
// there, so their own-image rules hold, and plays a worker service with a chosen engine.
//   uninstall_probe token                     PrivateProbe::controllerToken
//   uninstall_probe custody <0|1>             PurgeWorkerCustody::acquire
//   uninstall_probe controller <0|1>          one worker run (purge mode 0 or 1)
//   uninstall_probe persist <nonce> <phase>   a fresh report persisted with that phase
//   uninstall_probe idle                      waits until it is ended
//   uninstall_probe uninstall-controller <pid>
//                                             QuenfoldIntegratedPurge::runController for the
//                                             bootstrap <pid>, its workers this probe again
//   uninstall_probe --preflight-service|--purge-service <nonce> <pid>
//                                             the worker, with the engine named in the staging
//                                             folder's probe-engine.txt (real: the purge backend;
//                                             pass, fail, hang, gate-preflight, gate-purge: a
//                                             stand-in engine; a gated step waits for
//                                             probe-gate.txt beside the image), or
//                                             a hostile service named there (silent,
//                                             foreign-handle, substitute <pid>, other-pid,
//                                             array-report, anonymous-report, stays-after-stop,
//                                             keeps-service)
// A failure of a unit is one JSON line on standard error, {"code","file","line"}, and exit 1.
#include <windows.h>
#include <shellapi.h>
#include <winsvc.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <string>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/integratedcontroller.h"
#include "launcher/NativeHost/uninstall/purge_model.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/purge_worker_service.h"
#include "launcher/NativeHost/uninstall/uninstall_custody.h"
#include "launcher/NativeHost/uninstall/worker_report.h"
#include "launcher/NativeHost/uninstall/worker_supervision.h"
#include "src/client/launcherhandle.h"
#include "src/client/launchertext.h"

namespace {
int failed(const std::string& file, int line, int code) {
  const std::string text = nlohmann::json{{"code", code}, {"file", file}, {"line", line}}.dump() + "\n";
  std::fputs(text.c_str(), stderr);
  return 1;
}

template <class F>
int guarded(F&& body) {
  try {
    return body();
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
    return failed(failure.file, failure.line, failure.code().value());
  } catch (const QuenfoldFullPurgeNative::PredicateFailure& failure) {
    return failed(failure.file, failure.line, failure.code().value());
  } catch (const std::exception& failure) {
    return failed(failure.what(), 0, 0);
  }
}

std::string engineChoice() {
  const std::wstring path = QuenfoldLauncher::joinPath(PrivateProbe::imageFolder(), L"probe-engine.txt");
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "pass";
  char buffer[256] = {};
  DWORD read = 0;
  ReadFile(file, buffer, sizeof buffer - 1, &read, nullptr);
  CloseHandle(file);
  std::string text(buffer, read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

nlohmann::json preflightReport(bool pass) {
  QuenfoldFullPurgeNative::PreflightReport report;
  report.check("probe-first", [] {});
  report.check("probe-second", [pass] {
    if (!pass) throw QuenfoldFullPurge::Failure("probe-refused");
  });
  nlohmann::json result = report.result();
  result["planIndexLimit"] = 4096;
  return result;
}

// Holds a step until the test creates probe-gate.txt beside the image.
void awaitGate() {
  const std::wstring gate = QuenfoldLauncher::joinPath(PrivateProbe::imageFolder(), L"probe-gate.txt");
  while (GetFileAttributesW(gate.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(25);
}

PrivateProbe::WorkerEngine engine(const std::string& choice) {
  if (choice == "gate-preflight" || choice == "gate-purge") {
    const bool purgeGated = choice == "gate-purge";
    return {[purgeGated](HANDLE) -> int {
              QuenfoldFullPurgeNative::progress("probe-erasing");
              if (purgeGated) awaitGate();
              return 0;
            },
            [purgeGated](HANDLE) -> nlohmann::json {
              QuenfoldFullPurgeNative::progress("probe-measuring");
              if (!purgeGated) awaitGate();
              return preflightReport(true);
            }};
  }
  if (choice == "hang")
    return {[](HANDLE) -> int {
              QuenfoldFullPurgeNative::progress("probe-erasing");
              Sleep(INFINITE);
              return 0;
            },
            [](HANDLE) -> nlohmann::json {
              QuenfoldFullPurgeNative::progress("probe-measuring");
              Sleep(INFINITE);
              return {};
            }};
  const bool pass = choice == "pass";
  return {[pass](HANDLE) -> int {
            QuenfoldFullPurgeNative::progress("probe-erasing");
            if (!pass) throw QuenfoldFullPurge::Failure("probe-refused");
            return 0;
          },
          [pass](HANDLE) -> nlohmann::json { return preflightReport(pass); }};
}

// ---- hostile services: they speak to the SCM but not as the worker does ----

SERVICE_STATUS_HANDLE hostileStatus = nullptr;
std::string hostileChoice;
DWORD controllerId = 0;

void setState(DWORD state, DWORD code) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, 0, code, 0, 0, 0};
  SetServiceStatus(hostileStatus, &status);
}

// Its id in hostile-worker.pid, for the test to find it alive and end it.
void recordOwnId() {
  const std::wstring path = QuenfoldLauncher::joinPath(PrivateProbe::imageFolder(), L"hostile-worker.pid");
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  const std::string id = std::to_string(GetCurrentProcessId());
  DWORD written = 0;
  WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
  CloseHandle(file);
}

DWORD WINAPI ignoreControls(DWORD, DWORD, LPVOID, LPVOID) { return ERROR_CALL_NOT_IMPLEMENTED; }

void WINAPI hostileMain(DWORD, LPWSTR*) {
  hostileStatus = RegisterServiceCtrlHandlerExW(PrivateProbe::serviceName().c_str(), ignoreControls, nullptr);
  setState(SERVICE_RUNNING, 0);
  try {
    PrivateProbe::freshReport();
    if (hostileChoice == "foreign-handle") {
      // Offers the controller its own process instead of the worker's.
      HANDLE controller =
          OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, controllerId);
      HANDLE there = nullptr;
      DuplicateHandle(GetCurrentProcess(), controller, controller, &there, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                      FALSE, 0);
      PrivateProbe::privateReport["controllerWorkerHandle"] = reinterpret_cast<std::uintptr_t>(there);
      PrivateProbe::checkpoint("worker-handoff");
    } else if (hostileChoice == "silent") {
      // Writes no report; only its id, for the test to find it alive after the controller gave up.
      recordOwnId();
    } else if (hostileChoice == "other-pid") {
      // Offers a handle under the id of a process that is not the service's.
      PrivateProbe::privateReport["workerPid"] = GetCurrentProcessId() + 4;
      PrivateProbe::privateReport["controllerWorkerHandle"] = 4;
      PrivateProbe::checkpoint("worker-handoff");
    } else if (hostileChoice == "array-report" || hostileChoice == "anonymous-report") {
      // Stops with a final report that is no object, or one that names no worker.
      if (hostileChoice == "array-report") {
        PrivateProbe::privateReport = nlohmann::json::array();
        PrivateProbe::persist();
      } else {
        PrivateProbe::privateReport.erase("workerPid");
        PrivateProbe::checkpoint("preflight-complete");
      }
      setState(SERVICE_STOPPED, 0);
      return;
    } else if (hostileChoice == "stays-after-stop") {
      // Hands its own process over, then reports its service stopped and runs on.
      const QuenfoldLauncher::Handle controller{OpenProcess(PROCESS_DUP_HANDLE, FALSE, controllerId)};
      PrivateProbe::privateReport["controllerWorkerHandle"] = ProbeSupervision::duplicateSelfTo(controller.get());
      PrivateProbe::checkpoint("worker-handoff");
      setState(SERVICE_STOPPED, 0);
    } else if (hostileChoice == "keeps-service") {
      // Reports its service stopped but keeps a handle to it and runs on: once deleted, the
      // service stays marked for deletion.
      const QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
      const QuenfoldLauncher::ServiceHandle own{
          OpenServiceW(manager.get(), PrivateProbe::serviceName().c_str(), SERVICE_QUERY_STATUS)};
      recordOwnId();
      setState(SERVICE_STOPPED, 0);
      Sleep(INFINITE);
    } else if (hostileChoice.rfind("substitute ", 0) == 0) {
      // Names another live process as the worker and stops without a hand-off.
      PrivateProbe::privateReport["workerPid"] = std::stoul(hostileChoice.substr(11));
      PrivateProbe::checkpoint("preflight-complete");
      setState(SERVICE_STOPPED, 0);
      return;
    }
  } catch (...) {
  }
  Sleep(INFINITE);
}

int hostileWorker(const std::string& choice, wchar_t** argv) {
  hostileChoice = choice;
  PrivateProbe::nonce = argv[2];
  controllerId = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
  std::wstring name = PrivateProbe::serviceName();
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), hostileMain}, {nullptr, nullptr}};
  StartServiceCtrlDispatcherW(table);
  // These two run on after their service reported its stop.
  if (choice == "stays-after-stop" || choice == "keeps-service") Sleep(INFINITE);
  return 0;
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 64;
  const std::wstring verb = argv[1];
  if (verb == L"--preflight-service" || verb == L"--purge-service") {
    if (argc != 4) return 64;
    const std::string choice = engineChoice();
    if (choice == "silent" || choice == "foreign-handle" || choice.rfind("substitute ", 0) == 0 || choice == "other-pid" ||
        choice == "array-report" || choice == "anonymous-report" || choice == "stays-after-stop" ||
        choice == "keeps-service")
      return hostileWorker(choice, argv);
    if (choice == "real") return guarded([&] { return integratedWorkerMain(argc, argv); });
    const PrivateProbe::WorkerEngine chosen = engine(choice);
    return guarded([&] { return integratedWorkerMain(argc, argv, chosen); });
  }
  if (verb == L"token") return guarded([] {
      PrivateProbe::controllerToken();
      return 0;
    });
  if (verb == L"custody" && argc == 3) return guarded([&] {
      const auto leases = PurgeWorkerCustody::acquire(std::wstring(argv[2]) == L"1");
      return leases.size() == 4 || leases.size() == 3 ? 0 : 65;
    });
  if (verb == L"controller" && argc == 3) return guarded([&] {
      PrivateProbe::purgeMode = std::wstring(argv[2]) == L"1";
      return PrivateProbe::controller();
    });
  if (verb == L"persist" && argc == 4) return guarded([&] {
      PrivateProbe::nonce = argv[2];
      PrivateProbe::freshReport();
      const std::wstring phase = argv[3];
      PrivateProbe::checkpoint(std::string(phase.begin(), phase.end()));
      return 0;
    });
  if (verb == L"uninstall-controller" && argc == 3)
    return guarded([&] { return QuenfoldIntegratedPurge::runController(argv[2]); });
  if (verb == L"idle") Sleep(INFINITE);
  return 64;
}
