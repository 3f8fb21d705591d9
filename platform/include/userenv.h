// The profile folder of a token's user.
#pragma once
#include <windows.h>

extern "C" BOOL WINAPI GetUserProfileDirectoryW(HANDLE hToken, LPWSTR lpProfileDir, LPDWORD lpcchSize);
