// Machine settings are read on hot paths (the machine clock reads two on every call), so a
// process keeps what it read and asks the host only whether the file changed since. Every
// write of a setting's file moves its change and modification times, so a kept value stands
// while the file's identity, size and both times stay as they were. A modification time
// too close to the moment of reading is not trusted: a write in the same tick of the file
// system's clock could leave the times unmoved, and such a value is read again. Once the
// kept modification time lies in the past, any later write stamps a newer one.
#include "internal/settings.h"

#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "internal/machine.h"

namespace standin {
namespace {

// How much older than the read a modification time must be before a value is kept: far
// more than any file system's timestamp tick.
constexpr long kSettledSeconds = 1;

struct KeptSetting {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};
  timespec modified{};
  std::string value;
};

struct KeptSettings {
  std::mutex lock;
  std::unordered_map<std::string, KeptSetting> byPath;
};

KeptSettings& keptSettings() {
  static auto* kept = new KeptSettings;
  return *kept;
}

bool sameFile(const KeptSetting& kept, const struct stat& info) {
  return kept.device == info.st_dev && kept.inode == info.st_ino && kept.size == info.st_size &&
         kept.changed.tv_sec == info.st_ctim.tv_sec && kept.changed.tv_nsec == info.st_ctim.tv_nsec &&
         kept.modified.tv_sec == info.st_mtim.tv_sec && kept.modified.tv_nsec == info.st_mtim.tv_nsec;
}

std::string trimmed(const std::string& value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::optional<std::string> machineSetting(const std::string& name) {
  const std::string& root = machineRootText();
  const std::string path = root + (!root.empty() && root.back() == '/' ? "" : "/") + "machine/settings/" + name;
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) return std::nullopt;
  KeptSettings& kept = keptSettings();
  {
    std::lock_guard guard(kept.lock);
    if (auto found = kept.byPath.find(path); found != kept.byPath.end() && sameFile(found->second, now))
      return found->second.value;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The status is taken before the bytes: a write after it moves the change time again.
  struct stat read;
  const bool described = ::fstat(fd, &read) == 0;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  KeptSetting entry{read.st_dev, read.st_ino, read.st_size, read.st_ctim, read.st_mtim, trimmed(text)};
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock);
  if (described && entry.modified.tv_sec + kSettledSeconds < clock.tv_sec) {
    std::lock_guard guard(kept.lock);
    kept.byPath[path] = entry;
  }
  return entry.value;
}

bool selectsThisProcess(const std::string& selector) {
  if (selector.rfind("pid:", 0) == 0) return selector.substr(4) == std::to_string(getpid());
  if (selector.rfind("image:", 0) == 0) {
    std::error_code error;
    const auto image = std::filesystem::read_symlink("/proc/self/exe", error);
    return !error && lowered(image.filename().string()) == lowered(selector.substr(6));
  }
  if (selector.rfind("command:", 0) == 0) {
    const std::string wanted = selector.substr(8);
    const std::wstring line = GetCommandLineW();
    return !wanted.empty() && line.find(std::wstring(wanted.begin(), wanted.end())) != std::wstring::npos;
  }
  return false;
}

}  // namespace standin
