#include "support/check_sites.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace quenfold::testing {
namespace fs = std::filesystem;

int checkLine(const std::string& unit, const std::string& check) {
  // This file is tests/support/check_sites.cpp: the product lies in setup/ beside tests/.
  const fs::path setup = fs::path(__FILE__).parent_path().parent_path().parent_path() / "setup";
  fs::path source;
  for (const auto& entry : fs::recursive_directory_iterator(setup))
    if (entry.path().filename() == unit) source = entry.path();
  EXPECT_FALSE(source.empty()) << unit;
  std::ifstream in(source);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string quoted = "\"" + check + "\"";
  int found = 0;
  int count = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(quoted) != std::string::npos) {
      ++count;
      found = static_cast<int>(i);
    }
  EXPECT_EQ(count, 1) << unit << ": " << check;
  if (count != 1) return -1;
  // A call that spans lines is reported at the line where it begins.
  for (int i = found; i >= 0; --i)
    if (lines[i].find("require(") != std::string::npos || lines[i].find("fail(") != std::string::npos) return i + 1;
  ADD_FAILURE() << "no call for " << check;
  return -1;
}
}  // namespace quenfold::testing
