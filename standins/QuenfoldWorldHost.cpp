// Stand-in for the two programs of the signed local world that run as services: the local
// world server (roveradavodur.exe, started with --service=QuenfoldWorldLocal) and the TLS world
// host (tls/Quenfold.WorldTls.Host.exe, started without arguments). Tests copy this one image
// to both places. Run by the service control manager, it reports RUNNING, accepts only STOP,
// and reports STOPPED when told to. It serves nothing: what the real programs do is no part
// of the host.
#include <windows.h>

namespace {
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, NO_ERROR, 0, 0, 0};
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
  report(SERVICE_STOP_PENDING, 0);
  SetEvent(stopEvent);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR* argv) {
  statusHandle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (statusHandle == nullptr || stopEvent == nullptr) return;
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  WaitForSingleObject(stopEvent, INFINITE);
  report(SERVICE_STOPPED, 0);
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // An own-process service: the dispatcher runs whichever service started the process.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L""), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
