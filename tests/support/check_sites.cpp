#include "support/check_sites.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quenfold::testing {

int checkLine(const std::string& source, const std::string& check, int occurrence) {
  std::ifstream in(std::string(QUENFOLD_SOURCE_DIR) + "/" + source);
  EXPECT_TRUE(in.good()) << source;
  const std::string quoted = "\"" + check + "\"";
  std::string line;
  for (int number = 1; std::getline(in, line); ++number)
    if (line.find(quoted) != std::string::npos && occurrence-- == 0) return number;
  ADD_FAILURE() << "no check " << quoted << " in " << source;
  return 0;
}

}  // namespace quenfold::testing
