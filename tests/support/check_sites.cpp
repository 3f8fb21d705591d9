#include "support/check_sites.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quenfold::testing {

std::int32_t checkLine(const std::string& source, std::string_view check) {
  std::ifstream in(std::string(QUENFOLD_SOURCE_DIR) + "/setup/" + source);
  EXPECT_TRUE(in.good()) << "no product source " << source;
  const std::string quoted = "\"" + std::string(check) + "\"";
  std::int32_t found = 0, number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(quoted) == std::string::npos) continue;
    EXPECT_EQ(found, 0) << quoted << " appears more than once in " << source;
    found = number;
  }
  EXPECT_NE(found, 0) << quoted << " is not in " << source;
  return found;
}

}  // namespace quenfold::testing
