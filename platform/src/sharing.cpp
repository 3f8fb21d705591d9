// Share-mode locks, delete dispositions and the in-use tests of renames and deletes.
#include "internal/sharing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/machine.h"
#include "internal/unicode.h"

namespace standin {
namespace {

// Byte offsets of the locks; the content's first byte is the pending-delete flag.
constexpr off_t kGuard = 0;
constexpr off_t kOpen = 1;
constexpr off_t kAccess = 2;  // + class
constexpr off_t kDeny = 5;    // + class
enum Class { Read = 0, Write = 1, Delete = 2 };

bool lockByte(int fd, short type, off_t offset, off_t length, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether another open file description holds a lock on the range.
bool heldByOthers(int fd, off_t offset, off_t length = 1) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// Opens the lock file and takes its guard; retries when the file was removed meanwhile
// (its object was deleted by the holder of the guard).
int openGuarded(const std::string& path, bool create) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0 && errno == ENOENT && create) {
      std::error_code ignored;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT, 0600);
    }
    if (fd < 0) return -1;
    lockByte(fd, F_WRLCK, kGuard, 1, true);
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
    ::close(fd);
    if (!create) return -1;
  }
}

void releaseGuard(int fd) { lockByte(fd, F_UNLCK, kGuard, 1, false); }

bool pendingFlag(int fd) {
  char flag = 0;
  return pread(fd, &flag, 1, 0) == 1 && flag == 1;
}

// A directory link (a junction) is removed as the link it is.
void removeObject(const std::string& hostPath, bool directory) {
  if (!directory || (::rmdir(hostPath.c_str()) != 0 && errno == ENOTDIR)) ::unlink(hostPath.c_str());
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

template <class Visit>
void forEachProcess(Visit visit) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (!visit(std::string("/proc/") + entry->d_name)) break;
  }
  closedir(proc);
}
}  // namespace

std::string lockPathOf(const ObjectKey& key) {
  char name[96];
  std::snprintf(name, sizeof name, "%llx-%llx-%x", static_cast<unsigned long long>(key.device),
                static_cast<unsigned long long>(key.inode), key.generation);
  std::string path = (machineRoot() / "machine" / "locks" / name).string();
  if (!key.stream.empty()) {
    std::wstring upper;
    for (wchar_t c : key.stream) upper += upcase(c);
    path += "-" + hexOf(toUtf8(upper));
  }
  return path;
}

