// Attributes by path, creating and removing directories, deleting files and directory
// searches (FindFirstFileW and FindNextFileW).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/crashes.h"
#include "internal/files.h"
#include "internal/paths.h"
#include "internal/unicode.h"

namespace standin {
namespace {

struct EntryInfo {
  DWORD attributes = 0;
  DWORD reparseTag = 0;
  struct stat info {};
};

// Attributes of what a host path names without following its last link;
// `parent` and `name`, when given, name it too, relative to a descriptor of its folder (a
// shorter look).
bool describe(const std::string& host, EntryInfo& out, int parent = AT_FDCWD, const char* name = nullptr) {
  const char* relative = name != nullptr ? name : host.c_str();
  if (fstatat(parent, relative, &out.info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(out.info.st_mode)) {
    struct stat target;
    bool folder = fstatat(parent, relative, &target, 0) == 0 && S_ISDIR(target.st_mode);
    out.attributes = FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    out.reparseTag = folder ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
  } else {
    out.attributes = S_ISDIR(out.info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    out.attributes |= keptAttributes(host);
  }
  return true;
}

// The same of an object opened without following a link (so never a link itself).
bool describeOpen(const std::string& host, int fd, EntryInfo& out) {
  if (fstat(fd, &out.info) != 0) return false;
  out.attributes = S_ISDIR(out.info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  out.attributes |= keptAttributes(host, fd);
  return true;
}

void fill(WIN32_FIND_DATAW& data, const std::wstring& name, const EntryInfo& entry) {
  data = WIN32_FIND_DATAW{};
  data.dwFileAttributes = entry.attributes;
  data.ftCreationTime = fileTimeOf(entry.info.st_ctim);
  data.ftLastAccessTime = fileTimeOf(entry.info.st_atim);
  data.ftLastWriteTime = fileTimeOf(entry.info.st_mtim);
  if ((entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
    auto size = static_cast<ULONGLONG>(entry.info.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
  }
  data.dwReserved0 = entry.reparseTag;
  std::wmemcpy(data.cFileName, name.c_str(), name.size() + 1);
}

struct FoundEntry {
  std::wstring name;
  std::wstring key;  // upper-cased, the order of the listing
  EntryInfo info;
};

// A directory search: its entries are read when it starts, so a search holds nothing open.
struct SearchObject : Object {
  std::vector<FoundEntry> entries;
  std::size_t next = 0;
  ObjectKind kind() const override { return ObjectKind::Search; }
};

DWORD deleteByHandle(LPCWSTR path, bool directory) {
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  HANDLE handle =
      CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = ERROR_SUCCESS;
  auto file = lookupFile(handle);
  if (directory && !file->directory) error = ERROR_DIRECTORY;
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (error == ERROR_SUCCESS &&
      !SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
    error = GetLastError();
  file.reset();
  CloseHandle(handle);
  return error;
}
}  // namespace
}  // namespace standin

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  standin::WindowsPath path;
  DWORD error = lpFileName == nullptr ? ERROR_INVALID_PARAMETER : standin::parseWindowsPath(lpFileName, path);
  standin::EntryInfo entry;
  std::string host;
  // The exact spelling is described through one descriptor, opened only as a path (all a
  // look at attributes needs, and the cheapest to open and close); a link found there and
  // anything else is looked up.
  int fd = error == ERROR_SUCCESS ? standin::openExactly(path, O_PATH, host) : -1;
  if (fd >= 0) {
    if (!standin::describeOpen(host, fd, entry)) error = ERROR_FILE_NOT_FOUND;
    ::close(fd);
    if (error == ERROR_SUCCESS && S_ISLNK(entry.info.st_mode)) fd = -1;
  }
  if (fd < 0 && error == ERROR_SUCCESS) {
    standin::ResolvedPath resolved;
    error = standin::resolvePath(path, false, resolved);
    if (error == ERROR_SUCCESS && !resolved.exists) error = ERROR_FILE_NOT_FOUND;
    host = resolved.host.string();
    if (error == ERROR_SUCCESS && !standin::describe(host, entry)) error = ERROR_FILE_NOT_FOUND;
  }
  if (error == ERROR_SUCCESS && path.trailingSeparator && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    error = ERROR_INVALID_NAME;
  if (error == ERROR_SUCCESS) error = standin::probeDeletePendingAt(host);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  return entry.attributes;
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return FALSE;
  };
  standin::mutatingCall();
  standin::WindowsPath path;
  if (lpPathName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (DWORD error = standin::parseWindowsPath(lpPathName, path); error != ERROR_SUCCESS) return fail(error);
  if (path.parts.empty()) return fail(ERROR_ALREADY_EXISTS);
  standin::ResolvedPath resolved;
  if (DWORD error = standin::resolvePath(path, false, resolved); error != ERROR_SUCCESS) return fail(error);
  // Lookup ignores case, so a name that differs only in case from an existing one is taken.
  if (resolved.exists) return fail(ERROR_ALREADY_EXISTS);
  std::string host = resolved.host.string();
  ACCESS_MASK granted = 0;
  std::string parent = resolved.host.parent_path().string();
  if (DWORD error = standin::folderTakesNewNames(parent); error != ERROR_SUCCESS) return fail(error);
  if (DWORD error = standin::accessCheckPath(parent, true, FILE_ADD_SUBDIRECTORY, false, standin::kFileMapping, granted);
      error != ERROR_SUCCESS)
    return fail(error);
  if (::mkdir(host.c_str(), 0755) != 0) return fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND);
  if (DWORD error = standin::assignNewPathSecurity(host, true, lpSecurityAttributes); error != ERROR_SUCCESS) {
    ::rmdir(host.c_str());
    return fail(error);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  standin::mutatingCall();
  if (DWORD error = standin::deleteByHandle(lpPathName, true); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  standin::mutatingCall();
  if (DWORD error = standin::deleteByHandle(lpFileName, false); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  if (lpFileName == nullptr || lpFindFileData == nullptr) return fail(ERROR_INVALID_PARAMETER);
  standin::WindowsPath path;
  if (DWORD error = standin::parseWindowsPath(lpFileName, path, standin::ParseOptions{true, false});
      error != ERROR_SUCCESS)
    return fail(error);
  if (path.parts.empty()) return fail(ERROR_FILE_NOT_FOUND);
  // A search ending in a separator names the folder and an empty name, which matches
  // nothing in it; the folder is still opened and checked for listing first.
  std::wstring pattern;
  if (!path.trailingSeparator) {
    pattern = path.parts.back();
    path.parts.pop_back();
  }
  if (pattern == L"*.*") pattern = L"*";
  standin::ResolvedPath folder;
  if (DWORD error = standin::resolvePath(path, true, folder); error != ERROR_SUCCESS) return fail(error);
  if (!folder.exists) return fail(ERROR_PATH_NOT_FOUND);
  if (!S_ISDIR(folder.mode)) return fail(ERROR_DIRECTORY);
  std::string host = folder.host.string();
  ACCESS_MASK granted = 0;
  if (DWORD error = standin::accessCheckPath(host, true, FILE_LIST_DIRECTORY, false, standin::kFileMapping, granted);
      error != ERROR_SUCCESS)
    return fail(error);
  if (pattern.empty()) return fail(ERROR_FILE_NOT_FOUND);

  auto search = std::make_shared<standin::SearchObject>();
  DIR* dir = opendir(host.c_str());
  if (dir == nullptr) return fail(ERROR_PATH_NOT_FOUND);
  std::vector<standin::FoundEntry> found;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name.starts_with(standin::kUnbornPrefix)) continue;
    std::wstring wide = standin::fromUtf8(name);
    if (wide.size() >= MAX_PATH || !standin::matchesPattern(pattern, wide)) continue;
    standin::FoundEntry item;
    if (!standin::describe(host + "/" + std::string(name), item.info, dirfd(dir), entry->d_name)) continue;
    item.name = std::move(wide);
    for (wchar_t c : item.name) item.key += standin::upcase(c);
    found.push_back(std::move(item));
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  // A drive's root has no "." and ".." entries; every other directory lists them first.
  if (!folder.windows.parts.empty()) {
    for (const wchar_t* dots : {L".", L".."}) {
      if (!standin::matchesPattern(pattern, dots)) continue;
      standin::FoundEntry item;
      item.name = dots;
      std::string target = dots[1] == L'\0' ? host : folder.host.parent_path().string();
      if (!standin::describe(target, item.info)) continue;
      search->entries.push_back(std::move(item));
    }
  }
  for (auto& item : found) search->entries.push_back(std::move(item));
  if (search->entries.empty()) return fail(ERROR_FILE_NOT_FOUND);
  standin::fill(*lpFindFileData, search->entries[0].name, search->entries[0].info);
  search->next = 1;
  SetLastError(ERROR_SUCCESS);
  return standin::insertHandle(std::move(search), 0);
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto search = standin::lookupAs<standin::SearchObject>(hFindFile);
  if (!search) return FALSE;
  if (lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (search->next >= search->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const auto& entry = search->entries[search->next++];
  standin::fill(*lpFindFileData, entry.name, entry.info);
  return TRUE;
}
