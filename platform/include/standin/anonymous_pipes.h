// Anonymous pipes (CreatePipe) and a handle's flags (SetHandleInformation). The read end
// is peeked with PeekNamedPipe like a named pipe's.
#pragma once
#include "standin/types.h"

#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

extern "C" {
BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);
BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
}
