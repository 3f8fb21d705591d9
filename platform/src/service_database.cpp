// The machine's service database on disk: records, the database lock, handle files and
// the clean-up of services marked for delete.
#include "internal/service_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/clock.h"
#include "internal/machine.h"
#include "internal/settings.h"
#include "internal/unicode.h"

namespace standin::scm {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

fs::path root() { return machineState("services"); }
// The folder is made on demand and a failure is not reported here; it shows later when a record
// cannot be opened.
fs::path recordsDir() {
  fs::path dir = root() / "records";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

// Records are named by the hexadecimal UTF-8 of the upper-cased name, so that any name
// the SCM accepts is a valid host file name and names differing in case collide.
std::string recordKey(std::wstring_view name) {
  // Upper-casing comes before the encoding, so "Ab" and "AB" both become 4142 and share the file
  // 4142.json.
  std::wstring upper(name);
  for (auto& c : upper) c = upcase(c);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : toUtf8(upper)) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

fs::path recordPath(std::wstring_view name) { return recordsDir() / (recordKey(name) + ".json"); }

// The start value goes with the pid because pids are reused; processAlive compares both.
json keyJson(const ProcessKey& key) { return json{{"pid", key.pid}, {"start", key.start}}; }
ProcessKey keyFrom(const json& j) {
  ProcessKey key;
  // Anything but an object gives the default key, and an absent field counts as 0, which
  // processAlive takes as no process.
  if (j.is_object()) {
    key.pid = j.value("pid", 0);
    key.start = j.value("start", std::uint64_t{0});
  }
  return key;
}

// Null keeps a text that was never set apart from one set to be empty.
json optionalText(const std::optional<std::wstring>& text) { return text ? json(toUtf8(*text)) : json(nullptr); }
std::optional<std::wstring> optionalFrom(const json& j) {
  if (!j.is_string()) return std::nullopt;
  return fromUtf8(j.get<std::string>());
}

json texts(const std::vector<std::wstring>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(toUtf8(s));
  return out;
}
std::vector<std::wstring> textsFrom(const json& j) {
  std::vector<std::wstring> out;
  if (j.is_array())
    for (const auto& s : j) out.push_back(fromUtf8(s.get<std::string>()));
  return out;
}

// The descriptor is binary and need not be valid UTF-8, which the JSON writer demands of strings,
// so it is stored as hex digits.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
// Takes two digits at a time, so "4a4b" gives the bytes 0x4A 0x4B.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The key names must match those in fromJson, which demands each of them. A field added to both
// makes records written before it unreadable unless fromJson allows for its absence.
json toJson(const ServiceRecord& r) {
  json actions = json::array();
  for (const auto& a : r.actions) actions.push_back({{"type", a.type}, {"delay", a.delay}});
  const auto& s = r.status;
  return json{{"id", r.id},
              {"name", toUtf8(r.name)},
              {"displayName", toUtf8(r.displayName)},
              {"type", r.type},
              {"startType", r.startType},
              {"errorControl", r.errorControl},
              {"binaryPath", toUtf8(r.binaryPath)},
              {"loadOrderGroup", toUtf8(r.loadOrderGroup)},
              {"tagId", r.tagId},
              {"dependencies", texts(r.dependencies)},
              {"account", toUtf8(r.account)},
              {"descriptor", hex(r.descriptor)},
              {"description", optionalText(r.description)},
              {"resetPeriod", r.resetPeriod},
              {"rebootMessage", optionalText(r.rebootMessage)},
              {"command", optionalText(r.command)},
              {"actions", actions},
              {"failureActionsOnNonCrash", r.failureActionsOnNonCrash},
              {"sidType", r.sidType},
              {"requiredPrivileges", texts(r.requiredPrivileges)},
              {"preshutdownTimeout", r.preshutdownTimeout},
              {"delayedAutoStart", r.delayedAutoStart},
              {"launchProtected", r.launchProtected},
              {"deletePending", r.deletePending},
              {"status",
               {{"state", s.state},
                {"accepted", s.accepted},
                {"win32ExitCode", s.win32ExitCode},
                {"specificExitCode", s.specificExitCode},
                {"checkPoint", s.checkPoint},
                {"waitHint", s.waitHint},
                {"process", keyJson(s.process)},
                {"monitor", keyJson(s.monitor)},
                {"dispatcher", s.dispatcher}}}};
}

// at() throws on a missing key and get() on a wrong type; readRecord turns both into no record.
ServiceRecord fromJson(const json& j) {
  ServiceRecord r;
  r.id = j.at("id").get<std::uint64_t>();
  r.name = fromUtf8(j.at("name").get<std::string>());
  r.displayName = fromUtf8(j.at("displayName").get<std::string>());
  r.type = j.at("type").get<DWORD>();
  r.startType = j.at("startType").get<DWORD>();
  r.errorControl = j.at("errorControl").get<DWORD>();
  r.binaryPath = fromUtf8(j.at("binaryPath").get<std::string>());
  r.loadOrderGroup = fromUtf8(j.at("loadOrderGroup").get<std::string>());
  r.tagId = j.at("tagId").get<DWORD>();
  r.dependencies = textsFrom(j.at("dependencies"));
  r.account = fromUtf8(j.at("account").get<std::string>());
  r.descriptor = unhex(j.at("descriptor").get<std::string>());
  r.description = optionalFrom(j.at("description"));
  r.resetPeriod = j.at("resetPeriod").get<DWORD>();
  r.rebootMessage = optionalFrom(j.at("rebootMessage"));
  r.command = optionalFrom(j.at("command"));
  for (const auto& a : j.at("actions")) r.actions.push_back({a.at("type").get<DWORD>(), a.at("delay").get<DWORD>()});
  r.failureActionsOnNonCrash = j.at("failureActionsOnNonCrash").get<bool>();
  r.sidType = j.at("sidType").get<DWORD>();
  r.requiredPrivileges = textsFrom(j.at("requiredPrivileges"));
  r.preshutdownTimeout = j.at("preshutdownTimeout").get<DWORD>();
  r.delayedAutoStart = j.at("delayedAutoStart").get<bool>();
  r.launchProtected = j.at("launchProtected").get<DWORD>();
  r.deletePending = j.at("deletePending").get<bool>();
  const json& s = j.at("status");
  r.status.state = s.at("state").get<DWORD>();
  r.status.accepted = s.at("accepted").get<DWORD>();
  r.status.win32ExitCode = s.at("win32ExitCode").get<DWORD>();
  r.status.specificExitCode = s.at("specificExitCode").get<DWORD>();
  r.status.checkPoint = s.at("checkPoint").get<DWORD>();
  r.status.waitHint = s.at("waitHint").get<DWORD>();
  r.status.process = keyFrom(s.at("process"));
  r.status.monitor = keyFrom(s.at("monitor"));
  r.status.dispatcher = s.at("dispatcher").get<bool>();
  return r;
}

// A file that is missing, is not JSON or lacks a field gives nullopt, so the callers see the
// service as not there.
std::optional<ServiceRecord> readRecord(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With the last argument false, bad JSON comes back as a discarded value instead of an
  // exception.
  auto parsed = json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  try {
    return fromJson(parsed);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The process lock and the machine lock: threads of one process share the lock file's
// open file description, so they are kept apart by the mutex first.
std::recursive_mutex& processLock() {
  // Recursive, so that work already holding the database may call withDatabase again on the same
  // thread.
  static auto* lock = new std::recursive_mutex;  // never destroyed: handles close at exit
  return *lock;
}
// Depth and descriptor are touched only under processLock. The descriptor belongs to the outermost
// call, and inner calls only count.
int lockDepth = 0;
int lockFd = -1;
}  // namespace

void withDatabase(const std::function<void()>& work) { withDatabaseWithin(std::nullopt, work); }

// Only the outermost call takes the file lock. An inner one must not open the file again, since
// flock treats a second open as another holder and would wait for its own process. The time bound
// applies to the file lock, not to the mutex. False means the bound passed and `work` did not run.
bool withDatabaseWithin(std::optional<std::uint64_t> machineMs, const std::function<void()>& work) {
  std::lock_guard guard(processLock());
  if (lockDepth == 0) {
    // Close-on-exec matters because a flock lasts as long as any copy of its descriptor; a started
    // program that inherited it would keep the database locked.
    lockFd = ::open((root() / "database.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd >= 0 && !machineMs) ::flock(lockFd, LOCK_EX);
    if (lockFd >= 0 && machineMs) {
      // The lock has no timed wait of its own: it is asked for again until the bound passes.
      const std::uint64_t deadline = machineNow() + *machineMs;
      while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        // The deadline is tested after a failed try, so even a bound of 0 asks for the lock once.
        if (machineNow() >= deadline) {
          ::close(lockFd);
          // Back to -1, as the depth is still 0 and the next call starts afresh.
          lockFd = -1;
          return false;
        }
        Sleep(1);
      }
    }
  }
  ++lockDepth;
  struct Release {
    ~Release() {
      // Closing the descriptor releases the lock. Being in a destructor, this also happens when
      // `work` throws, and it runs before the mutex is let go.
      if (--lockDepth == 0 && lockFd >= 0) {
        ::close(lockFd);
        lockFd = -1;
      }
    }
  } release;
  work();
  return true;
}

// Gives the path and makes only the folder. reapService reads a lock held on this file as a sign
// that the service is still in use.
fs::path handleFile(std::uint64_t id) {
  fs::path dir = root() / "handles";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir / std::to_string(id);
}

// The pid in the name gives each run its own socket, so a new run does not collide with one still
// ending: id 7 and process 1234 give "7-1234.sock".
fs::path controlSocket(std::uint64_t id, pid_t process) {
  fs::path dir = root() / "run";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir / (std::to_string(id) + "-" + std::to_string(process) + ".sock");
}

// Only the presence of the setting counts, not its value.
bool markedServicesOpen() { return machineSetting("service-marked-opens").has_value(); }

bool processAlive(const ProcessKey& key) {
  if (key.pid <= 0) return false;
  auto now = processKey(key.pid);
  // Another start value means the pid now belongs to a different process.
  if (!now || now->start != key.start) return false;
  // A zombie has ended: its exit is what the monitor waits for.
  std::ifstream stat("/proc/" + std::to_string(key.pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold blanks or brackets, so the last ")"
  // is sought. In "12 (a b) Z 1" it is at 7 and the state letter at 9.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Writes a full copy beside the record and renames it over the old one, so a reader finds the old
// or the new record and not half of one. The temporary name is the same for each write of a
// service, so callers must hold the database lock.
void writeService(const ServiceRecord& record) {
  const fs::path path = recordPath(record.name);
  const fs::path temporary = path.string() + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << toJson(record).dump();
  }
  fs::rename(temporary, path);
}

// Records the end of a run that nobody is left to report. It may write the record, so it belongs
// under the database lock; true means that it did.
bool settleStatus(ServiceRecord& record) {
  auto& s = record.status;
  if (s.state == SERVICE_STOPPED) return false;
  // Either one alive is enough to leave the status alone: a living monitor records the end itself.
  if (processAlive(s.monitor) || processAlive(s.process)) return false;
  s.state = SERVICE_STOPPED;
  s.win32ExitCode = ERROR_PROCESS_ABORTED;
  s.specificExitCode = 0;
  s.accepted = 0;
  s.checkPoint = 0;
  s.waitHint = 0;
  // The dispatcher mark is kept on purpose, as StartServiceW reads it to tell whether an ended run
  // had taken its start.
  s.process = {};
  writeService(record);
  return true;
}

// Removes a service only when it is marked for delete, stopped, without a living process and
// without a lock on its handle file. True means the record is gone and the caller must not use it
// further.
bool reapService(const ServiceRecord& record) {
  if (!record.deletePending) return false;
  if (record.status.state != SERVICE_STOPPED || processAlive(record.status.process)) return false;
  const fs::path handles = handleFile(record.id);
  // Created if absent, so a service without a handle file can still be tested; the file is removed
  // again below.
  int fd = ::open(handles.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A try that does not wait: any lock held through another open of the file makes it fail, and
  // the service stays.
  const bool unused = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  if (!unused) return false;
  std::error_code ignored;
  fs::remove(recordPath(record.name), ignored);
  fs::remove(handles, ignored);
  if (record.status.process.pid != 0) fs::remove(controlSocket(record.id, record.status.process.pid), ignored);
  return true;
}

// More than a lookup: it may rewrite the record as stopped or delete it, so call it inside
// withDatabase. Settling comes first, because reapService asks for a stopped state.
std::optional<ServiceRecord> findService(std::wstring_view name) {
  auto record = readRecord(recordPath(name));
  if (!record) return std::nullopt;
  settleStatus(*record);
  if (reapService(*record)) return std::nullopt;
  return record;
}

std::vector<ServiceRecord> allServices() {
  std::vector<ServiceRecord> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(recordsDir(), error)) {
    // Skips the ".json.new" files of writeService, whose extension is ".new".
    if (entry.path().extension() != ".json") continue;
    auto record = readRecord(entry.path());
    if (!record) continue;
    settleStatus(*record);
    if (reapService(*record)) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

// A record of the same name with another id counts as not found, so a caller that kept an id
// cannot act on a service that took over the name.
std::optional<ServiceRecord> serviceById(std::wstring_view name, std::uint64_t id) {
  auto record = findService(name);
  if (!record || record->id != id) return std::nullopt;
  return record;
}

}  // namespace standin::scm
