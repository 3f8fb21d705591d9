// Reads the machine's event log as the tests see it.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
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

// A failure record (event 1001): its stage and its code text ("error code: 13").
struct Failure {
  std::string stage;
  std::string code;
  bool operator==(const Failure&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Failure& failure);
// The failure records of the machine's event log, in order.
std::vector<Failure> failures(const std::filesystem::path& machine);
}  // namespace quenfold::testing
