// The machine clock: milliseconds since the machine's boot, running at the machine's rate.
#pragma once
#include "standin/types.h"

#define INFINITE 0xFFFFFFFFu

extern "C" {
ULONGLONG WINAPI GetTickCount64(void);
DWORD WINAPI GetTickCount(void);
void WINAPI Sleep(DWORD dwMilliseconds);
// The wall clock (not the machine clock's rate) in 100 ns units since 1601, UTC.
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
}
