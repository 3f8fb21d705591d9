// Completion of overlapped I/O: GetOverlappedResult, CancelIoEx and CancelIo.
#pragma once
#include "standin/process.h"
#include "standin/types.h"

#define STATUS_PENDING 0x00000103L
#define HasOverlappedIoCompleted(lpOverlapped) ((lpOverlapped)->Internal != STATUS_PENDING)

extern "C" {
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
BOOL WINAPI CancelIo(HANDLE hFile);
}
