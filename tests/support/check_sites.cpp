#include "support/check_sites.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace quenfold::testing {
namespace {
std::vector<std::string> sourceLines(const std::string& unit) {
  const std::string path = std::string(QUENFOLD_SOURCE_DIR) + "/setup/" + unit;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no source " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::string baseName(const std::string& unit) { return unit.substr(unit.find_last_of('/') + 1); }
}  // namespace

CheckSite checkSite(const std::string& unit, const std::string& text, int occurrence) {
  const auto lines = sourceLines(unit);
  const std::string quoted = "\"" + text + "\"";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(quoted) == std::string::npos || --occurrence > 0) continue;
    // The call begins on the nearest line at or above that names a raiser.
    for (std::size_t j = i + 1; j-- > 0;) {
      if (lines[j].find("require(") != std::string::npos || lines[j].find("fail(") != std::string::npos)
        return CheckSite{baseName(unit), static_cast<std::int32_t>(j + 1)};
    }
    break;
  }
  throw std::runtime_error("no check \"" + text + "\" in " + unit);
}

CheckSite sourceSite(const std::string& unit, const std::string& snippet) {
  const auto lines = sourceLines(unit);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(snippet) != std::string::npos) return CheckSite{baseName(unit), static_cast<std::int32_t>(i + 1)};
  throw std::runtime_error("no line \"" + snippet + "\" in " + unit);
}

}  // namespace quenfold::testing
