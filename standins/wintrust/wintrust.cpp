// Windows' trust library as the machine's System32 holds it, for the calls programs look up by
// name at run time: each export hands the call to the stand-in's own implementation in the
// calling executable (found in the global scope, which this library, loaded locally, is not
// part of). The machine setting "withdrawn-exports" hides exports as an older Windows lacks them.
#include <dlfcn.h>
#include <windows.h>

namespace {
template <class F>
F host(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) BOOL WINAPI CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID* subsystem,
                                                                                PCWSTR algorithm,
                                                                                PCCERT_STRONG_SIGN_PARA policy,
                                                                                DWORD flags) {
  using Call = BOOL(WINAPI*)(HCATADMIN*, const GUID*, PCWSTR, PCCERT_STRONG_SIGN_PARA, DWORD);
  const auto call = host<Call>("CryptCATAdminAcquireContext2");
  if (call == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return call(admin, subsystem, algorithm, policy, flags);
}

__attribute__((visibility("default"))) BOOL WINAPI CryptCATAdminCalcHashFromFileHandle2(HCATADMIN admin, HANDLE file,
                                                                                        DWORD* size, BYTE* hash,
                                                                                        DWORD flags) {
  using Call = BOOL(WINAPI*)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD);
  const auto call = host<Call>("CryptCATAdminCalcHashFromFileHandle2");
  if (call == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return call(admin, file, size, hash, flags);
}
}  // extern "C"
