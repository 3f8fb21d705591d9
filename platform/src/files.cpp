// CreateFileW and the calls on an open file handle: reading, writing, position, size,
// flushing, type, information and final path.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "internal/crashes.h"
#include "internal/file_swaps.h"
#include "internal/files.h"
#include "internal/machine.h"
#include "internal/paths.h"
#include "internal/jobs.h"
#include "internal/pipes.h"
#include "internal/unicode.h"
#include "internal/volumes.h"

namespace standin {
namespace {

constexpr ULONGLONG kEpochDifference = 116444736000000000ULL;  // 1601 to 1970 in 100 ns

ACCESS_MASK mapGeneric(ACCESS_MASK desired) {
  ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) mapped |= kFileMapping.read;
  if (desired & GENERIC_WRITE) mapped |= kFileMapping.write;
  if (desired & GENERIC_EXECUTE) mapped |= kFileMapping.execute;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= kFileMapping.all;
  return mapped;
}

bool wantsWrite(ACCESS_MASK mapped) { return (mapped & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0; }

std::string parentOf(const std::string& host) {
  auto slash = host.find_last_of('/');
  return slash == 0 ? std::string("/") : host.substr(0, slash);
}

// The access check of an existing object, with Windows' one alternative: DELETE is also
// granted when the parent grants FILE_DELETE_CHILD.
DWORD checkExisting(const std::string& host, int fd, bool directory, ACCESS_MASK desired, bool backup,
                    ACCESS_MASK& granted) {
  DWORD result = accessCheckPath(host, directory, desired, backup, kFileMapping, granted, fd);
  if (result == ERROR_ACCESS_DENIED && (desired & DELETE) != 0) {
    ACCESS_MASK parentGranted = 0;
    if (accessCheckPath(parentOf(host), true, FILE_DELETE_CHILD, backup, kFileMapping, parentGranted) ==
            ERROR_SUCCESS &&
        accessCheckPath(host, directory, desired & ~DELETE, backup, kFileMapping, granted, fd) == ERROR_SUCCESS) {
      granted |= DELETE;
      return ERROR_SUCCESS;
    }
  }
  return result;
}

// "name:stream" or "name:stream:$DATA" in the last part; "name::$DATA" is the file itself.
DWORD splitStream(WindowsPath& path, std::wstring& stream) {
  stream.clear();
  if (path.parts.empty()) return ERROR_SUCCESS;
  std::wstring& last = path.parts.back();
  auto colon = last.find(L':');
  if (colon == std::wstring::npos) return ERROR_SUCCESS;
  std::wstring rest = last.substr(colon + 1);
  last.resize(colon);
  if (last.empty()) return ERROR_INVALID_NAME;
  auto second = rest.find(L':');
  if (second != std::wstring::npos) {
    if (!equalNoCase(rest.substr(second + 1), L"$DATA")) return ERROR_INVALID_NAME;
    rest.resize(second);
  } else if (rest.empty()) {
    return ERROR_INVALID_NAME;
  }
  stream = rest;
  return ERROR_SUCCESS;
}

struct RootCache {
  std::mutex lock;
  std::unordered_map<std::string, int> fds;
};

RootCache& rootCache() {
  static auto* cache = new RootCache;
  return *cache;
}

// A descriptor of the machine's drive directory for the fast lookup. It is not looked at
// again on every open: a lookup that fails through it drops it (forgetDrive), so a drive
// made anew at the same place is found again, and the slow walk answers meanwhile.
int driveDescriptor(const std::string& root) {
  RootCache& cache = rootCache();
  std::lock_guard guard(cache.lock);
  if (auto found = cache.fds.find(root); found != cache.fds.end()) return found->second;
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) cache.fds[root] = fd;
  return fd;
}

void forgetDrive(const std::string& root, int fd) {
  RootCache& cache = rootCache();
  std::lock_guard guard(cache.lock);
  if (auto found = cache.fds.find(root); found != cache.fds.end() && found->second == fd) {
    ::close(fd);
    cache.fds.erase(found);
  }
}

}  // namespace

