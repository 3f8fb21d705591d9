// GUIDs and COM initialisation.
#include <windows.h>


#include <cstdio>
#include <cstring>

namespace {
thread_local int apartments = 0;
thread_local DWORD apartmentModel = 0;

int hexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at text[at].
bool hexField(LPCWSTR text, std::size_t at, int digits, unsigned long long& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = hexValue(text[at + static_cast<std::size_t>(i)]);
    if (v < 0) return false;
    value = value << 4 | static_cast<unsigned>(v);
  }
  return true;
}
}  // namespace

// A version-4 GUID from the machine's random source.
extern "C" HRESULT WINAPI CoCreateGuid(GUID* pguid) {
  if (pguid == nullptr) return E_INVALIDARG;
  BYTE bytes[16];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != STATUS_SUCCESS) return E_FAIL;
  pguid->Data1 = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
                 static_cast<DWORD>(bytes[3]) << 24;
  pguid->Data2 = static_cast<WORD>(bytes[4] | bytes[5] << 8);
  pguid->Data3 = static_cast<WORD>(((bytes[6] | bytes[7] << 8) & 0x0FFF) | 0x4000);
  std::memcpy(pguid->Data4, bytes + 8, 8);
  pguid->Data4[0] = static_cast<BYTE>((pguid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case; 39 with the terminator, 0 when it does not fit.
extern "C" int WINAPI StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax) {
  if (lpsz == nullptr || cchMax < 39) return 0;
  wchar_t text[40];
  std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", rguid.Data1, rguid.Data2, rguid.Data3,
                rguid.Data4[0], rguid.Data4[1], rguid.Data4[2], rguid.Data4[3], rguid.Data4[4], rguid.Data4[5],
                rguid.Data4[6], rguid.Data4[7]);
  std::memcpy(lpsz, text, 39 * sizeof(wchar_t));
  return 39;
}

// Accepts the braced form in either case (the registry form of a CLSID).
extern "C" HRESULT WINAPI CLSIDFromString(LPCWSTR lpsz, LPCLSID pclsid) {
  if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
  if (std::wcslen(lpsz) != 38 || lpsz[0] != L'{' || lpsz[37] != L'}' || lpsz[9] != L'-' || lpsz[14] != L'-' ||
      lpsz[19] != L'-' || lpsz[24] != L'-')
    return CO_E_CLASSSTRING;
  unsigned long long v = 0;
  GUID g{};
  if (!hexField(lpsz, 1, 8, v)) return CO_E_CLASSSTRING;
  g.Data1 = static_cast<DWORD>(v);
  if (!hexField(lpsz, 10, 4, v)) return CO_E_CLASSSTRING;
  g.Data2 = static_cast<WORD>(v);
  if (!hexField(lpsz, 15, 4, v)) return CO_E_CLASSSTRING;
  g.Data3 = static_cast<WORD>(v);
  const std::size_t at[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hexField(lpsz, at[i], 2, v)) return CO_E_CLASSSTRING;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  *pclsid = g;
  return NOERROR;
}

extern "C" HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  if (apartments > 0 && model != apartmentModel) return RPC_E_CHANGED_MODE;
  apartmentModel = model;
  return apartments++ == 0 ? S_OK : S_FALSE;
}

extern "C" void WINAPI CoUninitialize(void) {
  if (apartments > 0) --apartments;
}
