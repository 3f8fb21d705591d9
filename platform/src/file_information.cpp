// SetFileInformationByHandle: renames and delete dispositions act on the object the
// handle names, wherever it is now.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/crashes.h"
#include "internal/files.h"
#include "internal/paths.h"
#include "internal/unicode.h"

namespace standin {
namespace {

// A file under its unborn name whose creating process is gone: that process died while the
// file was being born, and on Windows a creation that never finished leaves nothing.
bool deadUnborn(std::string_view name) {
  if (!name.starts_with(standin::kUnbornPrefix)) return false;
  const std::string rest(name.substr(std::string_view(standin::kUnbornPrefix).size()));
  const long pid = std::strtol(rest.c_str(), nullptr, 10);
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Empty as Windows sees it: the files a dead process left unborn are removed on the way.
bool directoryEmpty(int fd) {
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return true;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return true;
  }
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (deadUnborn(name) && ::unlinkat(dirfd(dir), entry->d_name, 0) == 0) continue;
    empty = false;
    break;
  }
  closedir(dir);
  return empty;
}

DWORD setDisposition(FileObject& file, bool remove) {
  if ((file.granted & DELETE) == 0) return ERROR_ACCESS_DENIED;
  if (file.isStream()) {
    // A named stream goes at once; nothing else keeps it.
    if (remove && fremovexattr(file.fd, file.streamAttribute.c_str()) != 0 && errno != ENODATA)
      return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  }
  if (remove) {
    struct stat info;
    if (fstat(file.fd, &info) != 0) return ERROR_GEN_FAILURE;
    if (!file.reparsePoint && (keptAttributes(file.hostPath()) & FILE_ATTRIBUTE_READONLY) != 0)
      return ERROR_ACCESS_DENIED;
    if (file.directory && !file.reparsePoint && !directoryEmpty(file.fd)) return ERROR_DIR_NOT_EMPTY;
    // A mapped image cannot be deleted, only renamed.
    if (runningImage(file.fd, info)) return ERROR_ACCESS_DENIED;
  }
  file.lock->setDeletePending(remove);
  return ERROR_SUCCESS;
}

std::string parentOf(const std::string& host) {
  auto slash = host.find_last_of('/');
  return slash == 0 ? std::string("/") : host.substr(0, slash);
}

DWORD renameObject(FileObject& file, const FILE_RENAME_INFO* info, DWORD size) {
  if ((file.granted & DELETE) == 0 || file.isStream()) return ERROR_ACCESS_DENIED;
  if (info == nullptr || size < offsetof(FILE_RENAME_INFO, FileName)) return ERROR_INVALID_PARAMETER;
  if (info->RootDirectory != nullptr) return ERROR_INVALID_PARAMETER;
  if (info->FileNameLength == 0 || info->FileNameLength % sizeof(WCHAR) != 0 ||
      offsetof(FILE_RENAME_INFO, FileName) + info->FileNameLength > size)
    return ERROR_INVALID_PARAMETER;
  std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
  while (!name.empty() && name.back() == L'\0') name.pop_back();

  WindowsPath target;
  if (DWORD error = parseWindowsPath(name, target); error != ERROR_SUCCESS) return error;
  if (target.parts.empty()) return ERROR_ACCESS_DENIED;
  ResolvedPath resolved;
  if (DWORD error = resolvePath(target, false, resolved); error != ERROR_SUCCESS) return error;
  std::string source = file.hostPath();
  if (source.empty()) return ERROR_FILE_NOT_FOUND;
  if (file.lock->deletePending()) return ERROR_ACCESS_DENIED;

  struct stat own;
  if (fstat(file.fd, &own) != 0) return ERROR_GEN_FAILURE;
  std::string folder = parentOf(resolved.host.string());
  struct stat folderInfo;
  if (::stat(folder.c_str(), &folderInfo) != 0) return ERROR_PATH_NOT_FOUND;
  if (folderInfo.st_dev != own.st_dev) return ERROR_NOT_SAME_DEVICE;
  // The new name is spelled as asked, also when only its case changes.
  std::string destination = folder + (folder.back() == '/' ? "" : "/") + toUtf8(target.parts.back());

  bool replacing = false;
  ObjectKey replaced;
  // Held until the rename has happened: no open slips in between the check and the rename.
  std::optional<ReplaceHold> hold;
  if (resolved.exists) {
    std::string existing = resolved.host.string();
    struct stat other;
    if (lstat(existing.c_str(), &other) != 0) return ERROR_ACCESS_DENIED;
    bool sameObject = other.st_dev == own.st_dev && other.st_ino == own.st_ino;
    if (sameObject) {
      if (existing != source) {
        // Another hard link of the same file: Windows treats it as an existing target.
        if (!info->ReplaceIfExists) return ERROR_ALREADY_EXISTS;
      }
    } else {
      if (!info->ReplaceIfExists) return ERROR_ALREADY_EXISTS;
      if (S_ISDIR(other.st_mode)) return ERROR_ACCESS_DENIED;
      if (!S_ISLNK(other.st_mode) && (keptAttributes(existing) & FILE_ATTRIBUTE_READONLY) != 0) return ERROR_ACCESS_DENIED;
      int fd = ::open(existing.c_str(), (S_ISLNK(other.st_mode) ? O_PATH : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return ERROR_ACCESS_DENIED;
      replaced = identityOf(fd, other);
      if (S_ISREG(other.st_mode)) {
        hold.emplace(replaced, fd);
        if (!hold->held()) {
          ::close(fd);
          return ERROR_GEN_FAILURE;
        }
      }
      const bool inUse = objectOpen(replaced, fd, S_ISLNK(other.st_mode)) || runningImage(fd, other);
      ::close(fd);
      if (inUse) return ERROR_ACCESS_DENIED;
      ACCESS_MASK granted = 0;
      if (DWORD error = accessCheckPath(existing, false, DELETE, false, kFileMapping, granted); error != ERROR_SUCCESS)
        return error;
      replacing = true;
      destination = existing;
    }
  } else {
    if (DWORD error = folderTakesNewNames(folder); error != ERROR_SUCCESS) return error;
    ACCESS_MASK granted = 0;
    if (DWORD error = accessCheckPath(folder, true, file.directory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE, false,
                                      kFileMapping, granted);
        error != ERROR_SUCCESS)
      return error;
  }
  if (file.directory && !file.reparsePoint && openBelow(source)) return ERROR_ACCESS_DENIED;
  if (destination == source) return ERROR_SUCCESS;
  unsigned flags = replacing ? 0 : RENAME_NOREPLACE;
  if (resolved.exists && !replacing) flags = 0;  // the same object under another spelling
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), flags) != 0) {
    switch (errno) {
      case EEXIST: return ERROR_ALREADY_EXISTS;
      case EXDEV: return ERROR_NOT_SAME_DEVICE;
      case ENOENT: return ERROR_PATH_NOT_FOUND;
      default: return ERROR_ACCESS_DENIED;
    }
  }
  // What the folder's objects inherit now comes from its new ancestors.
  if (file.directory) inheritanceChanged();
  return ERROR_SUCCESS;
}
// Attributes and times. A zero field leaves its value as it is; creation and change
// times cannot be set here (see LIMITS.md).
DWORD setBasic(FileObject& file, const FILE_BASIC_INFO* info, DWORD size) {
  if (info == nullptr || size < sizeof(FILE_BASIC_INFO)) return ERROR_INVALID_PARAMETER;
  if ((file.granted & FILE_WRITE_ATTRIBUTES) == 0) return ERROR_ACCESS_DENIED;
  if (file.isStream()) return ERROR_INVALID_PARAMETER;
  std::string host = file.hostPath();
  if (host.empty()) return ERROR_FILE_NOT_FOUND;
  auto timeOf = [](LARGE_INTEGER value) {
    struct timespec out {0, UTIME_OMIT};
    if (value.QuadPart == 0 || value.QuadPart == -1) return out;
    constexpr LONGLONG kEpochDifference = 116444736000000000LL;  // 1601 to 1970 in 100 ns
    LONGLONG since = value.QuadPart - kEpochDifference;
    LONGLONG seconds = since >= 0 ? since / 10000000 : -((-since + 9999999) / 10000000);
    out.tv_sec = static_cast<time_t>(seconds);
    out.tv_nsec = static_cast<long>((since - seconds * 10000000) * 100);
    return out;
  };
  const struct timespec times[2] = {timeOf(info->LastAccessTime), timeOf(info->LastWriteTime)};
  if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) && !file.reparsePoint &&
      futimens(file.fd, times) != 0)
    return ERROR_ACCESS_DENIED;
  if (info->FileAttributes != 0 && !file.reparsePoint) return keepAttributes(host, info->FileAttributes);
  return ERROR_SUCCESS;
}
}  // namespace
}  // namespace standin

