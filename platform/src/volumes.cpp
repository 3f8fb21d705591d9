// Free space, volume information, mount points and volume names, and opening a volume. A
// machine setting ("disk-free-bytes") fixes the free space every volume reports, so tests can
// run a machine that is short of space, or has exactly a chosen amount. Another
// ("disk-capacity-bytes") gives drive C: a volume of that size instead, whose free space is what
// its files leave of it: it falls as they grow and comes back as they go, and a write that would
// pass it fails with 112. Every drive is one volume mounted at its root; no volume is mounted in
// a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string_view>

#include "internal/access_check.h"
#include "internal/files.h"
#include "internal/paths.h"
#include "internal/settings.h"
#include "internal/tokens.h"
#include "internal/unicode.h"
#include "internal/volumes.h"

namespace {
// Answers Windows volume calls from the host file system and two machine settings. Names become a
// drive letter, by parsing a path or by comparison with the volume names built here, and
// openVolume turns the drive into a handle that GetVolumeInformationByHandleW recognises later.
// Free space starts from statvfs, which the settings can override. roomToGrow and the free space
// report share one count of the bytes on drive C, so they agree on what is left. Text results pass
// through copyText, which accepts a null buffer as nothing wanted and writes nothing unless the
// text and its terminator fit.
bool copyText(const wchar_t* text, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr) return true;
  std::size_t length = std::wcslen(text);
  if (length + 1 > size) return false;
  std::wmemcpy(buffer, text, length + 1);
  return true;
}

constexpr std::wstring_view kLiteral = L"\\\\?\\";
// The drives whose volume names are tried when a caller passes one. Each use also asks driveRoot,
// so a drive without a root is passed over.
constexpr wchar_t kDrives[] = {L'C', L'H'};

// "\\?\Volume{guid}" of a drive, without the trailing separator.
std::wstring volumeName(wchar_t drive) { return std::wstring(kLiteral) + L"Volume" + standin::volumeRecord(drive).guid; }

// Everyone may open a volume for its attributes; reading or writing it is for administrators.
const standin::sec::Descriptor& volumeDescriptor() {
  // Parsed once, on the first call; later calls share the same descriptor by reference.
  static const standin::sec::Descriptor descriptor = [] {
    standin::sec::Descriptor d;
    standin::sec::parseSddl(L"O:BAG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x100080;;;WD)", d);
    return d;
  }();
  return descriptor;
}
}  // namespace

