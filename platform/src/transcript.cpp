// The transcript and answer queues are plain files shared by all processes of a machine,
// changed under an exclusive lock.
#include "internal/transcript.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "internal/machine.h"

namespace standin {
namespace {
struct FileLock {
  explicit FileLock(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~FileLock() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};
}  // namespace

void appendTranscript(const nlohmann::json& entry) {
  auto dir = machineRoot() / "machine";
  FileLock lock(dir / "transcript.lock");
  std::ofstream out(dir / "transcript.jsonl", std::ios::app);
  out << entry.dump() << '\n';
}

std::optional<std::string> takeAnswer(const std::string& kind) {
  auto dir = machineState("answers");
  FileLock lock(dir / (kind + ".lock"));
  auto path = dir / kind;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string first, line;
  std::ostringstream rest;
  if (!std::getline(in, first)) return std::nullopt;
  while (std::getline(in, line)) rest << line << '\n';
  in.close();
  std::ofstream(path, std::ios::trunc) << rest.str();
  return first;
}
}  // namespace standin
