// A service for the service control manager's tests. Its command line's second word picks
// what it does:
//   run           reports RUNNING (accepting STOP); control 200 answers 0, control 201
//                 ends the process at once without a final status, control 202 deletes the
//                 service's own entry and answers DeleteService's code; STOP reports STOPPED
//   no-dispatcher never calls the dispatcher
//   linger        as run, but its process stays a second after it reported STOPPED
// ServiceMain's second argument, when given, names a host file that receives who the
// service runs as (its user, session, groups, privileges and whether it has standard
// handles) and the arguments ServiceMain was given. Started by hand, the process exits with
// the dispatcher's error code.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/security.h"
#include "internal/tokens.h"
#include "internal/unicode.h"

namespace {
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;
bool linger = false;

void report(DWORD state, DWORD accepted, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, exitCode, 0, 0, 0};
  SetServiceStatus(statusHandle, &status);
}

std::wstring serviceName;

DWORD deleteOwnEntry() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager != nullptr ? OpenServiceW(manager, serviceName.c_str(), DELETE) : nullptr;
  const DWORD result = service == nullptr ? GetLastError() : DeleteService(service) ? NO_ERROR : GetLastError();
  if (service != nullptr) CloseServiceHandle(service);
  if (manager != nullptr) CloseServiceHandle(manager);
  return result;
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 0);
    SetEvent(stopEvent);
    return NO_ERROR;
  }
  if (control == 200 || control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (control == 201) std::_Exit(7);
  if (control == 202) return deleteOwnEntry();
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void describe(const std::string& file, DWORD argc, LPWSTR* argv) {
  auto token = standin::processToken()->snapshot();
  std::ofstream out(file);
  out << "user=" << standin::toUtf8(standin::sec::sidText(token.user)) << "\n";
  out << "session=" << token.session << "\n";
  for (const auto& group : token.groups) out << "group=" << standin::toUtf8(standin::sec::sidText(group.sid)) << "\n";
  for (const auto& privilege : token.privileges)
    out << "privilege=" << standin::toUtf8(standin::privilegeName(privilege.luid).value_or(L"?")) << "\n";
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  out << "stdout=" << (output == nullptr || output == INVALID_HANDLE_VALUE ? "none" : "present") << "\n";
  for (DWORD i = 0; i < argc; ++i) out << "argv=" << standin::toUtf8(argv[i]) << "\n";
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  serviceName = argv[0];
  statusHandle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (argc > 1) describe(standin::toUtf8(argv[1]), argc, argv);
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  WaitForSingleObject(stopEvent, INFINITE);
  report(SERVICE_STOPPED, 0);
  if (linger) std::this_thread::sleep_for(std::chrono::seconds(1));
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  linger = mode == L"linger";
  if (mode == L"no-dispatcher") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"Sample"), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
