#include "support/eventlog.h"

#include <nlohmann/json.hpp>

#include "support/machine_fixture.h"

namespace quenfold::testing {
std::vector<EventRecord> eventLog(const std::filesystem::path& machine) {
  std::vector<EventRecord> records;
  // A record still being appended by another process is read on a later look.
  for (const std::string& line : completeLines(machine / "machine" / "eventlog" / "records.jsonl")) {
    auto j = nlohmann::json::parse(line);
    EventRecord r;
    r.source = j.at("source");
    r.type = j.at("type");
    r.category = j.at("category");
    r.eventId = j.at("eventId");
    if (!j.at("user").is_null()) r.user = j.at("user").get<std::string>();
    r.strings = j.at("strings").get<std::vector<std::string>>();
    r.data = j.at("data");
    r.pid = j.at("pid");
    records.push_back(std::move(r));
  }
  return records;
}

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << "{" << failure.stage << ", " << failure.code << "}";
}

std::vector<Failure> failures(const std::filesystem::path& machine) {
  std::vector<Failure> found;
  for (const auto& record : eventLog(machine))
    if (record.eventId == 1001 && record.strings.size() >= 3) found.push_back({record.strings[1], record.strings[2]});
  return found;
}
}  // namespace quenfold::testing
