// Free space and volume information. A machine setting ("disk-free-bytes") caps the free
// space the volume reports, so tests can run a machine that is short of space.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/files.h"
#include "internal/paths.h"
#include "internal/settings.h"

namespace {
bool copyText(const wchar_t* text, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr) return true;
  std::size_t length = std::wcslen(text);
  if (length + 1 > size) return false;
  std::wmemcpy(buffer, text, length + 1);
  return true;
}
}  // namespace

extern "C" BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                           PULARGE_INTEGER lpTotalNumberOfBytes,
                                           PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return FALSE;
  };
  std::wstring name = lpDirectoryName != nullptr ? lpDirectoryName : standin::currentDirectory();
  standin::WindowsPath path;
  if (DWORD error = standin::parseWindowsPath(name, path); error != ERROR_SUCCESS) return fail(error);
  standin::ResolvedPath resolved;
  if (DWORD error = standin::resolvePath(path, true, resolved); error != ERROR_SUCCESS) return fail(error);
  if (!resolved.exists) return fail(ERROR_PATH_NOT_FOUND);
  if (!S_ISDIR(resolved.mode)) return fail(ERROR_DIRECTORY);
  struct statvfs volume;
  if (statvfs(resolved.host.c_str(), &volume) != 0) return fail(ERROR_GEN_FAILURE);
  ULONGLONG available = static_cast<ULONGLONG>(volume.f_bavail) * volume.f_frsize;
  ULONGLONG total = static_cast<ULONGLONG>(volume.f_blocks) * volume.f_frsize;
  ULONGLONG free = static_cast<ULONGLONG>(volume.f_bfree) * volume.f_frsize;
  if (auto cap = standin::machineSetting("disk-free-bytes"); cap && !cap->empty()) {
    ULONGLONG limit = std::strtoull(cap->c_str(), nullptr, 10);
    available = std::min(available, limit);
    free = std::min(free, limit);
  }
  if (lpFreeBytesAvailableToCaller != nullptr) lpFreeBytesAvailableToCaller->QuadPart = available;
  if (lpTotalNumberOfBytes != nullptr) lpTotalNumberOfBytes->QuadPart = total;
  if (lpTotalNumberOfFreeBytes != nullptr) lpTotalNumberOfFreeBytes->QuadPart = free;
  return TRUE;
}

extern "C" BOOL WINAPI GetVolumeInformationByHandleW(HANDLE hFile, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                                     LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                                     LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                                     DWORD nFileSystemNameSize) {
  auto file = standin::lookupFile(hFile);
  if (!file) return FALSE;
  struct stat info;
  if (fstat(file->fd, &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (!copyText(L"", lpVolumeNameBuffer, nVolumeNameSize) ||
      !copyText(L"NTFS", lpFileSystemNameBuffer, nFileSystemNameSize)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (lpVolumeSerialNumber != nullptr) *lpVolumeSerialNumber = standin::volumeSerialOf(info.st_dev);
  if (lpMaximumComponentLength != nullptr) *lpMaximumComponentLength = 255;
  if (lpFileSystemFlags != nullptr)
    *lpFileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
                         FILE_SUPPORTS_REPARSE_POINTS | FILE_NAMED_STREAMS | FILE_SUPPORTS_HARD_LINKS;
  return TRUE;
}
