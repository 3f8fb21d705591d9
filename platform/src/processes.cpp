// Processes of the machine: real host processes named by pidfds. A new process is forked,
// closes what its execution would close (holding, like a suspended Windows process, only
// what is its own), waits on a pipe until the starter has recorded its token and image in the
// process table (and, for CREATE_SUSPENDED, until ResumeThread), then executes the image
// opened at its creation with the exact command line in its environment. Exit codes are the 32-bit codes
// the process table holds.
#include "internal/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "internal/access_check.h"
#include "internal/machine.h"
#include "internal/files.h"
#include "internal/holds.h"
#include "internal/object_security.h"
#include "internal/paths.h"
#include "internal/settings.h"
#include "internal/unicode.h"

extern char** environ;

namespace standin {
namespace {

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// How often a start retries an image that is open for writing somewhere, 1 ms apart.
constexpr int kBusyImageRetries = 100;

// What the machine setting "suspended-start-altered" changes in a process created
// suspended, so that a starter's checks before the resumption can be shown to refuse it:
// "job" (IsProcessInJob answers false, while the jobs still hold it), "session" (it runs in
// session 1), "logon" (its token has a logon session of its own), "mitigations" (none in
// force) or "suspend-count" (its thread is suspended twice).
struct AlteredStart {
  bool outsideJobs = false, otherSession = false, otherLogon = false, noMitigations = false, suspendedTwice = false;
};

AlteredStart alteredStart(bool suspended) {
  AlteredStart altered;
  const auto value = suspended ? machineSetting("suspended-start-altered") : std::nullopt;
  if (!value) return altered;
  altered.outsideJobs = *value == "job";
  altered.otherSession = *value == "session";
  altered.otherLogon = *value == "logon";
  altered.noMitigations = *value == "mitigations";
  altered.suspendedTwice = *value == "suspend-count";
  return altered;
}

// The machine setting "hold-in-start" ("<selector> <point>", the selector as for
// "hold-at-call") holds a start made by the selected process at a point between opening its
// image and looking at it, at the hold point "start-<point>": "image-opened" (the image's
// descriptor is open, nothing of it is held yet) or "image-held" (the image is held and its
// share mode recorded, its kind not yet read). A test changes the image's path there.
void holdInStart(const char* point) {
  const auto setting = machineSetting("hold-in-start");
  if (!setting) return;
  std::istringstream fields(*setting);
  std::string selector, named;
  if (fields >> selector >> named && named == point && selectsThisProcess(selector))
    holdAt(std::string("start-") + point);
}

// Marks a logon session that no account's logon has: theirs all lie below 2^33.
constexpr std::uint64_t kAlteredLogonBit = 1ull << 40;

constexpr GENERIC_MAPPING kProcessMapping = {
    STANDARD_RIGHTS_READ | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION,
    STANDARD_RIGHTS_WRITE | PROCESS_CREATE_PROCESS | PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE |
        PROCESS_DUP_HANDLE | PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_SET_INFORMATION |
        PROCESS_SUSPEND_RESUME,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
    PROCESS_ALL_ACCESS};

ACCESS_MASK mapGeneric(ACCESS_MASK desired, const GENERIC_MAPPING& mapping) {
  ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (desired & GENERIC_READ) mapped |= mapping.GenericRead;
  if (desired & GENERIC_WRITE) mapped |= mapping.GenericWrite;
  if (desired & GENERIC_EXECUTE) mapped |= mapping.GenericExecute;
  if (desired & GENERIC_ALL) mapped |= mapping.GenericAll;
  return mapped;
}

// Full query rights include the limited ones.
ACCESS_MASK withImpliedRights(ACCESS_MASK access) {
  if (access & PROCESS_QUERY_INFORMATION) access |= PROCESS_QUERY_LIMITED_INFORMATION;
  return access;
}

// A process's descriptor: the one set on it (kept in its record), else its token's default
// owner and default DACL.
sec::Descriptor processDescriptor(const ProcessKey& key) {
  if (auto record = readProcessRecord(key); record && record->contains("security")) {
    sec::Descriptor stored;
    if (sec::parseSddl(fromUtf8((*record)["security"].get<std::string>()), stored) == ERROR_SUCCESS) return stored;
  }
  Token token = processTokenOf(key);
  sec::Descriptor descriptor;
  descriptor.control = SE_DACL_PRESENT;
  descriptor.owner = token.owner;
  descriptor.group = token.primaryGroup;
  descriptor.dacl = token.defaultDacl;
  return descriptor;
}

namespace {
// The descriptor of a process as GetSecurityInfo and SetSecurityInfo reach it.
struct ProcessSecurable final : Securable {
  explicit ProcessSecurable(ProcessKey k) : key(k) {}
  bool securityTypeIs(SE_OBJECT_TYPE type) const override { return type == SE_KERNEL_OBJECT; }
  GENERIC_MAPPING securityMapping() const override { return kProcessMapping; }
  DWORD readSecurity(sec::Descriptor& out) override {
    out = processDescriptor(key);
    return ERROR_SUCCESS;
  }
  DWORD writeSecurity(const sec::Descriptor& descriptor) override {
    auto text = sec::formatSddl(descriptor, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    if (!text) return ERROR_INVALID_SECURITY_DESCR;
    updateProcessRecord(key, [&](nlohmann::json& record) { record["security"] = toUtf8(*text); });
    return ERROR_SUCCESS;
  }
  ProcessKey key;
};
}  // namespace
}  // namespace

std::unique_ptr<Securable> processSecurable(HANDLE handle, ACCESS_MASK& access, DWORD& error) {
  if (handle == GetCurrentProcess()) {
    access = PROCESS_ALL_ACCESS;
    return std::make_unique<ProcessSecurable>(selfKey());
  }
  auto object = lookupHandle(handle, &access);
  auto* process = dynamic_cast<ProcessObject*>(object.get());
  if (process == nullptr) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return std::make_unique<ProcessSecurable>(process->processKey());
}

namespace {

// The image of a process being created, opened as Windows maps it: for reading and
// execution, sharing reading and deletion only. Its share mode refuses the start while
// anyone holds the file open for writing (or without sharing reading), and refuses any
// open for writing while the process has not yet executed it; its image mark refuses the
// file's delete and replacement meanwhile. The new process keeps this description until it
// executes the file from it, and from then on the kernel keeps the running image from
// writers, deletes and replacement until the process ends.
// `again` asks for another attempt: the file opened was renamed over (or its stale delete
// completed) before the start held it, and the path now names another, as CreateFileW
// finds.
std::shared_ptr<FileObject> openImage(const std::filesystem::path& host, DWORD& error, bool& again) {
  again = false;
  auto image = std::make_shared<FileObject>();
  image->fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (image->fd < 0 || ::fstat(image->fd, &info) != 0) {
    error = image->fd < 0 && errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  holdInStart("image-opened");
  if (!holdImage(image->fd)) {
    error = ERROR_GEN_FAILURE;
    return nullptr;
  }
  image->granted = FILE_READ_DATA | FILE_EXECUTE;
  image->key = identityOf(image->fd, info, false);
  bool completedDelete = false;
  error = ObjectLock::acquire(image->key, image->fd, false, image->granted, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              host.string(), false, image->lock, completedDelete);
  again = error != ERROR_SUCCESS && completedDelete;
  return error == ERROR_SUCCESS ? image : nullptr;
}

// Waits until the child has executed its image (the failure pipe closes on execution) or
// reports why it could not; answers the host error, 0 once the image runs.
int awaitExecution(int failure) {
  int error = 0;
  ssize_t n;
  do n = ::read(failure, &error, sizeof error);
  while (n < 0 && errno == EINTR);
  return n == sizeof error ? error : 0;
}

// The resume pipes of suspended processes whose last thread handle closed. Closing a pipe
// would end its process, which Windows leaves suspended: each is kept, with a pidfd of its
// process, until that process has ended (or this one does, which ends it).
class SuspendedKeeper {
 public:
  static void keep(int pidfd, int go) {
    static SuspendedKeeper& keeper = *new SuspendedKeeper;  // outlives handles closed at exit
    std::lock_guard guard(keeper.lock_);
    std::erase_if(keeper.kept_, [](const std::pair<int, int>& kept) {
      pollfd watched{kept.first, POLLIN, 0};
      if (::poll(&watched, 1, 0) <= 0) return false;
      ::close(kept.first);
      ::close(kept.second);
      return true;
    });
    const int own = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3) : -1;
    if (own < 0) {
      ::close(go);  // without a way to see it end, it is ended now rather than leaked
      return;
    }
    keeper.kept_.emplace_back(own, go);
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<int, int>> kept_;  // pidfd, resume pipe
};

// The main thread of a started process: resumes it. The process, not this handle, holds its
// image: a suspended process stays suspended when its last thread handle closes.
class ThreadObject final : public Waitable {
 public:
  ThreadObject(std::shared_ptr<ProcessObject> process, int go, int failure, DWORD suspendCount)
      : process_(std::move(process)), go_(go), failure_(failure), count_(suspendCount) {}
  ~ThreadObject() override {
    if (go_ >= 0) SuspendedKeeper::keep(process_->pidfd(), go_);
    if (failure_ >= 0) ::close(failure_);
  }
  ObjectKind kind() const override { return ObjectKind::Thread; }
  int pollDescriptor() const override { return process_->pidfd(); }
  bool acquire() override { return process_->exited(); }
  // The previous suspend count; `executionError` is the host error of a process that was
  // released and could not execute its image (0 otherwise).
  DWORD resume(int* executionError = nullptr) {
    std::lock_guard guard(lock_);
    DWORD previous = count_;
    if (count_ > 0 && --count_ == 0 && go_ >= 0) {
      char go = 1;
      (void)!::write(go_, &go, 1);
      ::close(go_);
      go_ = -1;
      const int error = awaitExecution(failure_);
      ::close(failure_);
      failure_ = -1;
      if (executionError != nullptr) *executionError = error;
    }
    return previous;
  }

 private:
  std::shared_ptr<ProcessObject> process_;
  std::mutex lock_;
  int go_;
  int failure_;
  DWORD count_;
};

struct AttributeEntry {
  DWORD_PTR attribute;
  PVOID value;
  SIZE_T size;
};
}  // namespace
}  // namespace standin

// The opaque attribute list: a count, a capacity and the entries.
struct _PROC_THREAD_ATTRIBUTE_LIST {
  DWORD capacity;
  DWORD count;
  standin::AttributeEntry entries[1];
};

namespace standin {

ProcessObject::ProcessObject(ProcessKey key, int pidfd, bool child) : key_(key), pidfd_(pidfd), child_(child) {}

ProcessObject::~ProcessObject() {
  if (child_ && !status_) {
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessObject::exited() const {
  if (pidfd_ < 0) return true;  // imported after the process was gone
  pollfd watched{pidfd_, POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & POLLIN) != 0;
}

DWORD ProcessObject::exitCode() {
  if (!exited()) return STILL_ACTIVE;
  if (auto recorded = recordedExitCode(key_)) return *recorded;
  std::lock_guard guard(lock_);
  if (child_ && !status_) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0)
      status_ = info.si_code == CLD_EXITED ? info.si_status : -1;
  }
  if (status_) return *status_ >= 0 ? static_cast<DWORD>(*status_) : 3u;
  return 1;  // a process of no record that is not ours to reap
}

std::shared_ptr<ProcessObject> lookupProcess(HANDLE handle, ACCESS_MASK needed) {
  if (handle == GetCurrentProcess()) {
    static std::mutex lock;
    static std::shared_ptr<ProcessObject> self;
    std::lock_guard guard(lock);
    if (!self || self->processKey().pid != getpid())
      self = std::make_shared<ProcessObject>(selfKey(), openPidfd(getpid()), false);
    return self;
  }
  ACCESS_MASK access = 0;
  auto process = lookupAs<ProcessObject>(handle, &access);
  if (!process) return nullptr;
  if ((access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return process;
}

std::optional<std::filesystem::path> hostImagePath(const std::wstring& image) {
  WindowsPath path;
  ResolvedPath resolved;
  if (parseWindowsPath(image, path) != ERROR_SUCCESS || resolvePath(path, true, resolved) != ERROR_SUCCESS)
    return std::nullopt;
  return resolved.host;
}

std::wstring windowsImagePath(const std::filesystem::path& host) { return windowsPathOf(host).text(); }

namespace {
enum class HostImage { None, Elf, Script };

// What executable of the host a file is: an ELF object or a script with an interpreter line.
// Read through `fd`, the description that will be executed, never through a path that may
// name another file by now.
HostImage hostImage(int fd) {
  char magic[4] = {};
  ssize_t n;
  do n = ::pread(fd, magic, sizeof magic, 0);
  while (n < 0 && errno == EINTR);
  if (n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) return HostImage::Elf;
  if (n >= 2 && magic[0] == '#' && magic[1] == '!') return HostImage::Script;
  return HostImage::None;
}

// Whether the description `fd` may be executed by this process, as access(X_OK) answers for
// a path.
bool executable(int fd) {
  if (::faccessat(fd, "", X_OK, AT_EMPTY_PATH) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  char self[40];  // a kernel without faccessat2: the descriptor's own name
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::access(self, X_OK) == 0;
}

// How far a sweep of a new process's descriptors looks when /proc cannot list them: its
// descriptor limit, read before the fork.
int descriptorBound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

// In the forked child, before it waits to be resumed: closes every descriptor from 3 up that
// is marked close-on-exec, but those in `keep`. Its execution would close them; closed now,
// a process that waits (suspended, perhaps for ever) holds only what is its own, never the
// copies the fork made of what the starter's other threads had open at that moment: their
// record locks (flock is held by the description), pipes, images and handles. Descriptors
// without the mark pass to the image, as through its execution. Only async-signal-safe system
// calls: /proc/self/fd is listed with getdents64 into a buffer on the stack; without it, every
// number below `bound` is tried.
void closeWhatExecutionCloses(const int* keep, int kept, int bound) noexcept {
  const auto sweep = [&](int fd) {
    if (fd < 3) return;
    for (int i = 0; i < kept; ++i)
      if (keep[i] == fd) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ::close(fd);
  };
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    alignas(dirent64) char buffer[4096];
    long n;
    // Closing while listing is safe: the listing goes by descriptor number.
    while ((n = ::syscall(SYS_getdents64, listing, buffer, sizeof buffer)) > 0) {
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        int fd = 0;
        bool number = entry->d_name[0] != '\0';
        for (const char* c = entry->d_name; number && *c != '\0'; ++c) {
          if (*c < '0' || *c > '9' || fd > (INT_MAX - 9) / 10) number = false;
          else fd = fd * 10 + (*c - '0');
        }
        if (number && fd != listing) sweep(fd);
      }
    }
    ::close(listing);
    if (n == 0) return;  // listed to its end
  }
  for (int fd = 3; fd < bound; ++fd) sweep(fd);
}
}  // namespace

void startDetached(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string rootVariable = std::string(kMachineRootVariable) + "=" + machineRoot().string();
  char* envp[] = {rootVariable.data(), nullptr};
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::execve(args[0], args.data(), envp);
      ::_exit(127);
    }
    ::_exit(0);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
}

DWORD startProcess(const StartRequest& request, bool inheritProcess, bool inheritThread, Started& out) {
  auto host = hostImagePath(request.image);
  if (!host) return ERROR_FILE_NOT_FOUND;
  std::error_code ignored;
  if (!std::filesystem::exists(*host, ignored) && std::filesystem::exists(host->string() + ".exe", ignored))
    *host = host->string() + ".exe";
  if (!std::filesystem::exists(*host, ignored)) return ERROR_FILE_NOT_FOUND;
  if (std::filesystem::is_directory(*host, ignored)) return ERROR_ACCESS_DENIED;
  // The image is opened for execution before anything else of it is looked at. A file
  // renamed over it as it was opened is looked up again, as CreateFileW does, the check
  // included.
  std::shared_ptr<FileObject> image;
  for (int attempt = 0; !image; ++attempt) {
    ACCESS_MASK executeGranted = 0;
    if (DWORD refused = request.imageCheckedForNewToken
                            ? accessCheckPathFor(request.token, *host, false, FILE_EXECUTE, kFileMapping, executeGranted)
                            : accessCheckPath(*host, false, FILE_EXECUTE, false, kFileMapping, executeGranted);
        refused != ERROR_SUCCESS)
      return refused;
    DWORD imageError = ERROR_SUCCESS;
    bool again = false;
    image = openImage(*host, imageError, again);
    if (!image && (!again || attempt == 3)) return imageError;
  }
  holdInStart("image-held");
  // Windows runs any file whose contents are an image, whatever copied it there; the host
  // also wants its execute bit, which copies made through the file calls do not carry. Both
  // are read and set on the description the process will execute: its path may name another
  // file by now.
  const HostImage kind = hostImage(image->fd);
  if (kind == HostImage::None) return ERROR_BAD_EXE_FORMAT;
  if (!executable(image->fd)) {
    struct stat info;
    if (::fstat(image->fd, &info) == 0) ::fchmod(image->fd, (info.st_mode & 07777) | S_IXUSR | S_IXGRP);
    if (!executable(image->fd)) return ERROR_BAD_EXE_FORMAT;
  }
  Containment containment = request.containment;
  if (DWORD refused = admitNewProcess(containment); refused != ERROR_SUCCESS) return refused;
  const AlteredStart altered = alteredStart(request.suspended);
  Token token = request.token;
  if (altered.otherLogon) token.authenticationId |= kAlteredLogonBit;
  if (altered.noMitigations) containment.mitigation[0] = containment.mitigation[1] = 0;
  std::optional<std::filesystem::path> directory;
  if (request.currentDirectory) {
    directory = hostImagePath(*request.currentDirectory);
    if (!directory || !std::filesystem::is_directory(*directory, ignored)) return ERROR_DIRECTORY;
  }

  // Everything the child needs is prepared before the fork: after it, the child only closes
  // what is not its own, reads, changes directory and executes.
  std::vector<std::string> environment;
  if (request.environment) {
    for (const auto& entry : *request.environment)
      if (entry.rfind(std::string(kMachineRootVariable) + "=", 0) != 0 &&
          entry.rfind(std::string(kCommandLineVariable) + "=", 0) != 0)
        environment.push_back(entry);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
      if (std::string_view(*e).rfind(std::string(kCommandLineVariable) + "=", 0) != 0 &&
          std::string_view(*e).rfind(std::string(kMachineRootVariable) + "=", 0) != 0)
        environment.emplace_back(*e);
  }
  environment.push_back(std::string(kMachineRootVariable) + "=" + machineRoot().string());
  environment.push_back(std::string(kCommandLineVariable) + "=" + toUtf8(request.commandLine));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string imageText = host->string();
  const bool script = kind == HostImage::Script;
  int imageFd = image->fd;
  std::string directoryText = directory ? directory->string() : std::string();
  std::string argv0 = toUtf8(request.image);
  char* argv[] = {argv0.data(), nullptr};
  const int bound = descriptorBound();

  // go: the resumption; failure: why the image could not be executed (closed once it is);
  // settled: closed once the new process holds only its own.
  int go[2], failure[2], settled[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return ERROR_TOO_MANY_OPEN_FILES;
  if (::pipe2(failure, O_CLOEXEC) != 0) {
    ::close(go[0]);
    ::close(go[1]);
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  if (::pipe2(settled, O_CLOEXEC) != 0) {
    for (int fd : {go[0], go[1], failure[0], failure[1]}) ::close(fd);
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(failure[0]);
    ::close(settled[0]);
    // The image's description is what this process holds and executes: kept off the
    // standard descriptors that its containment may replace.
    if (imageFd < 3) imageFd = ::fcntl(imageFd, F_DUPFD_CLOEXEC, 3);
    enterContainment(containment);
    // Held until the process executes: its image, its resume and failure pipes and its
    // standard descriptors, as Windows gives a suspended process only its own handles.
    const int keep[] = {go[0], failure[1], imageFd, settled[1]};
    closeWhatExecutionCloses(keep, 4, bound);
    ::close(settled[1]);
    char byte = 0;
    ssize_t n;
    do n = ::read(go[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(1);  // never resumed: its starter is gone
    int error = 0;
    if (!directoryText.empty() && ::chdir(directoryText.c_str()) != 0) error = errno;
    // The file executed is the one opened at the start, wherever its name has gone since. A
    // script's interpreter reads it through /dev/fd/N, so its descriptor stays open in the
    // script's process, where it holds the image for that process's life.
    if (script && ::fcntl(imageFd, F_SETFD, 0) != 0) error = errno;
    // A running-image check elsewhere holds the file open for writing for an instant, which
    // the kernel answers with ETXTBSY. Writers through the file calls were refused by the
    // image's share mode already; only a raw host writer that keeps it open outlasts the
    // retries.
    for (int attempt = 0; error == 0; ++attempt) {
      ::fexecve(imageFd, argv, envp.data());
      error = errno;
      if (error != ETXTBSY || attempt == kBusyImageRetries) break;
      error = 0;
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
    (void)!::write(failure[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(go[0]);
  ::close(failure[1]);
  ::close(settled[1]);
  // From here the new process alone holds its image, until it ends.
  image.reset();
  if (pid < 0) {
    ::close(go[1]);
    ::close(failure[0]);
    ::close(settled[0]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto key = processKey(pid).value_or(ProcessKey{pid, 0});
  recordProcessToken(key, token, imageText);
  if (!request.attributes.is_null() || altered.outsideJobs || altered.otherSession)
    updateProcessRecord(key, [&](nlohmann::json& record) {
      if (!request.attributes.is_null()) record["attributes"] = request.attributes;
      if (altered.outsideJobs) record["jobsHidden"] = true;
      if (altered.otherSession) record["session"] = 1;
    });
  if (DWORD refused = joinContainment(key, containment); refused != ERROR_SUCCESS) {
    // It never runs: closing its resume pipe ends it before its image starts.
    ::close(go[1]);
    ::close(failure[0]);
    ::close(settled[0]);
    ::waitpid(pid, nullptr, 0);
    return refused;
  }
  // The start returns once the new process has let go of what the fork copied (or has ended),
  // which it does meanwhile: a handle its starter closes after the start is free at once.
  // Another start's child may hold a copy of `settled` too, until it lets go of its own.
  {
    char byte;
    ssize_t n;
    do n = ::read(settled[0], &byte, 1);
    while (n > 0 || (n < 0 && errno == EINTR));
    ::close(settled[0]);
  }
  auto process = std::make_shared<ProcessObject>(key, openPidfd(pid), true);
  auto thread = std::make_shared<ThreadObject>(process, go[1], failure[0], altered.suspendedTwice ? 2 : 1);
  if (!request.suspended) {
    int error = 0;
    thread->resume(&error);
    if (error != 0) {
      ::waitpid(pid, nullptr, 0);
      return error == ENOENT    ? ERROR_FILE_NOT_FOUND
             : error == EACCES  ? ERROR_ACCESS_DENIED
             : error == ETXTBSY ? ERROR_SHARING_VIOLATION  // a writer outside the file calls
                                : ERROR_BAD_EXE_FORMAT;
    }
  }
  out.process = insertHandle(process, PROCESS_ALL_ACCESS, inheritProcess);
  out.thread = insertHandle(thread, THREAD_ALL_ACCESS, inheritThread);
  out.processId = static_cast<DWORD>(pid);
  return ERROR_SUCCESS;
}

namespace {
// Handles placed in another process: M/machine/handles/<pid>-<start>/<value>.json.
std::filesystem::path importFolder(const ProcessKey& key) {
  return machineState("handles") / (std::to_string(key.pid) + "-" + std::to_string(key.start));
}
}  // namespace

std::optional<Entry> importHandle(ULONG_PTR value) {
  const auto file = importFolder(selfKey()) / (std::to_string(value) + ".json");
  std::ifstream in(file);
  if (!in) return std::nullopt;
  auto record = nlohmann::json::parse(in, nullptr, false);
  in.close();
  std::filesystem::remove(file);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const ProcessKey key{record.value("pid", 0), record.value("start", std::uint64_t{0})};
  int pidfd = openPidfd(key.pid);
  auto now = processKey(key.pid);
  if (pidfd >= 0 && (!now || now->start != key.start)) {
    ::close(pidfd);
    pidfd = -1;
  }
  return Entry{std::make_shared<ProcessObject>(key, pidfd, false), record.value("access", 0u),
               record.value("inherit", false)};
}

namespace {
// Places a process handle in another process's table; answers its value there.
HANDLE exportProcessHandle(const ProcessKey& target, const ProcessObject& process, ACCESS_MASK access, bool inherit) {
  const auto folder = importFolder(target);
  std::filesystem::create_directories(folder);
  const int lock = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::uint64_t next = 0;
  {
    std::ifstream in(folder / "next");
    in >> next;
  }
  std::ofstream(folder / "next", std::ios::trunc) << next + 1;
  const ULONG_PTR value = kImportedHandleBase + 4 * static_cast<ULONG_PTR>(next);
  nlohmann::json record{{"pid", process.processKey().pid},
                        {"start", process.processKey().start},
                        {"access", access},
                        {"inherit", inherit}};
  const auto file = folder / (std::to_string(value) + ".json");
  std::ofstream(file.string() + ".new") << record.dump();
  std::filesystem::rename(file.string() + ".new", file);
  if (lock >= 0) ::close(lock);
  return reinterpret_cast<HANDLE>(value);
}
}  // namespace
}  // namespace standin

namespace {
// The image of a command line without an application name: the quoted first part, or
// everything up to the first blank.
std::wstring imageOf(const std::wstring& line) {
  if (!line.empty() && line[0] == L'"') {
    auto close = line.find(L'"', 1);
    return line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
  }
  return line.substr(0, line.find_first_of(L" \t"));
}

std::vector<std::string> environmentBlock(LPVOID block, bool unicode) {
  std::vector<std::string> entries;
  if (unicode) {
    for (auto* p = static_cast<const wchar_t*>(block); *p != L'\0'; p += std::wcslen(p) + 1)
      entries.push_back(standin::toUtf8(p));
  } else {
    for (auto* p = static_cast<const char*>(block); *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
  }
  return entries;
}

void fail(DWORD error) { SetLastError(error); }
}  // namespace

extern "C" BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                      BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                      LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
  if (lpStartupInfo == nullptr || lpProcessInformation == nullptr || lpStartupInfo->cb < sizeof(STARTUPINFOW) ||
      (lpApplicationName == nullptr && (lpCommandLine == nullptr || *lpCommandLine == L'\0'))) {
    fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((dwCreationFlags & (DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) != 0) {
    fail(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  standin::StartRequest request;
  request.commandLine = lpCommandLine != nullptr ? std::wstring(lpCommandLine) : L"\"" + std::wstring(lpApplicationName) + L"\"";
  request.image = lpApplicationName != nullptr ? std::wstring(lpApplicationName) : imageOf(request.commandLine);
  if (lpEnvironment != nullptr)
    request.environment = environmentBlock(lpEnvironment, (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
  if (lpCurrentDirectory != nullptr) request.currentDirectory = std::wstring(lpCurrentDirectory);
  request.suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
  request.token = standin::processToken()->snapshot();
  std::vector<standin::CreationAttribute> creation;
  if ((dwCreationFlags & EXTENDED_STARTUPINFO_PRESENT) != 0 && lpStartupInfo->cb >= sizeof(STARTUPINFOEXW)) {
    auto* list = reinterpret_cast<LPSTARTUPINFOEXW>(lpStartupInfo)->lpAttributeList;
    if (list != nullptr) {
      request.attributes = nlohmann::json::object();
      for (DWORD i = 0; i < list->count; ++i) {
        const auto& entry = list->entries[i];
        creation.push_back({entry.attribute, entry.value, entry.size});
        std::string bytes(static_cast<const char*>(entry.value), entry.size);
        nlohmann::json value = nlohmann::json::array();
        for (unsigned char b : bytes) value.push_back(b);
        request.attributes[std::to_string(entry.attribute)] = value;
      }
    }
  }
  if (DWORD error = standin::readContainment(*lpStartupInfo, bInheritHandles != FALSE, creation, lpProcessAttributes,
                                             request.containment);
      error != ERROR_SUCCESS) {
    fail(error);
    return FALSE;
  }
  standin::Started started;
  DWORD error = standin::startProcess(
      request, lpProcessAttributes != nullptr && lpProcessAttributes->bInheritHandle != FALSE,
      lpThreadAttributes != nullptr && lpThreadAttributes->bInheritHandle != FALSE, started);
  if (error != ERROR_SUCCESS) {
    fail(error);
    return FALSE;
  }
  lpProcessInformation->hProcess = started.process;
  lpProcessInformation->hThread = started.thread;
  lpProcessInformation->dwProcessId = started.processId;
  lpProcessInformation->dwThreadId = started.processId;
  return TRUE;
}

extern "C" BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
                                                         DWORD dwAttributeCount, DWORD dwFlags, PSIZE_T lpSize) {
  if (lpSize == nullptr || dwFlags != 0) {
    fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SIZE_T needed = offsetof(_PROC_THREAD_ATTRIBUTE_LIST, entries) +
                        std::max<DWORD>(dwAttributeCount, 1) * sizeof(standin::AttributeEntry);
  if (lpAttributeList == nullptr || *lpSize < needed) {
    *lpSize = needed;
    fail(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  lpAttributeList->capacity = dwAttributeCount;
  lpAttributeList->count = 0;
  return TRUE;
}

extern "C" BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags,
                                                 DWORD_PTR Attribute, PVOID lpValue, SIZE_T cbSize, PVOID, PSIZE_T) {
  if (lpAttributeList == nullptr || dwFlags != 0 || lpValue == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (DWORD i = 0; i < lpAttributeList->count; ++i)
    if (lpAttributeList->entries[i].attribute == Attribute) {
      fail(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  if (lpAttributeList->count >= lpAttributeList->capacity) {
    fail(ERROR_GEN_FAILURE);
    return FALSE;
  }
  lpAttributeList->entries[lpAttributeList->count++] = {Attribute, lpValue, cbSize};
  return TRUE;
}

extern "C" void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST) {}

extern "C" DWORD WINAPI ResumeThread(HANDLE hThread) {
  ACCESS_MASK access = 0;
  auto thread = standin::lookupAs<standin::ThreadObject>(hThread, &access);
  if (!thread) return static_cast<DWORD>(-1);
  if ((access & THREAD_SUSPEND_RESUME) == 0) {
    fail(ERROR_ACCESS_DENIED);
    return static_cast<DWORD>(-1);
  }
  return thread->resume();
}

extern "C" HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
  if (dwProcessId == 0) {
    fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto pid = static_cast<pid_t>(dwProcessId);
  auto key = standin::processKey(pid);
  int pidfd = key ? standin::openPidfd(pid) : -1;
  if (!key || pidfd < 0) {
    fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto process = std::make_shared<standin::ProcessObject>(*key, pidfd, false);
  auto again = standin::processKey(pid);
  if (!again || again->start != key->start) {
    fail(ERROR_INVALID_PARAMETER);  // the id was reused while it was opened
    return nullptr;
  }
  ACCESS_MASK granted = 0;
  DWORD error = standin::accessCheck(standin::processDescriptor(*key), standin::effectiveToken()->snapshot(),
                                     dwDesiredAccess, standin::kProcessMapping, standin::PrivilegeRights{}, granted);
  if (error != ERROR_SUCCESS) {
    fail(error);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return standin::insertHandle(std::move(process), standin::withImpliedRights(granted), bInheritHandle != FALSE);
}

extern "C" DWORD WINAPI GetProcessId(HANDLE Process) {
  auto process = standin::lookupProcess(Process, PROCESS_QUERY_LIMITED_INFORMATION);
  return process ? static_cast<DWORD>(process->processKey().pid) : 0;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (lpExitCode == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto process = standin::lookupProcess(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return FALSE;
  *lpExitCode = process->exitCode();
  return TRUE;
}

extern "C" BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  auto process = standin::lookupProcess(hProcess, PROCESS_TERMINATE);
  if (!process) return FALSE;
  if (process->exited()) {
    fail(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const auto key = process->processKey();
  standin::updateProcessRecord(key, [&](nlohmann::json& record) {
    if (!record.contains("exitCode")) record["exitCode"] = static_cast<std::uint32_t>(uExitCode);
  });
  if (key.pid == getpid()) ::_exit(static_cast<int>(uExitCode & 0xFF));
  ::syscall(SYS_pidfd_send_signal, process->pidfd(), SIGKILL, nullptr, 0);
  return TRUE;
}

extern "C" BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize) {
  if (lpdwSize == nullptr || lpExeName == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwFlags != 0) {
    fail(ERROR_NOT_SUPPORTED);  // the native form is not modelled
    return FALSE;
  }
  auto process = standin::lookupProcess(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return FALSE;
  std::string host;
  if (auto record = standin::readProcessRecord(process->processKey()); record && record->contains("image"))
    host = (*record)["image"].get<std::string>();
  if (host.empty()) {
    std::error_code error;
    host = std::filesystem::read_symlink("/proc/" + std::to_string(process->processKey().pid) + "/exe", error).string();
    if (error) {
      fail(ERROR_GEN_FAILURE);
      return FALSE;
    }
  }
  const std::wstring text = standin::windowsImagePath(host);
  if (text.size() + 1 > *lpdwSize) {
    fail(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wmemcpy(lpExeName, text.c_str(), text.size() + 1);
  *lpdwSize = static_cast<DWORD>(text.size());
  return TRUE;
}

namespace {
FILETIME fileTime(std::uint64_t hundredNs) {
  return FILETIME{static_cast<DWORD>(hundredNs & 0xFFFFFFFFu), static_cast<DWORD>(hundredNs >> 32)};
}
}  // namespace

extern "C" BOOL WINAPI GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
                                       LPFILETIME lpKernelTime, LPFILETIME lpUserTime) {
  if (lpCreationTime == nullptr || lpExitTime == nullptr || lpKernelTime == nullptr || lpUserTime == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto process = standin::lookupProcess(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return FALSE;
  constexpr std::uint64_t kEpochDelta = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // The boot time as the kernel keeps it (whole seconds), so that every caller, in every
  // process, reads the same creation time for one process.
  static const std::uint64_t bootedAt = [] {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);)
      if (line.rfind("btime ", 0) == 0) return static_cast<std::uint64_t>(std::stoull(line.substr(6)));
    return std::uint64_t{0};
  }();
  const std::uint64_t start = process->processKey().start;
  *lpCreationTime = fileTime(kEpochDelta + bootedAt * 10000000ull + start / ticks * 10000000ull +
                             start % ticks * 10000000ull / ticks);
  *lpExitTime = fileTime(0);
  std::uint64_t user = 0, kernel = 0;
  std::ifstream in("/proc/" + std::to_string(process->processKey().pid) + "/stat");
  std::string stat;
  if (std::getline(in, stat)) {
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stoull(field);
      if (i == 15) kernel = std::stoull(field);
    }
  }
  *lpUserTime = fileTime(user * 10000000ull / static_cast<std::uint64_t>(ticks));
  *lpKernelTime = fileTime(kernel * 10000000ull / static_cast<std::uint64_t>(ticks));
  return TRUE;
}

extern "C" BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                       LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                                       DWORD dwOptions) {
  auto sourceProcess = standin::lookupProcess(hSourceProcessHandle, PROCESS_DUP_HANDLE);
  auto targetProcess = standin::lookupProcess(hTargetProcessHandle, PROCESS_DUP_HANDLE);
  if (!sourceProcess || !targetProcess) return FALSE;
  if (sourceProcess->processKey().pid != getpid()) {
    fail(ERROR_NOT_SUPPORTED);  // handles are duplicated from this process only
    return FALSE;
  }
  const bool intoOther = targetProcess->processKey().pid != getpid();
  std::shared_ptr<standin::Object> object;
  ACCESS_MASK sourceAccess = 0;
  if (hSourceHandle == GetCurrentProcess()) {
    object = standin::lookupProcess(hSourceHandle, 0);
    sourceAccess = PROCESS_ALL_ACCESS;
  } else {
    object = standin::lookupHandle(hSourceHandle, &sourceAccess);
  }
  if (!object) return FALSE;
  ACCESS_MASK access = sourceAccess;
  if ((dwOptions & DUPLICATE_SAME_ACCESS) == 0) {
    access = dwDesiredAccess;
    if (object->kind() == standin::ObjectKind::Process) access = standin::mapGeneric(access, standin::kProcessMapping);
    if ((access & ~sourceAccess) != 0) {
      if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(hSourceHandle);
      fail(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  auto process = std::dynamic_pointer_cast<standin::ProcessObject>(object);
  if (intoOther && (!process || targetProcess->exited())) {
    // Into another process only process handles go, and only while it runs.
    if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(hSourceHandle);
    fail(process ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0) CloseHandle(hSourceHandle);
  HANDLE duplicate = intoOther ? standin::exportProcessHandle(targetProcess->processKey(), *process, access,
                                                             bInheritHandle != FALSE)
                               : standin::insertHandle(std::move(object), access, bInheritHandle != FALSE);
  if (lpTargetHandle != nullptr) *lpTargetHandle = duplicate;
  return TRUE;
}

extern "C" BOOL WINAPI GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags) {
  if (lpdwFlags == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto entry = standin::lookupEntry(hObject);
  if (!entry) return FALSE;
  *lpdwFlags = entry->inherit ? HANDLE_FLAG_INHERIT : 0;
  return TRUE;
}
