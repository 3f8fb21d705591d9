#include "internal/file_swaps.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "internal/settings.h"
#include "internal/unicode.h"

namespace standin {

std::optional<std::string> swapSourceFor(const WindowsPath& created) {
  const auto setting = machineSetting("swap-created-file");
  if (!setting) return std::nullopt;
  const auto end = setting->find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string pattern = setting->substr(0, end);
  if (!pattern.empty() && pattern.back() == '\r') pattern.pop_back();
  const std::string source = setting->substr(end + 1);
  if (pattern.empty() || source.empty() || !matchesPattern(fromUtf8(pattern), created.text())) return std::nullopt;
  return source;
}

void swapContents(int fd, const std::string& source) {
  std::ifstream in(source, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) return;
  if (::ftruncate(fd, 0) != 0) return;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace standin
