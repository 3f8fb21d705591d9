// The process table under M/machine/processes: a record per process, named by pid and
// start time so that a reused pid never reads another process's record.
#include "internal/process_table.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "internal/machine.h"

namespace standin {
namespace {
// Keeps one JSON file per process and serialises access to it between processes. A ProcessKey from
// processKey or selfKey leads to the file's path, and reads and updates hold a lock on a file
// beside it. An update runs the caller's change on the parsed record and renames the result into
// place; exit codes are one field of that record.
std::filesystem::path recordPath(const ProcessKey& key) {
  return machineState("processes") / (std::to_string(key.pid) + "-" + std::to_string(key.start) + ".json");
}

// The lock is on a separate file because each update replaces the record by rename, which would
// leave a lock on the old file. Closing the descriptor releases it.
struct RecordLock {
  explicit RecordLock(const std::filesystem::path& path)
      : fd(::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~RecordLock() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

std::optional<nlohmann::json> readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  // Text that does not parse counts as no record, without an exception.
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}
}  // namespace

std::optional<ProcessKey> processKey(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // Field 22 (start time) counts from the field after the command, which may hold blanks.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips ") ", so the first field read is number 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return ProcessKey{pid, std::stoull(field)};
  }
  return std::nullopt;
}

ProcessKey selfKey() {
  static const ProcessKey key = processKey(getpid()).value_or(ProcessKey{getpid(), 0});
  // A forked child inherits the cached key of its parent, so a differing pid forces a fresh
  // lookup.
  return key.pid == getpid() ? key : processKey(getpid()).value_or(ProcessKey{getpid(), 0});
}

std::optional<nlohmann::json> readProcessRecord(const ProcessKey& key) {
  auto path = recordPath(key);
  RecordLock lock(path);
  return readFile(path);
}

void updateProcessRecord(const ProcessKey& key, const std::function<void(nlohmann::json&)>& change) {
  auto path = recordPath(key);
  RecordLock lock(path);
  nlohmann::json record = readFile(path).value_or(nlohmann::json{{"pid", key.pid}, {"start", key.start}});
  // Runs under the lock: `change` must not read or update the same record, or it would wait for
  // ever.
  change(record);
  auto temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << record.dump();
  }
  // The stream is closed by now, so the rename puts a fully written file in place.
  std::filesystem::rename(temporary, path);
}

std::optional<std::uint32_t> recordedExitCode(const ProcessKey& key) {
  auto record = readProcessRecord(key);
  if (!record || !record->contains("exitCode")) return std::nullopt;
  return (*record)["exitCode"].get<std::uint32_t>();
}

void recordExitCode(std::uint32_t code) {
  updateProcessRecord(selfKey(), [code](nlohmann::json& record) { record["exitCode"] = code; });
}
}  // namespace standin
