// Windows path parsing, the current directory and the lookup of a path on the host.
#include "internal/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "internal/machine.h"
#include "internal/unicode.h"

namespace standin {
namespace {

// Counted over one whole resolvePath call, so the 32nd link ends it with
// ERROR_CANT_RESOLVE_FILENAME. This is what stops links that point at each other.
constexpr int kMaxLinkHops = 31;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

std::mutex currentLock;
// Guarded by currentLock and empty until first needed. Setting it changes this value only; the
// host process keeps its own working directory.
std::optional<WindowsPath> current;

WindowsPath initialDirectory() {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) != nullptr) return windowsPathOf(buffer);
  WindowsPath root;
  return root;
}

// A name is valid when it holds no control character and none of <>"|, and '*', '?' and
// ':' only where the caller allows them.
DWORD checkName(const std::wstring& name, bool last, const ParseOptions& options) {
  for (wchar_t c : name) {
    if (c < 32 || c == L'<' || c == L'>' || c == L'"' || c == L'|') return ERROR_INVALID_NAME;
    // Wildcards are accepted in the last name only, so a*\b fails even when the caller allows
    // them. The stream colon below follows the same rule.
    if ((c == L'*' || c == L'?') && !(last && options.wildcards)) return ERROR_INVALID_NAME;
    if (c == L':' && !(last && options.streams)) return ERROR_INVALID_NAME;
  }
  return ERROR_SUCCESS;
}

std::vector<std::wstring> splitParts(std::wstring_view text, bool slashes) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != L'\\' && !(slashes && text[at] == L'/')) continue;
    if (at > start) parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

// "a. ." becomes "a", and a name of three dots becomes empty, which the caller then drops. "." and
// ".." are left for appendFolded to interpret.
void trimTrailingDotsAndSpaces(std::wstring& name) {
  if (name == L"." || name == L"..") return;
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
}

// Folds "." and ".." of a relative tail onto a base.
void appendFolded(std::vector<std::wstring>& parts, const std::vector<std::wstring>& tail) {
  for (const auto& part : tail) {
    if (part == L".") continue;
    if (part == L"..") {
      // At the root there is nothing to remove and ".." has no effect, so a path cannot climb
      // above its drive.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
}

bool startsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The name in a directory that equals `name` ignoring case, when there is exactly one.
std::optional<std::string> findNoCase(const std::filesystem::path& directory, const std::wstring& name) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  int matches = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    if (equalNoCase(fromUtf8(entryName), name)) {
      ++matches;
      found = std::string(entryName);
    }
  }
  closedir(dir);
  if (matches != 1) return std::nullopt;  // two names differing in case cannot be told apart
  return found;
}
}  // namespace

// Only a root ends in a backslash: drive C without parts gives C:\, with a and b it gives C:\a\b.
std::wstring WindowsPath::text() const {
  std::wstring out;
  out += drive;
  out += L':';
  if (parts.empty()) return out + L'\\';
  for (const auto& part : parts) {
    out += L'\\';
    out += part;
  }
  return out;
}

bool isDevicePath(std::wstring_view input) {
  return startsWith(input, L"\\\\.\\") && !(input.size() >= 6 && isDriveLetter(input[4]) && input[5] == L':');
}

