// Share-mode locks, delete dispositions and the in-use tests of renames and deletes.
#include "internal/sharing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "internal/holds.h"
#include "internal/machine.h"
#include "internal/object_security.h"
#include "internal/unicode.h"

namespace standin {
namespace {

// Offsets inside an object's run of bytes, ordered so that the common opens (reading
// while refusing writers, reading and writing alone) record one unbroken range.
enum Class { Read = 0, Write = 1, Delete = 2 };
constexpr off_t kOpen = 3;
constexpr off_t kAccess[3] = {2, 4, 6};
constexpr off_t kDeny[3] = {5, 1, 0};
constexpr off_t kRunLength = 7;
// The byte after the object's own run (runs are eight bytes apart): held by a process that
// maps the file as its image, never met by a share mode.
constexpr off_t kImage = kRunLength;
// Runs start far beyond any data a file holds; a named stream's run is picked by its
// upper-cased name.
constexpr off_t kRunsBase = off_t{1} << 62;
constexpr std::uint64_t kStreamSlots = std::uint64_t{1} << 58;
// Guard bytes of the machine's guard file, and the mutexes that keep a process's own
// threads apart on them (all threads of a process share its description of the file).
constexpr off_t kGuardBytes = 4096;
constexpr std::size_t kGuardMutexes = 64;

bool lockRange(int fd, short type, off_t offset, off_t length, bool wait) {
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

std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  return value ^ (value >> 33);
}

std::uint64_t identityHash(const ObjectKey& key) {
  return mix(static_cast<std::uint64_t>(key.device) ^ mix(static_cast<std::uint64_t>(key.inode) ^
                                                          (static_cast<std::uint64_t>(key.generation) << 40)));
}

off_t runOf(const ObjectKey& key) {
  if (key.stream.empty()) return kRunsBase;
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a of the upper-cased name
  for (wchar_t c : key.stream) hash = (hash ^ static_cast<std::uint32_t>(upcase(c))) * 1099511628211ULL;
  return kRunsBase + static_cast<off_t>((1 + mix(hash) % (kStreamSlots - 1)) * 8);
}

std::string identityName(const ObjectKey& key) {
  char name[96];
  std::snprintf(name, sizeof name, "%llx-%llx-%x", static_cast<unsigned long long>(key.device),
                static_cast<unsigned long long>(key.inode), key.generation);
  return name;
}

// The machine's locks folder and guard file, opened once per process and machine; a
// child made by fork opens its own, since a shared description would share the guard.
struct MachineLocks {
  int folder = -1;
  int guard = -1;
};

struct LockState {
  std::mutex lock;
  std::string root;
  std::chrono::steady_clock::time_point checked;
  MachineLocks files;
  std::mutex guards[kGuardMutexes];
};

LockState& lockState() {
  static LockState* state = [] {
    auto* made = new LockState;  // outlives static destructors that still close handles
    pthread_atfork(nullptr, nullptr, [] {
      LockState& s = lockState();
      new (&s.lock) std::mutex;
      for (auto& m : s.guards) new (&m) std::mutex;
      if (s.files.folder >= 0) ::close(s.files.folder);
      if (s.files.guard >= 0) ::close(s.files.guard);
      s.files = {};
      s.root.clear();
    });
    return made;
  }();
  return *state;
}

MachineLocks machineLocks() {
  LockState& s = lockState();
  const std::string& root = machineRootText();
  std::lock_guard hold(s.lock);
  // The files are looked at again now and then, in case the machine was made anew at the
  // same place; in between, every share-mode call reuses them without a look.
  const auto now = std::chrono::steady_clock::now();
  struct stat info;
  if (s.root == root && s.files.guard >= 0 &&
      (now - s.checked < std::chrono::milliseconds(100) ||
       (fstat(s.files.guard, &info) == 0 && info.st_nlink > 0 && (s.checked = now, true))))
    return s.files;
  s.checked = now;
  if (s.files.folder >= 0) ::close(s.files.folder);
  if (s.files.guard >= 0) ::close(s.files.guard);
  s.files = {};
  const std::string folder = machineState("locks").string();
  s.files.folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  s.files.guard = ::open((folder + "/guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  s.root = root;
  return s.files;
}

// Holds the guard of an object's identity: this process's mutex for its byte, then the
// byte itself against the other processes.
class Guard {
 public:
  explicit Guard(const ObjectKey& key) : files_(machineLocks()) {
    const std::uint64_t hash = identityHash(key);
    byte_ = static_cast<off_t>(hash % kGuardBytes);
    mutex_ = &lockState().guards[static_cast<std::size_t>(byte_) % kGuardMutexes];
    mutex_->lock();
    held_ = files_.guard >= 0 && lockRange(files_.guard, F_WRLCK, byte_, 1, true);
  }
  ~Guard() {
    if (held_) lockRange(files_.guard, F_UNLCK, byte_, 1, false);
    mutex_->unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool held() const { return held_; }
  int folder() const { return files_.folder; }

 private:
  MachineLocks files_;
  off_t byte_ = 0;
  std::mutex* mutex_ = nullptr;
  bool held_ = false;
};

std::string markerName(const ObjectKey& key) { return identityName(key) + ".delete"; }

// The machine's count of markers is raised before one is made and lowered after one is
// removed, so it is never below the number that exist: while it is zero, no object of the
// machine waits for its delete and no look at the folder is needed.
std::atomic<std::uint64_t>& pendingDeletes() { return sharedCounter(SharedCounter::PendingDeletes); }

bool markerExists(int folder, const ObjectKey& key) {
  if (!key.stream.empty() || pendingDeletes().load(std::memory_order_acquire) == 0) return false;
  return faccessat(folder, markerName(key).c_str(), F_OK, 0) == 0;
}

void setMarker(int folder, const ObjectKey& key, bool pending) {
  if (!pending) {
    if (::unlinkat(folder, markerName(key).c_str(), 0) == 0) pendingDeletes().fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  pendingDeletes().fetch_add(1, std::memory_order_acq_rel);
  const int fd = ::openat(folder, markerName(key).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The marker lives in the machine's own state; a failure leaves the object undeleted,
  // which the next delete attempt repeats.
  if (fd >= 0) ::close(fd);
  else pendingDeletes().fetch_sub(1, std::memory_order_acq_rel);  // already there, or not made
}

// The lock file of a reparse point opened as itself; created only for an open.
int openLinkLocks(int folder, const ObjectKey& key, bool create) {
  return ::openat(folder, identityName(key).c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
}

// A directory link (a junction) is removed as the link it is.
void removeObject(const std::string& hostPath, bool directory) {
  if (!directory || (::rmdir(hostPath.c_str()) != 0 && errno == ENOTDIR)) ::unlink(hostPath.c_str());
  if (directory) inheritanceChanged();  // the name may come back as another folder
}

// The delete of an object whose holders are gone: the object, its marker and a link's
// lock file go together.
void completeDelete(int folder, const ObjectKey& key, const std::string& hostPath, bool directory, bool link) {
  if (!hostPath.empty()) removeObject(hostPath, directory);
  setMarker(folder, key, false);
  if (link) ::unlinkat(folder, identityName(key).c_str(), 0);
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

// A file whose every name has gone (renamed over or deleted) since it was opened.
bool nameless(int fd) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 0;
}

}  // namespace

ObjectLock::ObjectLock(const ObjectKey& key, int fd, bool ownsFd, off_t base)
    : key_(key), fd_(fd), ownsFd_(ownsFd), base_(base) {}

DWORD ObjectLock::acquire(const ObjectKey& key, int objectFd, bool link, ACCESS_MASK granted, DWORD share,
                          const std::string& hostPath, bool directory, std::unique_ptr<ObjectLock>& out,
                          bool& completedDelete) {
  completedDelete = false;
  const off_t base = runOf(key);
  const bool access[3] = {(granted & (FILE_READ_DATA | FILE_EXECUTE)) != 0,
                          (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0, (granted & DELETE) != 0};
  const bool shared[3] = {(share & FILE_SHARE_READ) != 0, (share & FILE_SHARE_WRITE) != 0,
                          (share & FILE_SHARE_DELETE) != 0};
  // An open for none of the three classes neither checks nor records a share mode.
  const bool counts = access[Read] || access[Write] || access[Delete];
  // Which bytes this open records, and the bytes of the others it must not meet.
  bool record[kRunLength] = {}, conflicting[kRunLength] = {};
  record[kOpen] = true;
  off_t first = kRunLength, last = -1;
  if (counts) {
    for (int c = Read; c <= Delete; ++c) {
      if (access[c]) conflicting[kDeny[c]] = true;
      if (!shared[c]) conflicting[kAccess[c]] = true;
      record[kAccess[c]] = access[c];
      record[kDeny[c]] = !shared[c];
    }
    for (off_t at = 0; at < kRunLength; ++at)
      if (conflicting[at]) first = std::min(first, at), last = at;
  }
  // Neighbouring bytes are taken as one range.
  auto recordAll = [&](int fd) {
    for (off_t at = 0; at < kRunLength;) {
      if (!record[at]) {
        ++at;
        continue;
      }
      off_t end = at;
      while (end < kRunLength && record[end]) ++end;
      if (!lockRange(fd, F_RDLCK, base + at, end - at, false)) return false;
      at = end;
    }
    return true;
  };
  // Without the guard: record, then look. It stands when nothing of the others' meets it
  // and no delete waits anywhere on the machine (counted after recording, so a delete
  // asked for meanwhile sees this open as a holder).
  if (!link) {
    if (recordAll(objectFd) && (last < 0 || !heldByOthers(objectFd, base + first, last - first + 1)) &&
        pendingDeletes().load(std::memory_order_acquire) == 0) {
      // No replace is under way now, so one that found the file unopened has renamed it away
      // already: the file opened before then has no name left, and the path names another.
      if (!nameless(objectFd)) {
        out.reset(new ObjectLock(key, objectFd, false, base));
        return ERROR_SUCCESS;
      }
      lockRange(objectFd, F_UNLCK, base, kRunLength, false);
      completedDelete = true;
      return ERROR_FILE_NOT_FOUND;
    }
    lockRange(objectFd, F_UNLCK, base, kRunLength, false);
  }

  ObjectKey identity = key;
  if (!link) completeIdentity(identity, objectFd);
  // Nothing of the stand-in's is held here: a test can let a replace finish before the guard.
  holdAtCall("guarded-open");
  Guard guard(identity);
  if (!guard.held()) return ERROR_GEN_FAILURE;
  // A rename replaced the file while its guard was waited for: the name now belongs to the
  // replacement, which a new look at the path finds.
  if (!link && nameless(objectFd)) {
    completedDelete = true;
    return ERROR_FILE_NOT_FOUND;
  }
  int fd = objectFd;
  if (link && (fd = openLinkLocks(guard.folder(), identity, true)) < 0) return ERROR_GEN_FAILURE;
  auto refuse = [&](DWORD error) {
    if (link) ::close(fd);
    return error;
  };
  if (markerExists(guard.folder(), identity)) {
    if (heldByOthers(fd, base + kOpen)) return refuse(ERROR_ACCESS_DENIED);
    // The holder that asked for the delete is gone without closing: finish its work.
    completeDelete(guard.folder(), identity, hostPath, directory, link);
    completedDelete = true;
    return refuse(ERROR_FILE_NOT_FOUND);
  }
  // One look over the range answers the common case where no other handle records any
  // of the bytes.
  if (last >= 0 && heldByOthers(fd, base + first, last - first + 1)) {
    for (off_t at = first; at <= last; ++at)
      if (conflicting[at] && heldByOthers(fd, base + at)) return refuse(ERROR_SHARING_VIOLATION);
  }
  if (!recordAll(fd)) {
    lockRange(fd, F_UNLCK, base, kRunLength, false);
    return refuse(ERROR_GEN_FAILURE);
  }
  out.reset(new ObjectLock(identity, fd, link, base));
  return ERROR_SUCCESS;
}

DWORD ObjectLock::probeDeletePending(const ObjectKey& key, int objectFd, bool link, const std::string& hostPath,
                                     bool directory) {
  if (!markerExists(machineLocks().folder, key)) return ERROR_SUCCESS;
  Guard guard(key);
  if (!guard.held() || !markerExists(guard.folder(), key)) return ERROR_SUCCESS;
  const int fd = link ? openLinkLocks(guard.folder(), key, false) : objectFd;
  const bool held = fd >= 0 && heldByOthers(fd, runOf(key) + kOpen);
  if (link && fd >= 0) ::close(fd);
  if (held) return ERROR_ACCESS_DENIED;
  completeDelete(guard.folder(), key, hostPath, directory, link);
  return ERROR_FILE_NOT_FOUND;
}

const ObjectKey& ObjectLock::key() {
  identityOnce_([this] {
    if (!ownsFd_) completeIdentity(key_, fd_);
  });
  return key_;
}

ObjectLock::~ObjectLock() {
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

void ObjectLock::setDeletePending(bool pending) {
  Guard guard(key());
  setMarker(guard.folder(), key(), pending);
}

bool ObjectLock::deletePending() {
  if (pendingDeletes().load(std::memory_order_acquire) == 0) return false;
  return markerExists(machineLocks().folder, key());
}

bool ObjectLock::openByOthers() const { return heldByOthers(fd_, base_ + kOpen); }

void ObjectLock::release(const std::function<std::string()>& hostPath, bool directory, bool deleteOnClose) {
  if (released_) return;
  released_ = true;
  if (!key_.stream.empty()) return;  // a stream is deleted at once, never on close
  if (!deleteOnClose && !deletePending()) return;
  Guard guard(key());
  if (deleteOnClose) setMarker(guard.folder(), key(), true);
  if (!heldByOthers(fd_, base_ + kOpen)) completeDelete(guard.folder(), key(), hostPath(), directory, ownsFd_);
}

bool anyDeletePending() { return pendingDeletes().load(std::memory_order_acquire) != 0; }

void completeIdentity(ObjectKey& key, int fd) {
  if (key.generationKnown) return;
  long generation = 0;  // ext4 reuses inode numbers at once; the generation tells them apart
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) key.generation = static_cast<std::uint32_t>(generation);
  key.generationKnown = true;
}

bool objectOpen(const ObjectKey& key, int objectFd, bool link) {
  ObjectKey object = key;
  object.stream.clear();
  const int fd = link ? openLinkLocks(machineLocks().folder, object, false) : objectFd;
  if (fd < 0) return false;
  const bool open = heldByOthers(fd, runOf(object) + kOpen);
  if (link) ::close(fd);
  return open;
}

struct ReplaceHold::State {
  explicit State(const ObjectKey& key) : guard(key) {}
  Guard guard;
};

ReplaceHold::ReplaceHold(const ObjectKey& key, int fd) {
  // Counted first, so that every open from here on takes the guarded way.
  pendingDeletes().fetch_add(1, std::memory_order_acq_rel);
  ObjectKey identity = key;
  completeIdentity(identity, fd);
  state_ = std::make_unique<State>(identity);
}

ReplaceHold::~ReplaceHold() {
  state_.reset();
  pendingDeletes().fetch_sub(1, std::memory_order_acq_rel);
}

bool ReplaceHold::held() const { return state_->guard.held(); }

bool holdImage(int fd) { return lockRange(fd, F_RDLCK, kRunsBase + kImage, 1, false); }

bool runningImage(int fd, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return false;
  // A process not yet running its image (suspended, or about to execute it) holds it
  // through the description it will execute.
  if (heldByOthers(fd, kRunsBase + kImage)) return true;
  // The kernel keeps every running image from being opened for writing (ETXTBSY) and
  // refuses to start a file someone holds open for writing, so a descriptor open for
  // writing proves the file is no one's image, and a write open of a new description asks
  // the kernel about every process of the host at once.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY) return false;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const int probe = ::open(self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  if (errno == ETXTBSY) return true;
  // A file system that takes no writes cannot answer that way: look through the processes.
  bool found = false;
  forEachProcess([&](const std::string& process) {
    struct stat image;
    if (::stat((process + "/exe").c_str(), &image) == 0 && image.st_dev == info.st_dev && image.st_ino == info.st_ino)
      found = true;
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
