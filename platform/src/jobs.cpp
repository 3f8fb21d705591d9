// Job objects. A job is a record M/machine/jobs/<id>/record.json (name, descriptor, limits,
// members, open handles), changed under the folder's lock file. Every process that holds
// a handle of the job holds a shared lock on the folder's "holders" file; the job monitor
// (the machine tool, started with the job) waits for the exclusive lock, which it gets
// only once every handle is closed or its holder has died, and then retires the job. A
// normal close of the last handle retires it at once, so that kill-on-close is done
// before CloseHandle returns.
//
// A named job is found by the name in its record; creating and opening by name happen under
// the machine's job-name lock, so that two creators of one name get one job. The name lives
// as long as the job has a handle: a job whose every holder is gone is retired by the first
// open that finds it, before its monitor gets there.
//
// One process and no children: a process whose jobs allow one active process, or whose
// child-process policy is restricted, runs under a seccomp filter that refuses every
// system call that makes a process (fork, vfork, clone without CLONE_THREAD; clone3 is
// answered ENOSYS so that threads fall back to clone). CreateProcessW refuses such a
// start first, with the Windows codes.
#include "internal/jobs.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/files.h"
#include "internal/machine.h"
#include "internal/object_security.h"
#include "internal/processes.h"
#include "internal/service_database.h"
#include "internal/settings.h"
#include "internal/unicode.h"

namespace fs = std::filesystem;

namespace standin {
namespace {

constexpr GenericMapping kJobMapping{0x00020004, 0x0002000B, 0x00120000, JOB_OBJECT_ALL_ACCESS};
// The limits the stand-in enforces; any other limit is refused rather than recorded unenforced.
constexpr DWORD kEnforcedLimits =
    JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;

fs::path jobFolder(const std::string& id) { return machineState("jobs") / id; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Runs `change` on the job's record under its lock and writes the record back when it
// answers true. False when the job has no record (retired, or never made).
template <class F>
bool withJob(const std::string& id, F&& change) {
  const fs::path folder = jobFolder(id);
  Fd lock(::open((folder / "lock").c_str(), O_RDWR | O_CLOEXEC));
  if (lock.get() < 0) return false;
  ::flock(lock.get(), LOCK_EX);
  std::ifstream in(folder / "record.json");
  auto record = nlohmann::json::parse(in, nullptr, false);
  in.close();
  if (record.is_discarded() || !record.is_object()) return false;
  if (change(record)) {
    const fs::path temporary = folder / "record.json.new";
    std::ofstream(temporary, std::ios::trunc) << record.dump();
    fs::rename(temporary, folder / "record.json");
  }
  return true;
}

ProcessKey memberKey(const nlohmann::json& member) {
  return ProcessKey{member.at(0).get<pid_t>(), member.at(1).get<std::uint64_t>()};
}

DWORD activeMembers(const nlohmann::json& record) {
  DWORD active = 0;
  for (const auto& member : record["members"])
    if (scm::processAlive(memberKey(member))) ++active;
  return active;
}

// Kills every running member; `code` is recorded as its exit code when given.
void killMembers(const nlohmann::json& record, std::optional<UINT> code) {
  for (const auto& member : record["members"]) {
    const ProcessKey key = memberKey(member);
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, key.pid, 0)));
    if (pidfd.get() < 0 || !scm::processAlive(key)) continue;  // the pidfd now names the checked process
    if (code)
      updateProcessRecord(key, [&](nlohmann::json& r) {
        if (!r.contains("exitCode")) r["exitCode"] = static_cast<std::uint32_t>(*code);
      });
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  }
}

