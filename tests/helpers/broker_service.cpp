// A service that plays the broker image in the broker provisioning tests. Its command line
// carries nothing, as the broker's does; the first word of the host file
// $STANDIN_MACHINE_ROOT/broker-service-mode picks what it does:
//   run (or no file)   reports RUNNING (accepting STOP); STOP reports STOPPED
//   stop <code>        reports START_PENDING, then STOPPED with Win32 exit code <code>
//   pending            stays START_PENDING until stopped
//   stop-pending       reports START_PENDING, then STOP_PENDING until stopped
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void report(DWORD state, DWORD accepted, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, exitCode, 0, 0, 0};
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    SetEvent(stopEvent);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, LPWSTR* argv) {
  statusHandle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string mode = "run";
  DWORD code = 0;
  if (const char* root = std::getenv("STANDIN_MACHINE_ROOT"); root != nullptr) {
    std::ifstream in(std::string(root) + "/broker-service-mode");
    if (in) in >> mode >> code;
  }
  if (mode == "stop") {
    report(SERVICE_START_PENDING, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    report(SERVICE_STOPPED, 0, code);
    return;
  }
  if (mode == "pending") {
    report(SERVICE_START_PENDING, SERVICE_ACCEPT_STOP);
  } else if (mode == "stop-pending") {
    report(SERVICE_START_PENDING, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP);
  } else {
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  }
  WaitForSingleObject(stopEvent, INFINITE);
  report(SERVICE_STOPPED, 0);
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"QuenfoldBroker"), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