// Works on text alone, apart from reading the current directory. The parts are gathered by the
// form of the path, then the names are checked, then the drive; out.parts is filled only on
// success, so after an error out may hold just a drive.
DWORD parseWindowsPath(std::wstring_view input, WindowsPath& out, ParseOptions options) {
  out = WindowsPath{};
  if (input.empty()) return ERROR_PATH_NOT_FOUND;
  if (input.find(L'\0') != std::wstring_view::npos) return ERROR_INVALID_NAME;
  std::vector<std::wstring> parts;
  const bool literal = startsWith(input, L"\\\\?\\") || (startsWith(input, L"\\\\.\\") && !isDevicePath(input));
  if (literal) {
    // Taken literally: a drive, then names separated by '\' only.
    std::wstring_view rest = input.substr(4);
    if (startsWith(rest, L"UNC\\")) return ERROR_BAD_NETPATH;
    if (rest.size() < 2 || !isDriveLetter(rest[0]) || rest[1] != L':') return ERROR_INVALID_NAME;
    if (rest.size() > 2 && rest[2] != L'\\') return ERROR_INVALID_NAME;
    out.drive = upcase(rest[0]);
    parts = splitParts(rest.substr(2), false);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Nothing folds these in a literal path, and the lookup relies on parts without "..", so
      // they are refused here.
      if (parts[i] == L"." || parts[i] == L"..") return ERROR_INVALID_NAME;
      if (parts[i].find(L'/') != std::wstring::npos) return ERROR_INVALID_NAME;
    }
  } else if (isDevicePath(input)) {
    return ERROR_FILE_NOT_FOUND;
  } else if (input.size() >= 2 && isSeparator(input[0]) && isSeparator(input[1])) {
    return ERROR_BAD_NETPATH;
  } else {
    std::wstring_view tail = input;
    // The current directory is copied only for a path relative to it.
    auto currentPath = [] {
      std::lock_guard guard(currentLock);
      if (!current) current = initialDirectory();
      return *current;
    };
    if (input.size() >= 2 && isDriveLetter(input[0]) && input[1] == L':') {
      out.drive = upcase(input[0]);
      tail = input.substr(2);
      if (tail.empty() || !isSeparator(tail[0])) {
        // "X:name" is relative to the current directory when it is on that drive.
        WindowsPath cwd = currentPath();
        // With C:\work current, C:name becomes C:\work\name and a bare C: becomes C:\work. With a
        // directory on H: current, C:name becomes C:\name.
        if (cwd.drive == out.drive) parts = std::move(cwd.parts);
      }
    } else {
      WindowsPath cwd = currentPath();
      out.drive = cwd.drive;
      if (!isSeparator(input[0])) parts = std::move(cwd.parts);
    }
    auto tailParts = splitParts(tail, true);
    // Trimming touches the last part of the input only and comes before folding, so dots and
    // spaces at the end of a middle name stay.
    if (!tailParts.empty()) trimTrailingDotsAndSpaces(tailParts.back());
    if (!tailParts.empty() && tailParts.back().empty()) tailParts.pop_back();
    appendFolded(parts, tailParts);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (DWORD error = checkName(parts[i], i + 1 == parts.size(), options); error != ERROR_SUCCESS) return error;
  }
  if (!knownDrive(out.drive)) return ERROR_PATH_NOT_FOUND;
  out.parts = std::move(parts);
  // Not set for a bare root such as C:\, which has no parts. A final '/' counts only where '/' is
  // a separator.
  out.trailingSeparator = !out.parts.empty() && (input.back() == L'\\' || (input.back() == L'/' && !literal));
  return ERROR_SUCCESS;
}

// Literal and device paths come back unchanged and unchecked. Others are parsed with wildcards and
// streams allowed, so C:\a\..\*.txt gives C:\*.txt; the disk is not searched for the name.
DWORD fullPathName(std::wstring_view input, std::wstring& out) {
  WindowsPath path;
  if (startsWith(input, L"\\\\?\\") || isDevicePath(input)) {
    out.assign(input);
    return ERROR_SUCCESS;
  }
  DWORD error = parseWindowsPath(input, path, ParseOptions{true, true});
  if (error != ERROR_SUCCESS) return error;
  out = path.text();
  // A trailing separator of the input stays, as GetFullPathNameW keeps it.
  if (!path.parts.empty() && isSeparator(input.back())) out += L'\\';
  return ERROR_SUCCESS;
}

std::wstring currentDirectory() {
  std::lock_guard guard(currentLock);
  if (!current) current = initialDirectory();
  return current->text();
}

// Checks nothing itself: the path should already be resolved to an existing directory, as
// SetCurrentDirectoryW does.
void setCurrentDirectory(const WindowsPath& path) {
  std::lock_guard guard(currentLock);
  current = path;
}

// Must list the same letters as driveRoot, or parsing would accept a drive that has no place on
// the host. Only upper case matches, so callers fold the letter first.
bool knownDrive(wchar_t drive) { return drive == L'C' || drive == L'H'; }

std::optional<std::filesystem::path> driveRoot(wchar_t drive) {
  if (drive == L'C') return machineRoot() / "c";
  if (drive == L'H') return std::filesystem::path("/");
  return std::nullopt;
}

// Joins the parts as they are spelled, without looking at the disk or correcting case. The check
// for a final '/' keeps H:\tmp from becoming //tmp, since the root of H: is already "/".
std::optional<std::filesystem::path> hostPathOf(const WindowsPath& path) {
  auto root = driveRoot(path.drive);
  if (!root) return std::nullopt;
  std::string host = root->string();
  for (const auto& part : path.parts) {
    if (host.back() != '/') host += '/';
    host += toUtf8(part);
  }
  return std::filesystem::path(host);
}