// The last handle is gone: the job ends, and with kill-on-close its processes.
void closeJob(nlohmann::json& record) {
  if (record.value("closed", false)) return;
  record["closed"] = true;
  if ((record.value("limitFlags", 0u) & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0) killMembers(record, std::nullopt);
}

std::string hexOf(const std::string& bytes);
std::string bytesOf(const std::string& hex);

// The job's descriptor as GetSecurityInfo and SetSecurityInfo reach it through a handle.
class JobObject final : public Object, public Securable {
 public:
  JobObject(std::string id, int holder) : id_(std::move(id)), holder_(holder) {}
  ~JobObject() override {
    bool last = false;
    withJob(id_, [&](nlohmann::json& record) {
      record["handles"] = record.value("handles", 1) - 1;
      last = record["handles"].get<int>() <= 0;
      if (last) closeJob(record);
      return true;
    });
    ::close(holder_);
    if (last) {
      std::error_code ignored;
      fs::remove_all(jobFolder(id_), ignored);  // the monitor then finds nothing left to do
    }
  }
  ObjectKind kind() const override { return ObjectKind::Job; }
  const std::string& id() const { return id_; }

  bool securityTypeIs(SE_OBJECT_TYPE type) const override { return type == SE_KERNEL_OBJECT; }
  GENERIC_MAPPING securityMapping() const override {
    return {kJobMapping.read, kJobMapping.write, kJobMapping.execute, kJobMapping.all};
  }
  DWORD readSecurity(sec::Descriptor& out) override {
    std::optional<sec::Descriptor> parsed;
    if (!withJob(id_, [&](nlohmann::json& record) {
          const std::string bytes = bytesOf(record.value("security", std::string()));
          parsed = sec::readDescriptor(bytes.data(), bytes.size());
          return false;
        }))
      return ERROR_INVALID_HANDLE;
    if (!parsed) return ERROR_INVALID_SECURITY_DESCR;
    out = *parsed;
    return ERROR_SUCCESS;
  }
  DWORD writeSecurity(const sec::Descriptor& descriptor) override {
    const std::string bytes = sec::descriptorBytes(descriptor);
    return withJob(id_,
                   [&](nlohmann::json& record) {
                     record["security"] = hexOf(bytes);
                     return true;
                   })
               ? ERROR_SUCCESS
               : ERROR_INVALID_HANDLE;
  }

 private:
  std::string id_;
  int holder_;  // shared lock on the job's holders file
};

std::shared_ptr<JobObject> lookupJob(HANDLE handle, ACCESS_MASK needed) {
  ACCESS_MASK access = 0;
  auto job = lookupAs<JobObject>(handle, &access);
  if (!job) return nullptr;
  if ((access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return job;
}

std::string hexOf(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

std::string bytesOf(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The name of a job in the machine's object namespace. "Global\X" is X in the global
// namespace; "Local\X" and a bare "X" are X in the caller's session, whose local namespace
// is the global one in session 0. Names compare without regard to case, as the object
// manager's do; a further backslash names an object folder that does not exist.
DWORD jobNameKey(const wchar_t* name, std::string& key) {
  std::wstring text(name);
  std::wstring scope;
  for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
    const std::wstring_view p(prefix);
    if (text.size() >= p.size() && equalNoCase(std::wstring_view(text).substr(0, p.size()), p)) {
      scope = text.substr(0, p.size() - 1);
      text.erase(0, p.size());
      break;
    }
  }
  if (text.find(L'\\') != std::wstring::npos) return ERROR_PATH_NOT_FOUND;
  DWORD session = 0;
  if (!equalNoCase(scope, L"Global")) session = processToken()->snapshot().session;
  for (auto& c : text) c = upcase(c);
  key = std::to_string(session) + "\\" + toUtf8(text);
  return ERROR_SUCCESS;
}

// Held while a name is looked up and, when absent, given to a new job.
class NameLock {
 public:
  NameLock() : fd_(::open((machineState("jobs") / "names.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_EX);
  }
  bool held() const { return fd_.get() >= 0; }

 private:
  Fd fd_;
};

// The live job that carries `key`, under the name lock. A job none of whose handles is left
// (its holders died) is retired here, as its monitor would.
std::optional<std::string> findNamedJob(const std::string& key) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(machineState("jobs"), error)) {
    if (!entry.is_directory()) continue;
    std::ifstream in(entry.path() / "record.json");
    auto record = nlohmann::json::parse(in, nullptr, false);
    if (record.is_discarded() || !record.is_object() || record.value("name", std::string()) != key ||
        record.value("closed", false))
      continue;
    const std::string id = entry.path().filename().string();
    Fd probe(::open((entry.path() / "holders").c_str(), O_RDWR | O_CLOEXEC));
    if (probe.get() < 0) continue;
    if (::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) {
      retireJob(id);
      continue;
    }
    return id;
  }
  return std::nullopt;
}

// A new handle of an existing job, after the access check against its descriptor.
HANDLE openJob(const std::string& id, ACCESS_MASK desired, bool inherit) {
  const fs::path folder = jobFolder(id);
  Fd holder(::open((folder / "holders").c_str(), O_RDWR | O_CLOEXEC));
  if (holder.get() < 0 || ::flock(holder.get(), LOCK_SH) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  ACCESS_MASK granted = 0;
  withJob(id, [&](nlohmann::json& record) {
    if (record.value("closed", false)) return false;
    error = accessCheckDescriptor(bytesOf(record.value("security", std::string())), desired, kJobMapping, granted);
    if (error != ERROR_SUCCESS) return false;
    record["handles"] = record.value("handles", 0) + 1;
    return true;
  });
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  auto job = std::make_shared<JobObject>(id, holder.release());
  return insertHandle(std::move(job), granted, inherit);
}

std::string newJobId() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) id += kHex[device() & 15];
  return id;
}

// The monitor belongs to no one: it outlives the job's creator, whose death it watches.
void startMonitor(const std::string& id) {
  auto tool = machineSetting("job-monitor");
  if (!tool) return;  // a machine without the tool: kill-on-close acts on CloseHandle only
  startDetached({*tool, "job-monitor", id});
}

BOOL failWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// ---- the filter of a process that may start none ----
std::vector<sock_filter> descendantFilter() {
  const auto load = [](std::uint32_t offset) {
    return sock_filter{static_cast<std::uint16_t>(BPF_LD | BPF_W | BPF_ABS), 0, 0, offset};
  };
  const auto jump = [](std::uint16_t op, std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
    return sock_filter{static_cast<std::uint16_t>(BPF_JMP | op | BPF_K), yes, no, k};
  };
  const auto answer = [](std::uint32_t value) {
    return sock_filter{static_cast<std::uint16_t>(BPF_RET | BPF_K), 0, 0, value};
  };
  const std::uint32_t refuse = SECCOMP_RET_ERRNO | EAGAIN;
  const std::uint32_t absent = SECCOMP_RET_ERRNO | ENOSYS;
#if defined(__x86_64__)
  const std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "the descendant filter knows x86-64 and AArch64 only"
#endif
  std::vector<sock_filter> program = {
      load(offsetof(seccomp_data, arch)),
      jump(BPF_JEQ, arch, 1, 0),
      answer(SECCOMP_RET_KILL_PROCESS),
      load(offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
      jump(BPF_JGE, 0x40000000u, 0, 1),  // the x32 numbering of the same calls
      answer(absent),
      jump(BPF_JEQ, __NR_fork, 0, 1),
      answer(refuse),
      jump(BPF_JEQ, __NR_vfork, 0, 1),
      answer(refuse),
#endif
      jump(BPF_JEQ, __NR_clone3, 0, 1),
      answer(absent),
      jump(BPF_JEQ, __NR_clone, 0, 3),
      load(offsetof(seccomp_data, args)),  // the low half of the flags
      jump(BPF_JSET, CLONE_THREAD, 1, 0),
      answer(refuse),
      answer(SECCOMP_RET_ALLOW),
  };
  return program;
}

std::optional<nlohmann::json> ownRecord() { return readProcessRecord(selfKey()); }

}  // namespace

DWORD readContainment(const STARTUPINFOW& startup, bool inheritHandles, const std::vector<CreationAttribute>& attributes,
                      const SECURITY_ATTRIBUTES* processAttributes, Containment& out) {
  std::optional<std::vector<HANDLE>> handleList;
  for (const auto& a : attributes) {
    switch (a.attribute) {
      case PROC_THREAD_ATTRIBUTE_JOB_LIST: {
        if (a.size == 0 || a.size % sizeof(HANDLE) != 0) return ERROR_INVALID_PARAMETER;
        for (SIZE_T i = 0; i < a.size / sizeof(HANDLE); ++i) {
          HANDLE handle;
          std::memcpy(&handle, static_cast<const BYTE*>(a.value) + i * sizeof(HANDLE), sizeof handle);
          auto job = lookupJob(handle, JOB_OBJECT_ASSIGN_PROCESS);
          if (!job) return GetLastError();
          out.jobs.push_back(job->id());
          out.keep.push_back(job);
        }
        break;
      }
      case PROC_THREAD_ATTRIBUTE_HANDLE_LIST: {
        if (a.size == 0 || a.size % sizeof(HANDLE) != 0) return ERROR_INVALID_PARAMETER;
        handleList.emplace(a.size / sizeof(HANDLE));
        std::memcpy(handleList->data(), a.value, a.size);
        break;
      }
      case PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY:
        if (a.size != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
        std::memcpy(&out.childPolicy, a.value, sizeof(DWORD));
        break;
      case PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY:
        if (a.size != sizeof(DWORD64) && a.size != 2 * sizeof(DWORD64)) return ERROR_INVALID_PARAMETER;
        std::memcpy(out.mitigation, a.value, a.size);
        break;
      default:
        break;  // kept in the record as given (see CreateProcessW)
    }
  }
  // Inherited handles: a handle list names exactly the handles that pass, each of which
  // must be inheritable, and only with inheritance on.
  if (handleList) {
    if (!inheritHandles) return ERROR_INVALID_PARAMETER;
    for (HANDLE handle : *handleList) {
      auto entry = lookupEntry(handle);
      if (!entry || !entry->inherit) return ERROR_INVALID_PARAMETER;
    }
  }
  out.withoutStdio = !inheritHandles;
  if ((startup.dwFlags & STARTF_USESTDHANDLES) != 0) {
    out.redirectStdio = true;
    const HANDLE standard[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
    for (int i = 0; i < 3; ++i) {
      if (!inheritHandles || standard[i] == nullptr || standard[i] == INVALID_HANDLE_VALUE) continue;
      if (handleList && std::find(handleList->begin(), handleList->end(), standard[i]) == handleList->end()) continue;
      auto entry = lookupEntry(standard[i]);
      if (!entry || !entry->inherit) continue;
      out.stdio[i] = hostDescriptorOf(*entry->object);
      out.keep.push_back(entry->object);
    }
  }
  if (processAttributes != nullptr && processAttributes->lpSecurityDescriptor != nullptr) {
    auto descriptor = sec::readDescriptor(processAttributes->lpSecurityDescriptor);
    if (!descriptor) return ERROR_INVALID_SECURITY_DESCR;
    auto text = sec::formatSddl(*descriptor, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                 DACL_SECURITY_INFORMATION);
    if (!text) return ERROR_INVALID_SECURITY_DESCR;
    out.security = toUtf8(*text);
  }
  return ERROR_SUCCESS;
}

DWORD admitNewProcess(Containment& containment) {
  if (auto record = ownRecord()) {
    if ((record->value("childPolicy", 0u) & PROCESS_CREATION_CHILD_PROCESS_RESTRICTED) != 0) return ERROR_ACCESS_DENIED;
    // A child stays in its parent's jobs, as far as they still exist.
    if (record->contains("jobs"))
      for (const auto& id : (*record)["jobs"])
        if (withJob(id.get<std::string>(), [](nlohmann::json&) { return false; }))
          containment.jobs.push_back(id.get<std::string>());
  }
  bool single = (containment.childPolicy & PROCESS_CREATION_CHILD_PROCESS_RESTRICTED) != 0;
  DWORD error = ERROR_SUCCESS;
  for (const auto& id : containment.jobs)
    withJob(id, [&](nlohmann::json& record) {
      if ((record.value("limitFlags", 0u) & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) == 0) return false;
      // Checked again when the process joins; refused here before anything is made.
      if (activeMembers(record) >= record.value("activeLimit", 0u)) error = ERROR_NOT_ENOUGH_QUOTA;
      if (record.value("activeLimit", 0u) <= 1) single = true;
      return false;
    });
  if (single) containment.filter = descendantFilter();
  return error;
}

void enterContainment(const Containment& containment) noexcept {
  if (containment.withoutStdio) {
    // Kept open on the null device, so that no file opened later lands on 0, 1 or 2.
    const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int i = 0; i < 3; ++i) {
      if (nowhere >= 0) ::dup2(nowhere, i);
      else ::close(i);
    }
    if (nowhere > 2) ::close(nowhere);
  } else if (containment.redirectStdio) {
    // Moved out of the way first: a source may itself sit on 0, 1 or 2.
    int moved[3];
    for (int i = 0; i < 3; ++i)
      moved[i] = containment.stdio[i] >= 0 ? ::fcntl(containment.stdio[i], F_DUPFD_CLOEXEC, 10) : -1;
    for (int i = 0; i < 3; ++i) {
      if (moved[i] >= 0) {
        ::dup2(moved[i], i);
        ::close(moved[i]);
      } else {
        ::close(i);
      }
    }
  }
  if (!containment.filter.empty()) {
    sock_fprog program{static_cast<unsigned short>(containment.filter.size()),
                       const_cast<sock_filter*>(containment.filter.data())};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
      ::_exit(127);  // never run uncontained
  }
}

DWORD joinContainment(const ProcessKey& key, const Containment& containment) {
  DWORD error = ERROR_SUCCESS;
  std::vector<std::string> joined;
  for (const auto& id : containment.jobs) {
    if (std::find(joined.begin(), joined.end(), id) != joined.end()) continue;
    const bool exists = withJob(id, [&](nlohmann::json& record) {
      if (record.value("closed", false)) {
        error = ERROR_ACCESS_DENIED;
        return false;
      }
      if ((record.value("limitFlags", 0u) & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) != 0 &&
          activeMembers(record) >= record.value("activeLimit", 0u)) {
        error = ERROR_NOT_ENOUGH_QUOTA;
        return false;
      }
      record["members"].push_back(nlohmann::json::array({key.pid, key.start}));
      return true;
    });
    if (!exists && error == ERROR_SUCCESS) error = ERROR_ACCESS_DENIED;
    if (error != ERROR_SUCCESS) break;
    joined.push_back(id);
  }
  updateProcessRecord(key, [&](nlohmann::json& record) {
    record["jobs"] = joined;
    if (containment.withoutStdio) record["standardHandles"] = false;
    if (containment.childPolicy != 0) record["childPolicy"] = containment.childPolicy;
    if (containment.mitigation[0] != 0 || containment.mitigation[1] != 0)
      record["mitigation"] = nlohmann::json::array({containment.mitigation[0], containment.mitigation[1]});
    if (!containment.security.empty()) record["security"] = containment.security;
  });
  return error;
}

void retireJob(const std::string& id) {
  // A job closed by its last CloseHandle is removed by that closer; only a job whose
  // holders died is still open here.
  bool retire = false;
  withJob(id, [&](nlohmann::json& record) {
    retire = !record.value("closed", false);
    if (retire) closeJob(record);
    return retire;
  });
  std::error_code ignored;
  if (retire) fs::remove_all(jobFolder(id), ignored);
}

int runJobMonitor(const std::string& id) {
  Fd holders(::open((jobFolder(id) / "holders").c_str(), O_RDWR | O_CLOEXEC));
  if (holders.get() < 0) return 1;
  while (::flock(holders.get(), LOCK_EX) != 0)
    if (errno != EINTR) return 1;
  retireJob(id);
  return 0;
}

}  // namespace standin

extern "C" HANDLE WINAPI CreateJobObjectW(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCWSTR lpName) {
  const bool inherit = lpJobAttributes != nullptr && lpJobAttributes->bInheritHandle != FALSE;
  std::string key;
  if (lpName != nullptr) {
    if (DWORD error = standin::jobNameKey(lpName, key); error != ERROR_SUCCESS) {
      SetLastError(error);
      return nullptr;
    }
  }
  std::string descriptor;
  if (DWORD error = standin::newObjectSecurity(lpJobAttributes, nullptr, standin::kJobMapping, descriptor);
      error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  std::optional<standin::NameLock> names;
  if (!key.empty()) {
    names.emplace();
    if (!names->held()) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // An existing job of that name is opened instead, its descriptor unchanged.
    if (auto existing = standin::findNamedJob(key)) {
      HANDLE job = standin::openJob(*existing, JOB_OBJECT_ALL_ACCESS, inherit);
      if (job != nullptr) SetLastError(ERROR_ALREADY_EXISTS);
      return job;
    }
  }
  const std::string id = standin::newJobId();
  const fs::path folder = standin::jobFolder(id);
  std::error_code error;
  fs::create_directories(folder, error);
  standin::Fd lock(::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  standin::Fd holder(::open((folder / "holders").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (error || lock.get() < 0 || holder.get() < 0 || ::flock(holder.get(), LOCK_SH) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  nlohmann::json record{{"security", standin::hexOf(descriptor)},
                        {"limitFlags", 0},
                        {"activeLimit", 0},
                        {"members", nlohmann::json::array()},
                        {"handles", 1},
                        {"closed", false}};
  if (!key.empty()) record["name"] = key;
  // Written whole before the name lock is released: a finder never sees half a record.
  const fs::path temporary = folder / "record.json.new";
  std::ofstream(temporary) << record.dump();
  fs::rename(temporary, folder / "record.json", error);
  standin::startMonitor(id);
  auto job = std::make_shared<standin::JobObject>(id, holder.release());
  SetLastError(ERROR_SUCCESS);
  return standin::insertHandle(std::move(job), JOB_OBJECT_ALL_ACCESS, inherit);
}

extern "C" HANDLE WINAPI OpenJobObjectW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string key;
  if (DWORD error = standin::jobNameKey(lpName, key); error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  standin::NameLock names;
  auto existing = names.held() ? standin::findNamedJob(key) : std::nullopt;
  if (!existing) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return standin::openJob(*existing, dwDesiredAccess, bInheritHandle != FALSE);
}

extern "C" BOOL WINAPI SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                                               LPVOID lpJobObjectInformation, DWORD cbJobObjectInformationLength) {
  auto job = standin::lookupJob(hJob, JOB_OBJECT_SET_ATTRIBUTES);
  if (!job) return FALSE;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (lpJobObjectInformation == nullptr) return standin::failWith(ERROR_INVALID_PARAMETER);
  if (JobObjectInformationClass == JobObjectExtendedLimitInformation &&
      cbJobObjectInformationLength == sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
    std::memcpy(&limits, lpJobObjectInformation, sizeof limits);
  } else if (JobObjectInformationClass == JobObjectBasicLimitInformation &&
             cbJobObjectInformationLength == sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) {
    std::memcpy(&limits.BasicLimitInformation, lpJobObjectInformation, sizeof limits.BasicLimitInformation);
  } else if (JobObjectInformationClass == JobObjectExtendedLimitInformation ||
             JobObjectInformationClass == JobObjectBasicLimitInformation) {
    return standin::failWith(ERROR_BAD_LENGTH);
  } else {
    return standin::failWith(ERROR_NOT_SUPPORTED);
  }
  const DWORD flags = limits.BasicLimitInformation.LimitFlags;
  if ((flags & ~standin::kEnforcedLimits) != 0) return standin::failWith(ERROR_NOT_SUPPORTED);
  const bool found = standin::withJob(job->id(), [&](nlohmann::json& record) {
    record["limitFlags"] = flags;
    record["activeLimit"] =
        (flags & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) != 0 ? limits.BasicLimitInformation.ActiveProcessLimit : 0u;
    return true;
  });
  return found ? TRUE : standin::failWith(ERROR_INVALID_HANDLE);
}

extern "C" BOOL WINAPI QueryInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                                                 LPVOID lpJobObjectInformation, DWORD cbJobObjectInformationLength,
                                                 LPDWORD lpReturnLength) {
  auto job = standin::lookupJob(hJob, JOB_OBJECT_QUERY);
  if (!job) return FALSE;
  if (lpJobObjectInformation == nullptr) return standin::failWith(ERROR_INVALID_PARAMETER);
  nlohmann::json record;
  if (!standin::withJob(job->id(), [&](nlohmann::json& r) {
        record = r;
        return false;
      }))
    return standin::failWith(ERROR_INVALID_HANDLE);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = record.value("limitFlags", 0u);
  limits.BasicLimitInformation.ActiveProcessLimit = record.value("activeLimit", 0u);
  DWORD size = 0;
  switch (JobObjectInformationClass) {
    case JobObjectBasicAccountingInformation: {
      size = sizeof(JOBOBJECT_BASIC_ACCOUNTING_INFORMATION);
      if (cbJobObjectInformationLength < size) return standin::failWith(ERROR_BAD_LENGTH);
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
      accounting.TotalProcesses = static_cast<DWORD>(record["members"].size());
      accounting.ActiveProcesses = standin::activeMembers(record);
      accounting.TotalTerminatedProcesses = 0;
      std::memcpy(lpJobObjectInformation, &accounting, size);
      break;
    }
    case JobObjectBasicLimitInformation:
      size = sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION);
      if (cbJobObjectInformationLength < size) return standin::failWith(ERROR_BAD_LENGTH);
      std::memcpy(lpJobObjectInformation, &limits.BasicLimitInformation, size);
      break;
    case JobObjectExtendedLimitInformation:
      size = sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION);
      if (cbJobObjectInformationLength < size) return standin::failWith(ERROR_BAD_LENGTH);
      std::memcpy(lpJobObjectInformation, &limits, size);
      break;
    default:
      return standin::failWith(ERROR_NOT_SUPPORTED);
  }
  if (lpReturnLength != nullptr) *lpReturnLength = size;
  return TRUE;
}

extern "C" BOOL WINAPI IsProcessInJob(HANDLE ProcessHandle, HANDLE JobHandle, PBOOL Result) {
  if (Result == nullptr) return standin::failWith(ERROR_INVALID_PARAMETER);
  auto process = standin::lookupProcess(ProcessHandle, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return FALSE;
  const auto key = process->processKey();
  auto record = standin::readProcessRecord(key);
  // A start altered by the machine setting "suspended-start-altered" (see processes.cpp).
  if (record && record->value("jobsHidden", false)) {
    *Result = FALSE;
    return TRUE;
  }
  if (JobHandle == nullptr) {
    *Result = record && record->contains("jobs") && !(*record)["jobs"].empty() ? TRUE : FALSE;
    return TRUE;
  }
  auto job = standin::lookupJob(JobHandle, JOB_OBJECT_QUERY);
  if (!job) return FALSE;
  bool member = false;
  standin::withJob(job->id(), [&](nlohmann::json& record) {
    for (const auto& m : record["members"])
      if (standin::memberKey(m).pid == key.pid && standin::memberKey(m).start == key.start) member = true;
    return false;
  });
  *Result = member ? TRUE : FALSE;
  return TRUE;
}

extern "C" BOOL WINAPI TerminateJobObject(HANDLE hJob, UINT uExitCode) {
  auto job = standin::lookupJob(hJob, JOB_OBJECT_TERMINATE);
  if (!job) return FALSE;
  standin::withJob(job->id(), [&](nlohmann::json& record) {
    standin::killMembers(record, uExitCode);
    return false;
  });
  return TRUE;
}

extern "C" BOOL WINAPI GetProcessMitigationPolicy(HANDLE hProcess, PROCESS_MITIGATION_POLICY MitigationPolicy,
                                                  PVOID lpBuffer, SIZE_T dwLength) {
  if (lpBuffer == nullptr || dwLength != sizeof(DWORD)) return standin::failWith(ERROR_INVALID_PARAMETER);
  auto process = standin::lookupProcess(hProcess, PROCESS_QUERY_INFORMATION);
  if (!process) return FALSE;
  std::uint64_t policy = 0;
  if (auto record = standin::readProcessRecord(process->processKey()); record && record->contains("mitigation"))
    policy = (*record)["mitigation"].at(0).get<std::uint64_t>();
  // The creation policy's field for a mitigation: 1 always on, 2 always off, 0 default (off here).
  const auto on = [policy](int shift) { return ((policy >> shift) & 0xF) == 1 ? 1u : 0u; };
  DWORD flags = 0;
  switch (MitigationPolicy) {
    case ProcessDynamicCodePolicy: flags = on(36); break;
    case ProcessExtensionPointDisablePolicy: flags = on(32); break;
    case ProcessControlFlowGuardPolicy: flags = on(40); break;
    case ProcessImageLoadPolicy: flags = on(52) | on(56) << 1 | on(60) << 2; break;
    default: return standin::failWith(ERROR_NOT_SUPPORTED);
  }
  std::memcpy(lpBuffer, &flags, sizeof flags);
  return TRUE;
}