DWORD ObjectLock::acquire(const ObjectKey& key, ACCESS_MASK granted, DWORD share, const std::string& hostPath,
                          bool directory, std::unique_ptr<ObjectLock>& out, bool& completedDelete) {
  completedDelete = false;
  std::string path = lockPathOf(key);
  int fd = openGuarded(path, true);
  if (fd < 0) return ERROR_GEN_FAILURE;
  if (pendingFlag(fd)) {
    if (heldByOthers(fd, kOpen)) {
      releaseGuard(fd);
      ::close(fd);
      return ERROR_ACCESS_DENIED;
    }
    // The holder that asked for the delete is gone without closing: finish its work.
    removeObject(hostPath, directory);
    ::unlink(path.c_str());
    ::close(fd);
    completedDelete = true;
    return ERROR_FILE_NOT_FOUND;
  }
  const bool access[3] = {(granted & (FILE_READ_DATA | FILE_EXECUTE)) != 0,
                          (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0, (granted & DELETE) != 0};
  const bool shared[3] = {(share & FILE_SHARE_READ) != 0, (share & FILE_SHARE_WRITE) != 0,
                          (share & FILE_SHARE_DELETE) != 0};
  // An open for none of the three classes neither checks nor records a share mode.
  const bool counts = access[Read] || access[Write] || access[Delete];
  if (counts) {
    for (int c = Read; c <= Delete; ++c) {
      if ((access[c] && heldByOthers(fd, kDeny + c)) || (!shared[c] && heldByOthers(fd, kAccess + c))) {
        releaseGuard(fd);
        ::close(fd);
        return ERROR_SHARING_VIOLATION;
      }
    }
  }
  lockByte(fd, F_RDLCK, kOpen, 1, false);
  if (counts) {
    for (int c = Read; c <= Delete; ++c) {
      if (access[c]) lockByte(fd, F_RDLCK, kAccess + c, 1, false);
      if (!shared[c]) lockByte(fd, F_RDLCK, kDeny + c, 1, false);
    }
  }
  releaseGuard(fd);
  out.reset(new ObjectLock(fd, std::move(path)));
  return ERROR_SUCCESS;
}

DWORD ObjectLock::probeDeletePending(const ObjectKey& key, const std::string& hostPath, bool directory) {
  std::string path = lockPathOf(key);
  int fd = openGuarded(path, false);
  if (fd < 0) return ERROR_SUCCESS;  // never opened through a handle: nothing pending
  DWORD answer = ERROR_SUCCESS;
  if (pendingFlag(fd)) {
    if (heldByOthers(fd, kOpen)) {
      answer = ERROR_ACCESS_DENIED;
    } else {
      removeObject(hostPath, directory);
      ::unlink(path.c_str());
      answer = ERROR_FILE_NOT_FOUND;
    }
  }
  releaseGuard(fd);
  ::close(fd);
  return answer;
}

ObjectLock::~ObjectLock() {
  if (fd_ >= 0) ::close(fd_);
}

void ObjectLock::setDeletePending(bool pending) {
  lockByte(fd_, F_WRLCK, kGuard, 1, true);
  char flag = pending ? 1 : 0;
  if (pwrite(fd_, &flag, 1, 0) != 1) {
    // The flag lives in a file of the machine's own state; a failure here leaves the
    // object undeleted, which the next delete attempt repeats.
  }
  releaseGuard(fd_);
}

bool ObjectLock::deletePending() const { return pendingFlag(fd_); }

bool ObjectLock::openByOthers() const { return heldByOthers(fd_, kOpen); }

void ObjectLock::release(const std::function<std::string()>& hostPath, bool directory, bool deleteOnClose) {
  if (released_) return;
  released_ = true;
  if (!deleteOnClose && !pendingFlag(fd_)) return;
  lockByte(fd_, F_WRLCK, kGuard, 1, true);
  if (deleteOnClose) {
    char flag = 1;
    if (pwrite(fd_, &flag, 1, 0) != 1) return;
  }
  if (!heldByOthers(fd_, kOpen)) {
    if (std::string where = hostPath(); !where.empty()) removeObject(where, directory);
    ::unlink(path_.c_str());
  }
  releaseGuard(fd_);
}

bool objectOpen(const ObjectKey& key) {
  std::string path = lockPathOf(key);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool open = heldByOthers(fd, kOpen);
  ::close(fd);
  return open;
}

bool runningImage(dev_t device, ino_t inode) {
  bool found = false;
  forEachProcess([&](const std::string& process) {
    struct stat info;
    if (::stat((process + "/exe").c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) found = true;
    return !found;
  });
  return found;
}

bool openBelow(const std::string& hostDirectory) {
  std::string prefix = hostDirectory;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  auto below = [&](const std::string& link) {
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 && static_cast<std::size_t>(n) > prefix.size() &&
           std::strncmp(target, prefix.c_str(), prefix.size()) == 0;
  };
  bool found = false;
  forEachProcess([&](const std::string& process) {
    if (below(process + "/exe")) {
      found = true;
      return false;
    }
    DIR* fds = opendir((process + "/fd").c_str());
    if (fds == nullptr) return true;
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      if (below(process + "/fd/" + entry->d_name)) {
        found = true;
        break;
      }
    }
    closedir(fds);
    return !found;
  });
  return found;
}

}  // namespace standin
