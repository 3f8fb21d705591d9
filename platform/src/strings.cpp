// WideCharToMultiByte and MultiByteToWideChar for UTF-8. The machine's ANSI code page (the
// file system code page) is UTF-8 too, as on a Windows set to use UTF-8 for it.
#include <windows.h>

#include <cstring>
#include <string>

#include "internal/unicode.h"

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar) {
  if (CodePage == CP_ACP) CodePage = CP_UTF8;
  if (CodePage != CP_UTF8 || lpWideCharStr == nullptr || cbMultiByte < 0 || (dwFlags & ~WC_ERR_INVALID_CHARS) != 0 ||
      lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr || (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
    SetLastError(CodePage != CP_UTF8 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring_view input = cchWideChar < 0 ? std::wstring_view(lpWideCharStr, std::wcslen(lpWideCharStr) + 1)
                                            : std::wstring_view(lpWideCharStr, static_cast<std::size_t>(cchWideChar));
  std::string out;
  if ((dwFlags & WC_ERR_INVALID_CHARS) != 0) {
    if (!standin::toUtf8Strict(input, out)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    out = standin::toUtf8(input);
  }
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpMultiByteStr, out.data(), out.size());
  return static_cast<int>(out.size());
}

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar) {
  if (CodePage == CP_ACP) CodePage = CP_UTF8;
  if (CodePage != CP_UTF8 || lpMultiByteStr == nullptr || cchWideChar < 0 || (dwFlags & ~MB_ERR_INVALID_CHARS) != 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    SetLastError(CodePage != CP_UTF8 ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string_view input = cbMultiByte < 0 ? std::string_view(lpMultiByteStr, std::strlen(lpMultiByteStr) + 1)
                                           : std::string_view(lpMultiByteStr, static_cast<std::size_t>(cbMultiByte));
  std::wstring out;
  if ((dwFlags & MB_ERR_INVALID_CHARS) != 0) {
    if (!standin::fromUtf8Strict(input, out)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    out = standin::fromUtf8(input);
  }
  if (cchWideChar == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}
