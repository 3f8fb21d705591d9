// The system's preferred random generator.
#pragma once
#include "standin/types.h"

typedef PVOID BCRYPT_ALG_HANDLE;
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#define STATUS_SUCCESS (static_cast<NTSTATUS>(0))
#define STATUS_INVALID_HANDLE (static_cast<NTSTATUS>(0xC0000008u))
#define STATUS_INVALID_PARAMETER (static_cast<NTSTATUS>(0xC000000Du))
#define BCRYPT_SUCCESS(status) ((static_cast<NTSTATUS>(status)) >= 0)

extern "C" {
NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags);
}