int openExactly(const WindowsPath& path, int flags, std::string& host) {
  if (path.drive != L'C' || path.parts.empty()) return -1;
  std::string relative;
  for (const auto& part : path.parts) {
    if (!relative.empty()) relative += '/';
    relative += toUtf8(part);
  }
  const std::string& root = machineRootText();
  const std::string drive = root + (!root.empty() && root.back() == '/' ? "c" : "/c");
  const int driveFd = driveDescriptor(drive);
  if (driveFd < 0) return -1;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const int fd = static_cast<int>(syscall(SYS_openat2, driveFd, relative.c_str(), &how, sizeof how));
  host = drive + "/" + relative;
  if (fd < 0 && errno != EISDIR) {
    const int error = errno;
    struct stat held;
    if (fstat(driveFd, &held) != 0 || held.st_nlink == 0) forgetDrive(drive, driveFd);
    errno = error;
  }
  return fd;
}

namespace {
std::optional<std::string> findStreamAttribute(int fd, const std::wstring& name) {
  char names[65536];
  ssize_t length = flistxattr(fd, names, sizeof names);
  if (length <= 0) return std::nullopt;
  const std::string prefix = "user.standin.stream.";
  for (ssize_t i = 0; i < length;) {
    std::string attribute(names + i);
    i += static_cast<ssize_t>(attribute.size()) + 1;
    if (attribute.compare(0, prefix.size(), prefix) == 0 && equalNoCase(fromUtf8(attribute.substr(prefix.size())), name))
      return attribute;
  }
  return std::nullopt;
}

struct OpenRequest {
  WindowsPath path;
  std::wstring stream;
  ACCESS_MASK desired = 0;
  DWORD share = 0;
  const SECURITY_ATTRIBUTES* attributes = nullptr;
  DWORD disposition = 0;
  DWORD flags = 0;
};

// A file being created, under its unborn name until it takes its own; removed when the attempt
// fails before that.
std::atomic<unsigned> unbornCounter{0};
struct UnbornName {
  std::string path;
  ~UnbornName() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// One attempt of CreateFileW; `again` asks for another after a stale delete was completed.
DWORD openOnce(const OpenRequest& request, HANDLE& handle, bool& existed, bool& again) {
  again = false;
  existed = false;
  const bool backup = (request.flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const bool followLast = (request.flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0 || !request.stream.empty();
  const ACCESS_MASK mapped = mapGeneric(request.desired);
  const bool writeData = wantsWrite(mapped) || request.disposition == CREATE_ALWAYS ||
                         request.disposition == TRUNCATE_EXISTING;

  int fd = -1;
  std::string host;
  if (request.disposition == OPEN_EXISTING && request.stream.empty()) {
    fd = openExactly(request.path, (writeData ? O_RDWR : O_RDONLY) | O_NONBLOCK, host);
    if (fd < 0 && errno == EISDIR) fd = openExactly(request.path, O_RDONLY | O_NONBLOCK, host);
  }
  bool created = false;
  UnbornName unborn;
  if (fd < 0) {
    ResolvedPath resolved;
    if (DWORD error = resolvePath(request.path, followLast, resolved); error != ERROR_SUCCESS) return error;
    host = resolved.host.string();
    if (resolved.exists) {
      existed = true;
      if (request.disposition == CREATE_NEW && request.stream.empty()) {
        // A name whose object waits for its delete is no one's to take.
        DWORD pending = probeDeletePendingAt(host);
        again = pending == ERROR_FILE_NOT_FOUND;
        return pending == ERROR_SUCCESS ? ERROR_FILE_EXISTS : pending;
      }
      if (S_ISLNK(resolved.mode)) {
        fd = ::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      } else if (S_ISDIR(resolved.mode)) {
        fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } else if (S_ISREG(resolved.mode)) {
        fd = ::open(host.c_str(), (writeData ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
      } else {
        return ERROR_ACCESS_DENIED;
      }
      if (fd < 0) {
        if (errno == ETXTBSY) return ERROR_SHARING_VIOLATION;  // a running image
        if (errno == EMFILE || errno == ENFILE) return ERROR_TOO_MANY_OPEN_FILES;
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
      }
    } else {
      if (request.disposition == OPEN_EXISTING || request.disposition == TRUNCATE_EXISTING)
        return ERROR_FILE_NOT_FOUND;
      if (request.path.trailingSeparator) return ERROR_INVALID_NAME;  // what CreateFileW makes is a file
      if (DWORD error = folderTakesNewNames(parentOf(host)); error != ERROR_SUCCESS) return error;
      ACCESS_MASK parentGranted = 0;
      if (DWORD error = accessCheckPath(parentOf(host), true, FILE_ADD_FILE, backup, kFileMapping, parentGranted);
          error != ERROR_SUCCESS)
        return error;
      // A new file is born whole, as on Windows: it is made under a name no Windows caller can
      // spell, given its descriptor and attributes, and takes its name only once its share mode
      // is recorded (below), so that no other open can see it half made.
      unborn.path = parentOf(host) + "/" + kUnbornPrefix + std::to_string(::getpid()) + "-" +
                    std::to_string(unbornCounter.fetch_add(1));
      fd = ::open(unborn.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        unborn.path.clear();
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
      }
      created = true;
      DWORD error = assignNewPathSecurity(unborn.path, false, request.attributes);
      if (error == ERROR_SUCCESS) error = keepAttributes(unborn.path, request.flags);
      if (error != ERROR_SUCCESS) {
        ::close(fd);
        return error;
      }
    }
  }

  auto object = std::make_shared<FileObject>();
  object->fd = fd;
  struct stat info;
  if (fstat(fd, &info) != 0) return ERROR_GEN_FAILURE;
  object->reparsePoint = S_ISLNK(info.st_mode);
  if (object->reparsePoint) {
    struct stat target;
    object->directory = ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  } else {
    object->directory = S_ISDIR(info.st_mode);
  }
  const bool baseDirectory = object->directory;
  if (!request.stream.empty()) object->directory = false;  // a stream is file data, also on a folder
  existed = existed || !created;
  if (request.path.trailingSeparator && !object->directory) return ERROR_INVALID_NAME;
  if (object->directory) {
    if (!backup) return ERROR_ACCESS_DENIED;
    if (request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING) return ERROR_ACCESS_DENIED;
  }
  object->key = identityOf(fd, info, false);
  object->key.stream = request.stream;

  if (created) {
    object->granted = mapped;
  } else if (DWORD error = checkExisting(host, object->reparsePoint ? -1 : fd, baseDirectory, request.desired, backup,
                                            object->granted);
             error != ERROR_SUCCESS) {
    return error;
  }
  // The read-only attribute is read only when it can refuse or narrow this open: most
  // opens read and spare the look.
  const bool readOnlyMatters = (request.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0 ||
                               (!baseDirectory && ((request.desired & MAXIMUM_ALLOWED) != 0 || wantsWrite(object->granted)));
  if (!created && !object->reparsePoint && readOnlyMatters &&
      (keptAttributes(host, fd) & FILE_ATTRIBUTE_READONLY) != 0) {
    // A read-only object refuses what would change its data or delete it; an open for
    // the most it may have simply gets no writing.
    if ((request.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0) return ERROR_ACCESS_DENIED;
    // (Overwriting and truncating need FILE_WRITE_DATA, refused below without it.)
    if (!baseDirectory) {
      if ((request.desired & MAXIMUM_ALLOWED) != 0) {
        object->granted &= ~(FILE_WRITE_DATA | FILE_APPEND_DATA);
      } else if (wantsWrite(object->granted)) {
        return ERROR_ACCESS_DENIED;
      }
    }
  }
  if ((request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING) &&
      (object->granted & FILE_WRITE_DATA) == 0 && request.stream.empty() && !created)
    return ERROR_ACCESS_DENIED;
  if (!created && S_ISREG(info.st_mode) && request.stream.empty() &&
      (wantsWrite(object->granted) || request.disposition == CREATE_ALWAYS ||
       request.disposition == TRUNCATE_EXISTING) &&
      runningImage(fd, info))
    return ERROR_SHARING_VIOLATION;
  // Nor can an image be deleted: an open that would delete it on close meets the mapped-image
  // rule of the delete disposition at once.
  if (!created && S_ISREG(info.st_mode) && request.stream.empty() && (request.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0 &&
      runningImage(fd, info))
    return ERROR_ACCESS_DENIED;

  if (!request.stream.empty()) {
    auto attribute = findStreamAttribute(fd, request.stream);
    if (attribute) {
      if (request.disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
      existed = true;
    } else {
      if (request.disposition == OPEN_EXISTING || request.disposition == TRUNCATE_EXISTING)
        return ERROR_FILE_NOT_FOUND;
      existed = false;
    }
    object->streamAttribute = attribute ? *attribute : streamAttributeOf(request.stream);
  }

  bool completedDelete = false;
  if (DWORD error = ObjectLock::acquire(object->key, fd, object->reparsePoint, object->granted, request.share, host,
                                        baseDirectory, object->lock, completedDelete);
      error != ERROR_SUCCESS) {
    again = completedDelete;
    return error;
  }

  if (!unborn.path.empty()) {
    if (::renameat2(AT_FDCWD, unborn.path.c_str(), AT_FDCWD, host.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) {
        again = true;  // created by someone else meanwhile: look again
        return ERROR_FILE_EXISTS;
      }
      return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    unborn.path.clear();
  }

  if (object->isStream()) {
    if (existed && request.disposition != CREATE_ALWAYS && request.disposition != TRUNCATE_EXISTING) {
      ssize_t size = fgetxattr(fd, object->streamAttribute.c_str(), nullptr, 0);
      if (size > 0) {
        object->streamData.resize(static_cast<std::size_t>(size));
        size = fgetxattr(fd, object->streamAttribute.c_str(), object->streamData.data(), object->streamData.size());
        object->streamData.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
      }
    } else if (fsetxattr(fd, object->streamAttribute.c_str(), "", 0, 0) != 0) {
      return ERROR_ACCESS_DENIED;
    }
  } else if (existed && (request.disposition == CREATE_ALWAYS || request.disposition == TRUNCATE_EXISTING)) {
    if (ftruncate(fd, 0) != 0) return ERROR_ACCESS_DENIED;
    // Overwriting gives the file the attributes asked for; truncating keeps its own.
    if (request.disposition == CREATE_ALWAYS)
      if (DWORD error = keepAttributes(host, request.flags); error != ERROR_SUCCESS) return error;
  }
  object->deleteOnClose = (request.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  if (created && !object->isStream())
    if (auto source = swapSourceFor(request.path)) object->swapSource = std::move(*source);
  bool inherit = request.attributes != nullptr && request.attributes->bInheritHandle;
  ACCESS_MASK access = object->granted;
  handle = insertHandle(std::move(object), access, inherit);
  return ERROR_SUCCESS;
}
}  // namespace

FileObject::~FileObject() {
  if (!swapSource.empty() && fd >= 0) swapContents(fd, swapSource);
  if (lock) lock->release([this] { return hostPath(); }, directory, deleteOnClose && !isStream());
  lock.reset();
  if (fd >= 0) ::close(fd);
}

std::string FileObject::hostPath() const {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<std::size_t>(n));
  if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) {
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_nlink == 0) return {};
  }
  return path;
}

DWORD FileObject::read(void* buffer, DWORD size, DWORD& done, OVERLAPPED* overlapped) {
  done = 0;
  if (directory) return ERROR_INVALID_FUNCTION;
  if ((granted & FILE_READ_DATA) == 0) return ERROR_ACCESS_DENIED;
  if (reparsePoint) return ERROR_SUCCESS;
  if (isStream()) {
    std::uint64_t at = overlapped != nullptr ? (static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                                   overlapped->u.s.Offset
                                             : streamPosition;
    if (at < streamData.size()) {
      done = static_cast<DWORD>(std::min<std::uint64_t>(size, streamData.size() - at));
      std::memcpy(buffer, streamData.data() + at, done);
    }
    streamPosition = at + done;
    return ERROR_SUCCESS;
  }
  auto* bytes = static_cast<char*>(buffer);
  off_t offset = overlapped != nullptr
                     ? static_cast<off_t>((static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                          overlapped->u.s.Offset)
                     : -1;
  while (done < size) {
    const DWORD asked = size - done;
    ssize_t n = offset >= 0 ? pread(fd, bytes + done, asked, offset + done) : ::read(fd, bytes + done, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERROR_GEN_FAILURE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
    // A regular file reads short only at its end: no second call to learn it.
    if (static_cast<DWORD>(n) < asked) break;
  }
  if (offset >= 0) lseek(fd, offset + done, SEEK_SET);
  return ERROR_SUCCESS;
}

DWORD FileObject::write(const void* buffer, DWORD size, DWORD& done, OVERLAPPED* overlapped) {
  done = 0;
  mutatingCall();
  if (directory) return ERROR_INVALID_FUNCTION;
  if ((granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0 || reparsePoint) return ERROR_ACCESS_DENIED;
  const bool appendOnly = (granted & FILE_WRITE_DATA) == 0;
  if (isStream()) {
    std::uint64_t at = appendOnly ? streamData.size()
                       : overlapped != nullptr
                           ? (static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) | overlapped->u.s.Offset
                           : streamPosition;
    std::string next = streamData;
    if (next.size() < at + size) next.resize(at + size, '\0');
    std::memcpy(next.data() + at, buffer, size);
    if (fsetxattr(fd, streamAttribute.c_str(), next.data(), next.size(), 0) != 0)
      return errno == ENOSPC || errno == E2BIG ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
    streamData = std::move(next);
    streamPosition = at + size;
    done = size;
    return ERROR_SUCCESS;
  }
  if (appendOnly) lseek(fd, 0, SEEK_END);
  auto* bytes = static_cast<const char*>(buffer);
  off_t offset = !appendOnly && overlapped != nullptr
                     ? static_cast<off_t>((static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                          overlapped->u.s.Offset)
                     : -1;
  // Nothing of a write that its volume has no room for is written.
  if (struct stat info; size > 0 && fstat(fd, &info) == 0) {
    const off_t at = offset >= 0 ? offset : lseek(fd, 0, SEEK_CUR);
    const std::uint64_t end = static_cast<std::uint64_t>(at) + size;
    if (at >= 0 && end > static_cast<std::uint64_t>(info.st_size))
      if (DWORD full = roomToGrow(*this, end - static_cast<std::uint64_t>(info.st_size)); full != ERROR_SUCCESS)
        return full;
  }
  while (done < size) {
    ssize_t n = offset >= 0 ? pwrite(fd, bytes + done, size - done, offset + done)
                            : ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
    }
    done += static_cast<DWORD>(n);
  }
  if (offset >= 0) lseek(fd, offset + done, SEEK_SET);
  return ERROR_SUCCESS;
}

std::shared_ptr<FileObject> lookupFile(HANDLE handle) { return lookupAs<FileObject>(handle); }

ObjectKey identityOf(int fd, const struct stat& info, bool withGeneration) {
  ObjectKey key;
  key.device = info.st_dev;
  key.inode = info.st_ino;
  key.generationKnown = S_ISLNK(info.st_mode);  // a link's descriptor cannot be asked
  if (withGeneration) completeIdentity(key, fd);
  return key;
}

const ObjectKey& FileObject::identity() {
  identityOnce_([this] { completeIdentity(key, fd); });
  return key;
}

DWORD volumeSerialOf(dev_t device) {
  auto value = static_cast<std::uint64_t>(device);
  return static_cast<DWORD>(value ^ (value >> 32) ^ 0x5146u);
}

FILETIME fileTimeOf(const struct timespec& time) {
  ULONGLONG ticks = static_cast<ULONGLONG>(time.tv_sec) * 10000000ULL + static_cast<ULONGLONG>(time.tv_nsec) / 100 +
                    kEpochDifference;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::string streamAttributeOf(const std::wstring& name) { return "user.standin.stream." + toUtf8(name); }

namespace {
constexpr const char* kAttributesAttribute = "trusted.standin.attributes";
}

namespace {
// While no object of the machine was ever given a kept attribute, none has one, and no look
// is needed: most machines never mark anything read-only.
std::atomic<std::uint64_t>& attributesGiven() { return sharedCounter(SharedCounter::KeptAttributes); }
}  // namespace

DWORD keptAttributes(const std::string& hostPath, int fd) {
  if (attributesGiven().load(std::memory_order_acquire) == 0) return 0;
  unsigned char bytes[4] = {};
  ssize_t size = fd >= 0 ? ::fgetxattr(fd, kAttributesAttribute, bytes, sizeof bytes)
                         : ::lgetxattr(hostPath.c_str(), kAttributesAttribute, bytes, sizeof bytes);
  if (size < 0 && fd >= 0 && errno == EBADF) {
    // A descriptor opened only as a path is asked through its own name in /proc.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    size = ::getxattr(self, kAttributesAttribute, bytes, sizeof bytes);
  }
  if (size != sizeof bytes) return 0;
  DWORD value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
                static_cast<DWORD>(bytes[3]) << 24;
  return value & kKeptAttributes;
}

DWORD keepAttributes(const std::string& hostPath, DWORD attributes) {
  attributes &= kKeptAttributes;
  if (attributes == 0) {
    if (::lremovexattr(hostPath.c_str(), kAttributesAttribute) != 0 && errno != ENODATA)
      return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  }
  const unsigned char bytes[4] = {static_cast<unsigned char>(attributes), static_cast<unsigned char>(attributes >> 8),
                                  static_cast<unsigned char>(attributes >> 16),
                                  static_cast<unsigned char>(attributes >> 24)};
  attributesGiven().fetch_add(1, std::memory_order_acq_rel);  // before, so that no look misses it
  if (::lsetxattr(hostPath.c_str(), kAttributesAttribute, bytes, sizeof bytes, 0) != 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

DWORD probeDeletePendingAt(const std::string& hostPath) {
  if (!anyDeletePending()) return ERROR_SUCCESS;
  struct stat info;
  if (::lstat(hostPath.c_str(), &info) != 0) return ERROR_SUCCESS;
  const bool link = S_ISLNK(info.st_mode);
  int fd = ::open(hostPath.c_str(), (link ? O_PATH : O_RDONLY | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ERROR_SUCCESS;
  DWORD answer = ERROR_SUCCESS;
  if (fstat(fd, &info) == 0)
    answer = ObjectLock::probeDeletePending(identityOf(fd, info), fd, link, hostPath, S_ISDIR(info.st_mode));
  ::close(fd);
  return answer;
}

DWORD folderTakesNewNames(const std::string& hostFolder) {
  DWORD pending = probeDeletePendingAt(hostFolder);
  return pending == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : pending;
}

}  // namespace standin

using standin::FileObject;

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE) {
  auto fail = [](DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
      (dwShareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  if ((dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0 &&
      (dwDesiredAccess & (DELETE | GENERIC_ALL | MAXIMUM_ALLOWED)) == 0)
    return fail(ERROR_INVALID_PARAMETER);
  if (auto pipe = standin::pipeNameOf(lpFileName))
    return standin::openPipeClient(*pipe, dwDesiredAccess, dwFlagsAndAttributes, lpSecurityAttributes);
  bool device = false;
  if (HANDLE opened = standin::openDevice(lpFileName, dwDesiredAccess, lpSecurityAttributes, device); device)
    return opened;
  if (HANDLE volume = standin::openVolume(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                          lpSecurityAttributes, device);
      device)
    return volume;
  if (dwCreationDisposition != OPEN_EXISTING) standin::mutatingCall();
  standin::OpenRequest request;
  DWORD error = standin::parseWindowsPath(lpFileName, request.path, standin::ParseOptions{false, true});
  if (error == ERROR_SUCCESS) error = standin::splitStream(request.path, request.stream);
  if (error != ERROR_SUCCESS) return fail(error);
  // A name ending in a separator can only name a directory, which only backup semantics
  // open; any other open is for a file's data and refuses the name before looking.
  if (request.path.trailingSeparator &&
      ((dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || !request.stream.empty()))
    return fail(ERROR_INVALID_NAME);
  request.desired = dwDesiredAccess;
  request.share = dwShareMode;
  request.attributes = lpSecurityAttributes;
  request.disposition = dwCreationDisposition;
  request.flags = dwFlagsAndAttributes;
  for (int attempt = 0;; ++attempt) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool existed = false, again = false;
    error = standin::openOnce(request, handle, existed, again);
    if (error == ERROR_SUCCESS) {
      bool reportExisting = existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
      SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return handle;
    }
    if (!again || attempt == 3) return fail(error);
  }
}

extern "C" BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                        DWORD dwMoveMethod) {
  auto file = standin::lookupFile(hFile);
  if (!file) return FALSE;
  if (file->directory || dwMoveMethod > FILE_END) {
    SetLastError(file->directory ? ERROR_INVALID_FUNCTION : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (file->isStream()) {
    LONGLONG base = dwMoveMethod == FILE_BEGIN     ? 0
                    : dwMoveMethod == FILE_CURRENT ? static_cast<LONGLONG>(file->streamPosition)
                                                   : static_cast<LONGLONG>(file->streamData.size());
    LONGLONG next = base + liDistanceToMove.QuadPart;
    if (next < 0) {
      SetLastError(ERROR_NEGATIVE_SEEK);
      return FALSE;
    }
    file->streamPosition = static_cast<std::uint64_t>(next);
    if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = next;
    return TRUE;
  }
  if (file->reparsePoint) {
    if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = 0;
    return TRUE;
  }
  int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  if (dwMoveMethod != FILE_BEGIN || liDistanceToMove.QuadPart < 0) {
    off_t base = lseek(file->fd, 0, whence == SEEK_SET ? SEEK_CUR : whence);
    if (whence == SEEK_SET) base = 0;
    if (base + liDistanceToMove.QuadPart < 0) {
      SetLastError(ERROR_NEGATIVE_SEEK);
      return FALSE;
    }
  }
  off_t position = lseek(file->fd, liDistanceToMove.QuadPart, whence);
  if (position < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = position;
  return TRUE;
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  auto file = standin::lookupFile(hFile);
  if (!file) return FALSE;
  if (lpFileSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (file->isStream()) {
    lpFileSize->QuadPart = static_cast<LONGLONG>(file->streamData.size());
    return TRUE;
  }
  struct stat info;
  if (fstat(file->fd, &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  lpFileSize->QuadPart = file->directory || file->reparsePoint ? 0 : info.st_size;
  return TRUE;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  auto file = standin::lookupFile(hFile);
  if (!file) return FALSE;
  standin::mutatingCall();
  if ((file->granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (fsync(file->fd) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

extern "C" DWORD WINAPI GetFileType(HANDLE hFile) {
  auto object = standin::lookupHandle(hFile);
  if (!object) return FILE_TYPE_UNKNOWN;
  SetLastError(ERROR_SUCCESS);
  switch (object->kind()) {
    case standin::ObjectKind::File:
    case standin::ObjectKind::Directory: return FILE_TYPE_DISK;
    case standin::ObjectKind::Pipe: return FILE_TYPE_PIPE;
    case standin::ObjectKind::Console: return FILE_TYPE_CHAR;
    default: return FILE_TYPE_UNKNOWN;
  }
}

extern "C" BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
  auto file = standin::lookupFile(hFile);
  if (!file) return FALSE;
  if (lpFileInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat info;
  if (fstat(file->fd, &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  BY_HANDLE_FILE_INFORMATION out{};
  out.dwFileAttributes = file->directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (file->reparsePoint) out.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (!file->reparsePoint) out.dwFileAttributes |= standin::keptAttributes(std::string(), file->fd);
  out.ftCreationTime = standin::fileTimeOf(info.st_ctim);
  out.ftLastAccessTime = standin::fileTimeOf(info.st_atim);
  out.ftLastWriteTime = standin::fileTimeOf(info.st_mtim);
  out.dwVolumeSerialNumber = standin::volumeSerialOf(info.st_dev);
  ULONGLONG size = file->isStream() ? file->streamData.size()
                   : (file->directory || file->reparsePoint) ? 0
                                                             : static_cast<ULONGLONG>(info.st_size);
  out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out.nFileSizeLow = static_cast<DWORD>(size);
  out.nNumberOfLinks = static_cast<DWORD>(file->directory && !file->reparsePoint ? 1 : info.st_nlink);
  if (info.st_nlink == 0) out.nNumberOfLinks = 0;
  // The name waiting for its delete no longer counts as a link.
  if (!file->isStream() && file->lock && out.nNumberOfLinks > 0 && file->lock->deletePending()) --out.nNumberOfLinks;
  ULONGLONG index = standin::fileIndexOf(file->identity());
  out.nFileIndexHigh = static_cast<DWORD>(index >> 32);
  out.nFileIndexLow = static_cast<DWORD>(index);
  *lpFileInformation = out;
  return TRUE;
}

extern "C" DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath,
                                                  DWORD dwFlags) {
  auto file = standin::lookupFile(hFile);
  if (!file) return 0;
  if ((dwFlags & ~(FILE_NAME_OPENED | VOLUME_NAME_NONE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string host = file->hostPath();
  if (host.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  standin::WindowsPath path = standin::windowsPathOf(host);
  std::wstring text = path.text();
  if ((dwFlags & VOLUME_NAME_NONE) != 0) {
    text = text.substr(2);
  } else {
    text = L"\\\\?\\" + text;
  }
  if (file->isStream()) text += L":" + standin::fromUtf8(file->streamAttribute.substr(20));
  if (lpszFilePath == nullptr || text.size() + 1 > cchFilePath) return static_cast<DWORD>(text.size() + 1);
  std::wmemcpy(lpszFilePath, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}
