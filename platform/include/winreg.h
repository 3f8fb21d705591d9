// Real header name of a Windows family; the declarations are in windows.h, but for the
// listing of subkeys, which only the code that includes this header uses.
#pragma once
#include <windows.h>

extern "C" {
LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
}