extern "C" BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  standin::mutatingCall();
  HANDLE handle = CreateFileW(lpFileName, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FALSE;
  // No attribute at all is FILE_ATTRIBUTE_NORMAL here, where the by-handle call reads a
  // zero as "leave them".
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = dwFileAttributes == 0 ? FILE_ATTRIBUTE_NORMAL : dwFileAttributes;
  BOOL done = SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(done ? ERROR_SUCCESS : error);
  return done;
}

extern "C" BOOL WINAPI SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                                  LPVOID lpFileInformation, DWORD dwBufferSize) {
  auto file = standin::lookupFile(hFile);
  if (!file) return FALSE;
  standin::mutatingCall();
  DWORD error;
  switch (FileInformationClass) {
    case FileRenameInfo:
      error = standin::renameObject(*file, static_cast<const FILE_RENAME_INFO*>(lpFileInformation), dwBufferSize);
      break;
    case FileDispositionInfo:
      if (lpFileInformation == nullptr || dwBufferSize < sizeof(FILE_DISPOSITION_INFO)) {
        error = ERROR_INVALID_PARAMETER;
      } else {
        error = standin::setDisposition(*file, static_cast<const FILE_DISPOSITION_INFO*>(lpFileInformation)->DeleteFile);
      }
      break;
    case FileBasicInfo:
      error = standin::setBasic(*file, static_cast<const FILE_BASIC_INFO*>(lpFileInformation), dwBufferSize);
      break;
    default: error = ERROR_INVALID_PARAMETER; break;
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
