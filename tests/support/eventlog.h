// Reads the machine's event log as the tests see it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenfold::testing {
struct EventRecord {
  std::string source;
  int type = 0;
  int category = 0;
  unsigned eventId = 0;
  std::optional<std::string> user;  // the SID text
  std::vector<std::string> strings;
  std::string data;  // hex
  unsigned pid = 0;
};
std::vector<EventRecord> eventLog(const std::filesystem::path& machine);
}  // namespace quenfold::testing
