// The machine clock: milliseconds since the machine's boot, running at the machine's rate.
#pragma once
#include "standin/types.h"

#define INFINITE 0xFFFFFFFFu

extern "C" {
ULONGLONG WINAPI GetTickCount64(void);
DWORD WINAPI GetTickCount(void);
void WINAPI Sleep(DWORD dwMilliseconds);
}
