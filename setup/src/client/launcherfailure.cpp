#include "src/client/launcherfailure.h"

namespace QuenfoldLauncher {

std::string sourceBaseName(std::string_view file) {
  auto separator = file.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? file : file.substr(separator + 1));
}

ReleasePredicateFailure::ReleasePredicateFailure(const std::source_location& location)
    : std::runtime_error("Invalid signed release."),
      file(sourceBaseName(location.file_name())),
      line(static_cast<std::int32_t>(location.line())) {}

void require(bool condition, const std::source_location& location) {
  if (!condition) throw ReleasePredicateFailure(location);
}

}  // namespace QuenfoldLauncher
