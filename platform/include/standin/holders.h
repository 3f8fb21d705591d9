// Release calls of the resources the product holds in scoped owners: search handles,
// service handles, registry keys and COM task memory. Their families grow these.
#pragma once
#include "standin/types.h"

typedef HANDLE SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
typedef HANDLE HKEY;
typedef HKEY* PHKEY;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000003))))

extern "C" {
BOOL WINAPI FindClose(HANDLE hFindFile);
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);
BOOL WINAPI DeleteService(SC_HANDLE hService);
LONG WINAPI RegCloseKey(HKEY hKey);
void WINAPI CoTaskMemFree(LPVOID pv);
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
}
