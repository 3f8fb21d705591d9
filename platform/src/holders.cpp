// Release calls of handle kinds whose families are not modelled yet beyond closing.
#include <windows.h>

#include <cstdlib>

#include "internal/crashes.h"
#include "internal/services.h"

namespace standin {
namespace {
template <ObjectKind... Kinds>
BOOL closeOfKind(HANDLE handle) {
  auto object = lookupHandle(handle);
  if (!object) return FALSE;
  ObjectKind kind = object->kind();
  if (((kind != Kinds) && ...)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return removeHandle(handle) ? TRUE : FALSE;
}
}  // namespace
}  // namespace standin

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) { return standin::closeOfKind<standin::ObjectKind::Search>(hFindFile); }

extern "C" BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  return standin::closeOfKind<standin::ObjectKind::Service, standin::ObjectKind::Manager>(hSCObject);
}

extern "C" LONG WINAPI RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_USERS)
    return ERROR_SUCCESS;  // predefined keys are not closed
  return standin::closeOfKind<standin::ObjectKind::RegistryKey>(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

extern "C" void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }
extern "C" LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

extern "C" BOOL WINAPI DeleteService(SC_HANDLE hService) {
  ACCESS_MASK access = 0;
  auto service = std::dynamic_pointer_cast<standin::ServiceObject>(standin::lookupHandle(hService, &access));
  if (!service) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  standin::mutatingCall();
  if ((access & DELETE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD error = service->remove();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
