// Windows paths of the machine and where they live on the host. Drive C: is M/c; drive H:
// is the host's own root, so that images run from outside the machine still have a path
// the file calls open (see LIMITS.md). Lookup is case-insensitive and case-preserving,
// and symbolic links stand for reparse points: followed in every part but the last, and
// in the last only when the caller asks.
#pragma once
#include <sys/types.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// A drive-absolute path: the drive letter (upper case) and the names below its root.
struct WindowsPath {
  wchar_t drive = L'C';
  std::vector<std::wstring> parts;
  // The name was spelled with a separator after its last part ("C:\a\b\"): it can only
  // name a directory.
  bool trailingSeparator = false;
  // "C:\a\b"; the root is "C:\".
  std::wstring text() const;
};

struct ParseOptions {
  bool wildcards = false;  // '*' and '?' allowed in the last part (FindFirstFileW)
  bool streams = false;    // ':' allowed in the last part ("name:stream")
};

// Parses a path as the Win32 file calls do: "\\?\X:\..." is taken literally (only '\'
// separates, "." and ".." are refused); other forms take '/' for '\', are made absolute
// against the current directory, fold "." and "..", and lose the trailing dots and
// spaces of their last part. Answers ERROR_SUCCESS, ERROR_INVALID_NAME (123),
// ERROR_PATH_NOT_FOUND (3) for a drive that does not exist, ERROR_BAD_NETPATH (53) for a
// network path and ERROR_FILE_NOT_FOUND (2) for a device path.
DWORD parseWindowsPath(std::wstring_view input, WindowsPath& out, ParseOptions options = {});
// Whether the text is a device path ("\\.\pipe\x", "\\.\NUL").
bool isDevicePath(std::wstring_view input);
// GetFullPathNameW's result (no lookup).
DWORD fullPathName(std::wstring_view input, std::wstring& out);

// The process's current directory ("C:\..." form).
std::wstring currentDirectory();
void setCurrentDirectory(const WindowsPath& path);

// Whether a drive letter names one of the machine's drives (C: the machine's, H: the host's).
bool knownDrive(wchar_t drive);
// The host directory of a drive; none for a drive the machine does not have.
std::optional<std::filesystem::path> driveRoot(wchar_t drive);
// Lexical mapping without lookup: "C:\a\b" is M/c/a/b.
std::optional<std::filesystem::path> hostPathOf(const WindowsPath& path);
// The reverse: a host path under M/c is "C:\...", any other absolute host path "H:\...".
WindowsPath windowsPathOf(const std::filesystem::path& host);

struct ResolvedPath {
  std::filesystem::path host;  // on-disk spelling; a missing last part keeps the given name
  WindowsPath windows;         // the same in Windows form
  bool exists = false;
  mode_t mode = 0;  // of the object (of the link itself when the last part was not followed)
};

// Looks a path up. A missing last part answers ERROR_SUCCESS with exists false (the
// parent exists and is a directory); a missing or non-directory parent answers
// ERROR_PATH_NOT_FOUND; too many links ERROR_CANT_RESOLVE_FILENAME.
DWORD resolvePath(const WindowsPath& path, bool followLast, ResolvedPath& out);

// The Windows path a symbolic link points to: a host-absolute target, a drive path, or a
// path relative to the link's folder.
WindowsPath linkTarget(const std::string& target, const WindowsPath& linkFolder);

// Case-insensitive match of a name against a pattern of '*' and '?'.
bool matchesPattern(std::wstring_view pattern, std::wstring_view name);

}  // namespace standin
