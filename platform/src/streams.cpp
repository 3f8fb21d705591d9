// Named streams are extended attributes of the file ("user.standin.stream.<name>");
// FindFirstStreamW lists the unnamed data stream of a file first, then the named ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/files.h"
#include "internal/paths.h"
#include "internal/unicode.h"

namespace standin {
namespace {

struct StreamEntry {
  std::wstring name;  // "::$DATA" or ":name:$DATA"
  LONGLONG size = 0;
};

// State behind a search handle: the complete list taken when the search began, and the index of
// the entry to return next. Streams added or removed later do not show up in a running search.
struct StreamSearch : Object {
  std::vector<StreamEntry> entries;
  std::size_t next = 0;
  ObjectKind kind() const override { return ObjectKind::Search; }
};

// Copies the name with its terminator and no length check, relying on listStreams to leave out
// names that would not fit cStreamName.
void fill(void* out, const StreamEntry& entry) {
  auto* data = static_cast<WIN32_FIND_STREAM_DATA*>(out);
  *data = WIN32_FIND_STREAM_DATA{};
  data->StreamSize.QuadPart = entry.size;
  std::wmemcpy(data->cStreamName, entry.name.c_str(), entry.name.size() + 1);
}

DWORD listStreams(int fd, const struct stat& info, std::vector<StreamEntry>& out) {
  if (S_ISREG(info.st_mode)) out.push_back({L"::$DATA", static_cast<LONGLONG>(info.st_size)});
  // Most objects carry a few attributes: a small buffer first, the exact size when not.
  std::vector<char> names(4096);
  // The result is a run of null-terminated names placed one after another. ERANGE means the buffer
  // was too small, and the retry uses 65536 bytes, the largest list Linux returns.
  ssize_t length = flistxattr(fd, names.data(), names.size());
  if (length < 0 && errno == ERANGE) {
    names.resize(65536);
    length = flistxattr(fd, names.data(), names.size());
  }
  const std::string prefix = "user.standin.stream.";
  for (ssize_t i = 0; i < length;) {
    std::string attribute(names.data() + i);
    // Steps over the name and its terminator before the filters below, so a skipped attribute
    // still moves the loop forward.
    i += static_cast<ssize_t>(attribute.size()) + 1;
    if (attribute.compare(0, prefix.size(), prefix) != 0) continue;
    std::wstring name = L":" + fromUtf8(attribute.substr(prefix.size())) + L":$DATA";
    // cStreamName holds MAX_PATH + 36 characters including the terminator, so a name of that
    // length or more is left out of the listing.
    if (name.size() >= MAX_PATH + 36) continue;
    // A null buffer of size 0 asks only for the value's size. If the query fails, the stream is
    // still listed, with size 0.
    ssize_t size = fgetxattr(fd, attribute.c_str(), nullptr, 0);
    out.push_back({name, size > 0 ? static_cast<LONGLONG>(size) : 0});
  }
  return ERROR_SUCCESS;
}
}  // namespace
}  // namespace standin

extern "C" HANDLE WINAPI FindFirstStreamW(LPCWSTR lpFileName, STREAM_INFO_LEVELS InfoLevel, LPVOID lpFindStreamData,
                                          DWORD dwFlags) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  if (lpFileName == nullptr || lpFindStreamData == nullptr || InfoLevel != FindStreamInfoStandard || dwFlags != 0)
    return fail(ERROR_INVALID_PARAMETER);
  standin::WindowsPath path;
  if (DWORD error = standin::parseWindowsPath(lpFileName, path); error != ERROR_SUCCESS) return fail(error);
  // One descriptor answers the access check and the listing; the exact spelling opens it
  // in one call, anything else is looked up first.
  std::string host;
  // O_NONBLOCK keeps the open from waiting when the path names a FIFO without a writer.
  int fd = standin::openExactly(path, O_RDONLY | O_NONBLOCK, host);
  struct stat info {};
  bool known = fd >= 0 && fstat(fd, &info) == 0;
  if (fd < 0) {
    standin::ResolvedPath resolved;
    if (DWORD error = standin::resolvePath(path, true, resolved); error != ERROR_SUCCESS) return fail(error);
    if (!resolved.exists) return fail(ERROR_FILE_NOT_FOUND);
    host = resolved.host.string();
    fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    known = fd >= 0 && fstat(fd, &info) == 0;
    // Without a descriptor to query, the mode found by the lookup still tells the access check
    // whether this is a directory.
    if (!known) info.st_mode = resolved.mode;
  }
  ACCESS_MASK granted = 0;
  DWORD error = standin::accessCheckPath(host, S_ISDIR(info.st_mode), FILE_READ_ATTRIBUTES, false,
                                         standin::kFileMapping, granted, fd);
  auto search = std::make_shared<standin::StreamSearch>();
  // The access check's own error comes first. If access is granted but the file could not be
  // opened or queried, there is nothing to list from, so the call ends as access denied.
  if (error == ERROR_SUCCESS) error = !known ? ERROR_ACCESS_DENIED : standin::listStreams(fd, info, search->entries);
  // Closed before the result is examined, so success and failure both release it. The search needs
  // only the collected entries from here on.
  if (fd >= 0) ::close(fd);
  if (error != ERROR_SUCCESS) return fail(error);
  // A directory without named streams has no stream at all.
  if (search->entries.empty()) return fail(ERROR_HANDLE_EOF);
  standin::fill(lpFindStreamData, search->entries[0]);
  // Entry 0 has just been handed out, so FindNextStreamW continues with the second.
  search->next = 1;
  SetLastError(ERROR_SUCCESS);
  return standin::insertHandle(std::move(search), 0);
}

extern "C" BOOL WINAPI FindNextStreamW(HANDLE hFindStream, LPVOID lpFindStreamData) {
  auto search = standin::lookupAs<standin::StreamSearch>(hFindStream);
  if (!search) return FALSE;
  if (lpFindStreamData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The index stays put at the end of the list, so further calls keep returning ERROR_HANDLE_EOF.
  if (search->next >= search->entries.size()) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  // The index advances only here, after the checks, so a call with a null buffer does not lose an
  // entry.
  standin::fill(lpFindStreamData, search->entries[search->next++]);
  return TRUE;
}
