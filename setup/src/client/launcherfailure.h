// Failures of the release, archive, descriptor and host-entry checks. Every such check
// fails with the same text, "Invalid signed release."; the failure keeps only the base
// name of the source file and the line of the check that refused.
#pragma once

#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace QuenfoldLauncher {

// The text after the last '/' or '\' of a source file name (the whole name without one).
std::string sourceBaseName(std::string_view file);

class ReleasePredicateFailure : public std::runtime_error {
 public:
  explicit ReleasePredicateFailure(const std::source_location& location = std::source_location::current());
  std::string file;
  std::int32_t line;
};

void require(bool condition, const std::source_location& location = std::source_location::current());

}  // namespace QuenfoldLauncher
