// BCryptGenRandom over OpenSSL's generator. The machine setting "random-zero" makes it
// answer zero bytes, so tests can show what the product does with a degenerate draw.
#include <windows.h>

#include <openssl/rand.h>

#include <cstring>

#include "internal/settings.h"

extern "C" NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags) {
  if (hAlgorithm != nullptr || (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) return STATUS_INVALID_HANDLE;
  if (pbBuffer == nullptr && cbBuffer > 0) return STATUS_INVALID_PARAMETER;
  if (cbBuffer == 0) return STATUS_SUCCESS;
  if (standin::machineSetting("random-zero")) {
    std::memset(pbBuffer, 0, cbBuffer);
    return STATUS_SUCCESS;
  }
  return RAND_bytes(pbBuffer, static_cast<int>(cbBuffer)) == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