WindowsPath windowsPathOf(const std::filesystem::path& host) {
  WindowsPath out;
  std::string text = host.lexically_normal().string();
  std::string drive = (machineRoot() / "c").lexically_normal().string();
  // The character after the prefix must be '/', so that a sibling is not taken for the drive. With
  // machine root /m, /m/c/a is C:\a but /m/cx is H:\m\cx.
  if (text == drive || (text.size() > drive.size() && text.compare(0, drive.size(), drive) == 0 && text[drive.size()] == '/')) {
    out.drive = L'C';
    text = text.substr(drive.size());
  } else {
    out.drive = L'H';
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.parts.push_back(fromUtf8(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Accepts host and Windows spellings of a target. A leading '/' is a host path; a drive letter
// starts from that drive's root; anything else is folded onto the link's folder, so ..\c in C:\a\b
// gives C:\a\c.
WindowsPath linkTarget(const std::string& target, const WindowsPath& linkFolder) {
  if (!target.empty() && target[0] == '/') return windowsPathOf(target);
  std::wstring text = fromUtf8(target);
  if (startsWith(text, L"\\\\?\\") || startsWith(text, L"\\??\\")) text = text.substr(4);
  WindowsPath out;
  if (text.size() >= 2 && isDriveLetter(text[0]) && text[1] == L':') {
    out.drive = upcase(text[0]);
    appendFolded(out.parts, splitParts(text.substr(2), true));
    return out;
  }
  out = linkFolder;
  // A target that starts with a separator keeps the link's drive but starts from its root.
  if (!text.empty() && isSeparator(text[0])) out.parts.clear();
  appendFolded(out.parts, splitParts(text, true));
  return out;
}

namespace {
// The exact spelling on drive C: with no link on the way resolves in one lookup from the
// drive, instead of one lookup of a growing path per part; anything else (another case,
// a missing name, a link) takes the walk below. True when it answered.
bool resolveExactly(const WindowsPath& path, bool followLast, ResolvedPath& out) {
  if (path.drive != L'C' || path.parts.empty()) return false;
  const std::string& machine = machineRootText();
  const std::string drive = machine + (!machine.empty() && machine.back() == '/' ? "c" : "/c");
  std::string relative;
  for (const auto& part : path.parts) {
    if (!relative.empty()) relative += '/';
    relative += toUtf8(part);
  }
  struct open_how how {};
  // With these flags a link as the last name is opened as itself, while a link earlier on the way
  // makes the call fail.
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;  // the parts hold no "..": parsing folded them
  const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, (drive + "/" + relative).c_str(), &how, sizeof how));
  // No failure is reported from here, whether the name is missing or the kernel lacks the call:
  // the walk decides the error.
  if (fd < 0) return false;
  struct stat info;
  const bool known = fstat(fd, &info) == 0;
  ::close(fd);
  // A final link that should be followed is left to the walk, which knows how to expand it.
  if (!known || (S_ISLNK(info.st_mode) && followLast)) return false;
  out = ResolvedPath{};
  out.windows.drive = path.drive;
  out.windows.parts = path.parts;
  out.host = drive + "/" + relative;
  out.mode = info.st_mode;
  out.exists = true;
  return true;
}
}  // namespace

// Walks the path one name at a time and collects the spelling found on disk. A missing last name
// is still a success, with exists false, so that a caller can create it; a missing name before
// that is ERROR_PATH_NOT_FOUND.
DWORD resolvePath(const WindowsPath& path, bool followLast, ResolvedPath& out) {
  if (resolveExactly(path, followLast, out)) return ERROR_SUCCESS;
  WindowsPath walking = path;
  int hops = 0;
// The walk begins again at a drive root because a link may lead to another drive. The hop count is
// kept across restarts.
restart:
  auto root = driveRoot(walking.drive);
  if (!root) return ERROR_PATH_NOT_FOUND;
  out = ResolvedPath{};
  out.windows.drive = walking.drive;
  std::string host = root->string();
  for (std::size_t i = 0; i < walking.parts.size(); ++i) {
    bool last = i + 1 == walking.parts.size();
    const std::wstring& name = walking.parts[i];
    std::string onDisk = toUtf8(name);
    std::string candidate = host + (host.back() == '/' ? "" : "/") + onDisk;
    struct stat info;
    // lstat shows the link itself, which stat would follow unseen. The exact spelling is tried
    // first, so of two names differing only in case each can still be reached by its own spelling.
    if (lstat(candidate.c_str(), &info) != 0) {
      if (errno != ENOENT) return ERROR_PATH_NOT_FOUND;
      auto match = findNoCase(host, name);
      if (!match) {
        if (!last) return ERROR_PATH_NOT_FOUND;
        out.host = candidate;
        out.windows.parts.push_back(name);
        out.exists = false;
        return ERROR_SUCCESS;
      }
      onDisk = *match;
      candidate = host + (host.back() == '/' ? "" : "/") + onDisk;
      // The name was listed a moment ago, so a failure here can mean that it has been removed
      // since.
      if (lstat(candidate.c_str(), &info) != 0) return last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    if (S_ISLNK(info.st_mode) && (!last || followLast)) {
      if (++hops > kMaxLinkHops) return ERROR_CANT_RESOLVE_FILENAME;
      char target[4096];
      ssize_t length = readlink(candidate.c_str(), target, sizeof target - 1);
      if (length <= 0) return ERROR_PATH_NOT_FOUND;
      WindowsPath next = linkTarget(std::string(target, static_cast<std::size_t>(length)), out.windows);
      // The names not yet walked are appended to the target. For C:\a\l\f where l points to ..\b,
      // the target is C:\b and the new path C:\b\f.
      next.parts.insert(next.parts.end(), walking.parts.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        walking.parts.end());
      walking = std::move(next);
      goto restart;
    }
    // A file in the middle of a path cannot hold further names.
    if (!last && !S_ISDIR(info.st_mode)) return ERROR_PATH_NOT_FOUND;
    host = candidate;
    out.windows.parts.push_back(fromUtf8(onDisk));
    if (last) out.mode = info.st_mode;
  }
  // The loop did not run for a bare drive root, so its existence and mode are looked up here.
  if (walking.parts.empty()) {
    struct stat info;
    if (stat(host.c_str(), &info) != 0) return ERROR_PATH_NOT_FOUND;
    out.mode = info.st_mode;
  }
  out.host = host;
  out.exists = true;
  return ERROR_SUCCESS;
}

// Ignores case, and the whole name must match. With *.txt and a.b.txt, the first dot matches but b
// is not t, so the star takes one more character and matching resumes after it, until the second
// dot fits.
bool matchesPattern(std::wstring_view pattern, std::wstring_view name) {
  // Iterative wildcard match with backtracking to the last '*'.
  std::size_t p = 0, n = 0, star = std::wstring_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || upcase(pattern[p]) == upcase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = n;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

}  // namespace standin

extern "C" DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring full;
  if (DWORD error = standin::fullPathName(lpFileName, full); error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  // A short buffer is left untouched and the size needed includes the terminator; success returns
  // the length without it. C:\a needs room for 5 and then returns 4.
  if (full.size() + 1 > nBufferLength || lpBuffer == nullptr) return static_cast<DWORD>(full.size() + 1);
  std::wmemcpy(lpBuffer, full.c_str(), full.size() + 1);
  if (lpFilePart != nullptr) {
    // A path that ends in a backslash has no file part, so the caller gets null.
    auto slash = full.find_last_of(L'\\');
    *lpFilePart = (slash == std::wstring::npos || slash + 1 == full.size()) ? nullptr : lpBuffer + slash + 1;
  }
  return static_cast<DWORD>(full.size());
}

extern "C" DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  std::wstring text = standin::currentDirectory();
  // Follows the size rule of GetFullPathNameW: with the terminator when the buffer is too small,
  // without it on success.
  if (text.size() + 1 > nBufferLength || lpBuffer == nullptr) return static_cast<DWORD>(text.size() + 1);
  std::wmemcpy(lpBuffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// The steps run in order and the first error is the one reported; the current directory changes
// only when all of them pass.
extern "C" BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName) {
  standin::WindowsPath path;
  DWORD error = lpPathName == nullptr ? ERROR_INVALID_PARAMETER : standin::parseWindowsPath(lpPathName, path);
  standin::ResolvedPath resolved;
  if (error == ERROR_SUCCESS) error = standin::resolvePath(path, true, resolved);
  if (error == ERROR_SUCCESS && !resolved.exists) error = ERROR_FILE_NOT_FOUND;
  if (error == ERROR_SUCCESS && !S_ISDIR(resolved.mode)) error = ERROR_DIRECTORY;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // Stores the resolved path, so GetCurrentDirectoryW later shows the spelling on disk with links
  // followed, not the text passed in.
  standin::setCurrentDirectory(resolved.windows);
  return TRUE;
}
