#include "support/check_sites.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace quenfold::testing {
namespace {
std::vector<std::string> sourceLines(const std::string& source) {
  std::ifstream in(std::string(QUENFOLD_SOURCE_DIR) + "/" + source);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::string baseName(const std::string& source) { return source.substr(source.find_last_of('/') + 1); }
}  // namespace

std::int32_t checkLine(const std::string& source, std::string_view check, int occurrence) {
  const auto lines = sourceLines(source);
  const std::string quoted = "\"" + std::string(check) + "\"";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(quoted) == std::string::npos || occurrence-- > 0) continue;
    // A call written over several lines reports the line of the raiser's name.
    for (std::size_t at = i + 1; at-- > 0;) {
      for (const char* raiser : {"require(", "requireCall(", "requireAccepted(", "fail(", "failCode(", "failWin32(",
                                 "refuse(", "failCall(", "failWalk("})
        if (lines[at].find(raiser) != std::string::npos) return static_cast<std::int32_t>(at + 1);
    }
    break;
  }
  ADD_FAILURE() << "no check \"" << check << "\" in " << source;
  return 0;
}

CheckSite checkSite(const std::string& source, std::string_view check, int occurrence) {
  return CheckSite{baseName(source), checkLine(source, check, occurrence)};
}

CheckSite sourceSite(const std::string& source, std::string_view snippet) {
  const auto lines = sourceLines(source);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(snippet) != std::string::npos) return CheckSite{baseName(source), static_cast<std::int32_t>(i + 1)};
  ADD_FAILURE() << "no line \"" << snippet << "\" in " << source;
  return {};
}

}  // namespace quenfold::testing
