// The image path of the process and the system folders, as Windows paths of the machine.
#include <unistd.h>

#include <cstring>
#include <string>

#include "internal/paths.h"

namespace {
// Copies with GetModuleFileNameW's rule: a cut result is terminated and answers the size.
DWORD copyCut(const std::wstring& text, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() + 1 > size) {
    std::wmemcpy(buffer, text.c_str(), size - 1);
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

// GetSystemDirectoryW's rule: the size with the terminator when the buffer is short.
UINT copyOrSize(const wchar_t* text, LPWSTR buffer, UINT size) {
  std::size_t length = std::wcslen(text);
  if (buffer == nullptr || length + 1 > size) return static_cast<UINT>(length + 1);
  std::wmemcpy(buffer, text, length + 1);
  return static_cast<UINT>(length);
}
}  // namespace

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (hModule != nullptr) {
    // Loaded modules other than the executable belong to the images family.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  char image[4096];
  ssize_t n = readlink("/proc/self/exe", image, sizeof image - 1);
  if (n <= 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  std::wstring path = standin::windowsPathOf(std::string(image, static_cast<std::size_t>(n))).text();
  return copyCut(path, lpFilename, nSize);
}

extern "C" UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return copyOrSize(L"C:\\Windows\\System32", lpBuffer, uSize);
}

extern "C" UINT WINAPI GetSystemWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  return copyOrSize(L"C:\\Windows", lpBuffer, uSize);
}
