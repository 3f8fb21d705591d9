#include "support/check_sites.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quenfold::testing {
ReleaseSite checkSite(const std::string& source, const std::string& check) {
  std::ifstream in(std::string(QUENFOLD_SOURCE_DIR) + "/" + source);
  EXPECT_TRUE(in.good()) << source;
  ReleaseSite site{source.substr(source.find_last_of('/') + 1), 0};
  int found = 0;
  std::string line;
  for (std::int32_t number = 1; std::getline(in, line); ++number) {
    if (line.find('"' + check + '"') == std::string::npos) continue;
    site.line = number;
    ++found;
  }
  EXPECT_EQ(found, 1) << "check \"" << check << "\" in " << source;
  return site;
}
}  // namespace quenfold::testing
