// CryptBinaryToStringW for the one format the product encodes: standard Base64 (RFC 4648), with
// or without the line breaks Windows puts after every 64 characters.
#include <windows.h>

#include <string>

extern "C" BOOL WINAPI CryptBinaryToStringW(const BYTE* binary, DWORD size, DWORD flags, LPWSTR text, DWORD* length) {
  constexpr DWORD kFormat = 0x0000FFFF;
  if ((binary == nullptr && size != 0) || length == nullptr || (flags & kFormat) != CRYPT_STRING_BASE64 ||
      (flags & ~(kFormat | CRYPT_STRING_NOCRLF)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const bool breaks = (flags & CRYPT_STRING_NOCRLF) == 0;
  std::wstring out;
  for (DWORD at = 0; at < size; at += 3) {
    const DWORD left = size - at;
    const unsigned value = (binary[at] << 16) | (left > 1 ? binary[at + 1] << 8 : 0) | (left > 2 ? binary[at + 2] : 0);
    out += static_cast<wchar_t>(kAlphabet[(value >> 18) & 63]);
    out += static_cast<wchar_t>(kAlphabet[(value >> 12) & 63]);
    out += left > 1 ? static_cast<wchar_t>(kAlphabet[(value >> 6) & 63]) : L'=';
    out += left > 2 ? static_cast<wchar_t>(kAlphabet[value & 63]) : L'=';
    if (breaks && (out.size() + 2) % 66 == 0) out += L"\r\n";
  }
  if (breaks && !out.empty() && out.back() != L'\n') out += L"\r\n";
  // Asked for the size, the answer counts the terminator; written, it does not.
  if (text == nullptr) {
    *length = static_cast<DWORD>(out.size() + 1);
    return TRUE;
  }
  if (*length < out.size() + 1) {
    *length = static_cast<DWORD>(out.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  out.copy(text, out.size());
  text[out.size()] = L'\0';
  *length = static_cast<DWORD>(out.size());
  return TRUE;
}