namespace standin {
// Has three outcomes. A name that is no volume leaves handled false and returns null, so the
// caller can go on with it as something else. A volume that cannot be opened sets handled and
// returns INVALID_HANDLE_VALUE with the last error set. Otherwise handled is set and the result
// comes from insertHandle.
HANDLE openVolume(const std::wstring& name, DWORD access, DWORD share, DWORD disposition,
                  const SECURITY_ATTRIBUTES* attributes, bool& handled) {
  handled = false;
  std::optional<wchar_t> drive;
  // Matches exactly the form "\\.\c:", six characters with the letter at index 4 and the colon at
  // 5. A longer name such as "\\.\c:\x" fails the size test and is not taken as a volume.
  if (name.size() == 6 && name.starts_with(L"\\\\.\\") && name[5] == L':' &&
      driveRoot(static_cast<wchar_t>(std::towupper(name[4])))) {
    drive = static_cast<wchar_t>(std::towupper(name[4]));
  } else if (name.size() > kLiteral.size() + 6 && equalNoCase(name.substr(0, kLiteral.size() + 6), L"\\\\?\\Volume")) {
    // The whole name is compared, ignoring case, because the test above looked only at its first
    // ten characters.
    for (wchar_t candidate : kDrives)
      if (driveRoot(candidate) && equalNoCase(name, volumeName(candidate))) drive = candidate;
    // A name that begins like a volume name but matches no drive ends here as not found, rather
    // than being handed back as an ordinary path.
    if (!drive) {
      handled = true;
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (!drive) return nullptr;
  handled = true;
  auto fail = [](DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  // A volume can only be opened as it exists; any disposition that could create or truncate is
  // refused before sharing and access are looked at.
  if (disposition != OPEN_EXISTING) return fail(ERROR_ACCESS_DENIED);
  // The file system keeps its volume open for reading and writing.
  if ((share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) != (FILE_SHARE_READ | FILE_SHARE_WRITE))
    return fail(ERROR_SHARING_VIOLATION);
  // Filled in by accessCheck and stored with the handle, so later calls are judged by the rights
  // granted here, not by the raw request, which may hold generic rights.
  ACCESS_MASK granted = 0;
  if (DWORD error = accessCheck(volumeDescriptor(), effectiveToken()->snapshot(), access,
                                GENERIC_MAPPING{kFileMapping.read, kFileMapping.write, kFileMapping.execute,
                                                kFileMapping.all},
                                PrivilegeRights{}, granted);
      error != ERROR_SUCCESS)
    return fail(error);
  // Cleared before insertHandle runs, so an error set by that call is not wiped out.
  SetLastError(ERROR_SUCCESS);
  return insertHandle(std::make_shared<VolumeObject>(*drive), granted,
                      attributes != nullptr && attributes->bInheritHandle != FALSE);
}
}  // namespace standin

// Works from the text alone: the path is parsed but never looked up, so a file that does not exist
// still gets its drive's root.
extern "C" BOOL WINAPI GetVolumePathNameW(LPCWSTR lpszFileName, LPWSTR lpszVolumePathName, DWORD cchBufferLength) {
  if (lpszFileName == nullptr || lpszVolumePathName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring_view name(lpszFileName);
  standin::WindowsPath path;
  if (DWORD error = standin::parseWindowsPath(name, path); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // A "\\?\" prefix on the input is kept in the answer. "C:\a\b" gives "C:\", which needs a buffer
  // of 4 characters with the terminator, while "\\?\C:\a\b" gives "\\?\C:\", which needs 8.
  std::wstring mount = name.starts_with(kLiteral) ? std::wstring(kLiteral) : std::wstring();
  mount += path.drive;
  mount += L":\\";
  if (!copyText(mount.c_str(), lpszVolumePathName, cchBufferLength)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  return TRUE;
}

// Accepts either a volume name or a drive's root, both with a trailing backslash. Volume names are
// tried first, and only a name that matches none is parsed as a path.
extern "C" BOOL WINAPI GetVolumeNameForVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPWSTR lpszVolumeName,
                                                         DWORD cchBufferLength) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return FALSE;
  };
  if (lpszVolumeMountPoint == nullptr || lpszVolumeName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::wstring_view name(lpszVolumeMountPoint);
  if (name.empty() || name.back() != L'\\') return fail(ERROR_INVALID_NAME);
  std::wstring volume;
  for (wchar_t drive : kDrives)
    if (standin::driveRoot(drive) && standin::equalNoCase(name, volumeName(drive) + L"\\")) volume = volumeName(drive);
  if (volume.empty()) {
    standin::WindowsPath path;
    if (DWORD error = standin::parseWindowsPath(name, path); error != ERROR_SUCCESS) return fail(error);
    standin::ResolvedPath resolved;
    if (DWORD error = standin::resolvePath(path, true, resolved); error != ERROR_SUCCESS) return fail(error);
    // Existence is tested before the root check, so a missing folder reports not found, while an
    // existing folder reports that it is no mount point.
    if (!resolved.exists) return fail(ERROR_FILE_NOT_FOUND);
    // Only a drive's root is a mount point here.
    if (!path.parts.empty()) return fail(ERROR_NOT_A_REPARSE_POINT);
    volume = volumeName(path.drive);
  }
  // The fault setting of change_journal.cpp can spoil this answer too.
  if (standin::machineSetting("change-journal-fault").value_or("") != "volume-name") volume += L'\\';
  if (!copyText(volume.c_str(), lpszVolumeName, cchBufferLength)) return fail(ERROR_FILENAME_EXCED_RANGE);
  return TRUE;
}

namespace standin {
namespace {
// An unset or empty setting means no capacity limit, which differs from a setting of "0", a volume
// with no room at all.
std::optional<std::uint64_t> driveCCapacity() {
  const auto value = machineSetting("disk-capacity-bytes");
  if (!value || value->empty()) return std::nullopt;
  return std::strtoull(value->c_str(), nullptr, 10);
}

// The bytes of the files on drive C:, each file once however many names it has. Directories,
// links and named streams take nothing.
std::uint64_t bytesOnDriveC() {
  std::uint64_t bytes = 0;
  // Device and inode identify a file under all its names. Only files with more than one link are
  // entered, which keeps the set small.
  std::set<std::pair<dev_t, ino_t>> counted;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(*driveRoot(L'C'), std::filesystem::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    // lstat does not follow links, so a symbolic link fails the regular file test instead of
    // adding its target's size. A file that vanishes during the walk is skipped as well.
    struct stat info;
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_nlink > 1 && !counted.emplace(info.st_dev, info.st_ino).second) continue;
    bytes += static_cast<std::uint64_t>(info.st_size);
  }
  return bytes;
}

bool onDriveC(const std::string& host) {
  std::error_code error;
  // Resolved to its canonical form so that links in the root's own path do not spoil the prefix
  // comparison.
  const std::string root = std::filesystem::canonical(*driveRoot(L'C'), error).string();
  if (error) return false;
  // The character after the prefix must be a separator: with root "/m/c", "/m/c/x" is inside, but
  // "/m/cache/x" is not, although it starts with the same text.
  return host.size() > root.size() && host.compare(0, root.size(), root) == 0 && host[root.size()] == '/';
}
}  // namespace

// Tells whether a file may grow by this many bytes. It walks the whole drive on each call that has
// a limit to check, so the cheap tests come first; without a capacity, or for a file outside drive
// C, growth is not limited here.
DWORD roomToGrow(const FileObject& file, std::uint64_t growth) {
  if (growth == 0) return ERROR_SUCCESS;
  const auto capacity = driveCCapacity();
  if (!capacity || !onDriveC(file.hostPath())) return ERROR_SUCCESS;
  const std::uint64_t used = bytesOnDriveC();
  // Testing used against the capacity first keeps the unsigned subtraction from wrapping. With
  // capacity 1000 and 900 used, growth of 100 is allowed and 101 is refused.
  return used > *capacity || growth > *capacity - used ? ERROR_DISK_FULL : ERROR_SUCCESS;
}
}  // namespace standin

extern "C" BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                           PULARGE_INTEGER lpTotalNumberOfBytes,
                                           PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return FALSE;
  };
  // A null directory name means the current directory.
  std::wstring name = lpDirectoryName != nullptr ? lpDirectoryName : standin::currentDirectory();
  standin::WindowsPath path;
  if (DWORD error = standin::parseWindowsPath(name, path); error != ERROR_SUCCESS) return fail(error);
  standin::ResolvedPath resolved;
  if (DWORD error = standin::resolvePath(path, true, resolved); error != ERROR_SUCCESS) return fail(error);
  if (!resolved.exists) return fail(ERROR_PATH_NOT_FOUND);
  if (!S_ISDIR(resolved.mode)) return fail(ERROR_DIRECTORY);
  struct statvfs volume;
  if (statvfs(resolved.host.c_str(), &volume) != 0) return fail(ERROR_GEN_FAILURE);
  // Widened before multiplying, so the product is computed in 64 bits. f_bavail leaves out the
  // blocks the host reserves for privileged users, while f_bfree includes them.
  ULONGLONG available = static_cast<ULONGLONG>(volume.f_bavail) * volume.f_frsize;
  ULONGLONG total = static_cast<ULONGLONG>(volume.f_blocks) * volume.f_frsize;
  ULONGLONG free = static_cast<ULONGLONG>(volume.f_bfree) * volume.f_frsize;
  if (auto fixed = standin::machineSetting("disk-free-bytes"); fixed && !fixed->empty()) {
    available = free = std::strtoull(fixed->c_str(), nullptr, 10);
    // The total is raised if needed, so the fixed free space never exceeds the size of the volume.
    total = std::max(total, free);
  }
  // Comes after the fixed free space and replaces it on drive C when both are set. Files that
  // already exceed the capacity give 0 rather than a wrapped number.
  if (const auto capacity = standin::driveCCapacity(); capacity && path.drive == L'C') {
    const std::uint64_t used = standin::bytesOnDriveC();
    total = *capacity;
    available = free = used < *capacity ? *capacity - used : 0;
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
  struct stat info;
  int status = -1;
  // Takes a volume handle or a file handle. Either way the stat result supplies the device that
  // the serial number is derived from, so files on one device report the same serial.
  if (auto volume = std::dynamic_pointer_cast<standin::VolumeObject>(standin::lookupHandle(hFile))) {
    status = ::stat(standin::driveRoot(volume->drive)->c_str(), &info);
  } else if (auto file = standin::lookupFile(hFile)) {
    status = fstat(file->fd, &info);
  } else {
    return FALSE;
  }
  if (status != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // The label is empty, yet a non-null buffer still needs room for the terminator, so size 0
  // fails. The file system name needs 5 characters.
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
