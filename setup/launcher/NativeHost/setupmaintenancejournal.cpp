#include "launcher/NativeHost/setupmaintenancejournal.h"

#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupreservations.h"
#include "launcher/NativeHost/uninstall/purge_json_number.h"
#include "src/client/launcherrelease.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {
using nlohmann::json;
using Detail::require;

constexpr std::size_t kJournalDepth = 5;
constexpr std::size_t kJournalObjects = 500000;
constexpr std::size_t kCompactName = 240;
constexpr std::uint64_t kObjectBytes = 68719476736ull;  // 64 GiB

// The JSON library's own conversion to the member's type (a fraction is cut, a boolean reads
// as 0 or 1 in a 32-bit member). A floating-point value whose truncation the type cannot
// hold would make that conversion undefined, and a negative one has no meaning in an
// unsigned member: both are refused before converting.
template <class T>
T number(const json& value) {
  static_assert(std::is_unsigned_v<T>);
  const bool negative = value.is_number_float() && value.get<double>() < 0;
  const std::optional<T> read = negative ? std::nullopt : QuenfoldFullPurge::readNumber<T>(value);
  require(read.has_value(), "Maintenance journal number within its member's range");
  return *read;
}

bool lowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::size_t commonPrefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

void appendRecords(json& records, const ObjectMap& objects) {
  std::string_view previous;
  for (const auto& [key, object] : objects) {
    records.push_back(compactRecord(object, previous));
    previous = object.name;
  }
}

// One inventory array of either schema, in the order it was written.
ObjectMap decodeInventory(const json& records, bool compact) {
  require(records.is_array() && records.size() <= kJournalObjects, "Bounded maintenance journal inventory");
  ObjectMap objects;
  std::string previous;
  for (const json& record : records) {
    Object object;
    if (compact) {
      require(record.is_array() && record.size() == 8 && record[0].is_number_unsigned() && record[1].is_string(),
              "Exact compact maintenance inventory record");
      const auto prefix = record[0].get<json::number_unsigned_t>();
      const auto& suffix = record[1].get_ref<const std::string&>();
      require(prefix <= previous.size() && suffix.size() <= kCompactName && prefix + suffix.size() <= kCompactName,
              "Bounded compact maintenance path");
      std::string name = previous.substr(0, static_cast<std::size_t>(prefix)) + suffix;
      require(commonPrefix(name, previous) == prefix, "Canonical compact maintenance prefix");
      object = decodeObject(json{{"name", std::move(name)}, {"directory", record[2]}, {"size", record[3]},
                                 {"digest", record[4]}, {"volume", record[5]}, {"high", record[6]}, {"low", record[7]}});
    } else {
      object = decodeObject(record);
    }
    previous = object.name;
    std::string key = QuenfoldLauncher::lowerAscii(object.name);
    require(objects.emplace(std::move(key), std::move(object)).second, "Distinct maintenance journal object");
  }
  return objects;
}

bool directoryRoot(const ObjectMap& objects) {
  const auto root = objects.find(std::string());
  return root != objects.end() && root->second.directory;
}

}  // namespace

Journal::Journal(Journal&& other) noexcept
    : mode(other.mode),
      id(std::exchange(other.id, {})),
      package(std::exchange(other.package, {})),
      service(other.service),
      committed(other.committed),
      old(std::exchange(other.old, {})),
      replacement(std::exchange(other.replacement, {})),
      cleanupComplete(other.cleanupComplete) {}

Journal& Journal::operator=(Journal&& other) noexcept {
  if (this != &other) {
    mode = other.mode;
    id = std::exchange(other.id, {});
    package = std::exchange(other.package, {});
    service = other.service;
    committed = other.committed;
    old = std::exchange(other.old, {});
    replacement = std::exchange(other.replacement, {});
    cleanupComplete = other.cleanupComplete;
  }
  return *this;
}

json compactRecord(const Object& object, std::string_view previous) {
  // The names as found, not the folded keys: two neighbours that differ in letter case share
  // fewer bytes than their keys do.
  const std::size_t prefix = commonPrefix(object.name, previous);
  return json::array({static_cast<json::number_unsigned_t>(prefix), object.name.substr(prefix), object.directory,
                      object.size, object.digest, object.identity.volumeSerial, object.identity.fileIndexHigh,
                      object.identity.fileIndexLow});
}

json encodeObject(const Object& object) {
  return json{{"name", object.name},
              {"directory", object.directory},
              {"size", object.size},
              {"digest", object.digest},
              {"volume", object.identity.volumeSerial},
              {"high", object.identity.fileIndexHigh},
              {"low", object.identity.fileIndexLow}};
}

json encode(const Journal& journal) {
  std::string id;
  id.reserve(journal.id.size());
  for (wchar_t unit : journal.id) {
    require(static_cast<std::uint32_t>(unit) <= 127, "ASCII maintenance GUID");
    id += static_cast<char>(unit);
  }
  json old = json::array();
  for (const auto& entry : journal.old) old.push_back(encodeObject(entry.second));
  json replacement = json::array();
  for (const auto& entry : journal.replacement) replacement.push_back(encodeObject(entry.second));
  return json{{"schema", 1},
              {"mode", static_cast<std::uint32_t>(journal.mode)},
              {"id", std::move(id)},
              {"package", journal.package},
              {"service", journal.service},
              {"committed", journal.committed},
              {"old", std::move(old)},
              {"replacement", std::move(replacement)},
              {"cleanupComplete", journal.cleanupComplete}};
}

json encodeJournal(const Journal& journal) {
  Journal scalars;
  scalars.mode = journal.mode;
  scalars.id = journal.id;
  scalars.package = journal.package;
  scalars.service = journal.service;
  scalars.committed = journal.committed;
  scalars.cleanupComplete = journal.cleanupComplete;
  json value = encode(scalars);
  value["schema"] = 2;
  appendRecords(value["old"], journal.old);
  appendRecords(value["replacement"], journal.replacement);
  return value;
}

void fields(const json& value, std::initializer_list<std::string_view> keys) {
  require(value.is_object() && value.size() == keys.size(), "Exact maintenance journal schema");
  for (std::string_view key : keys) require(value.contains(key), "Required maintenance journal field");
}

Object decodeObject(const json& value) {
  fields(value, {"name", "directory", "size", "digest", "volume", "high", "low"});
  Object object;
  object.name = value["name"].get<std::string>();
  object.digest = value["digest"].get<std::string>();
  object.directory = value["directory"].get<bool>();
  object.size = number<std::uint64_t>(value["size"]);
  object.identity.volumeSerial = number<std::uint32_t>(value["volume"]);
  object.identity.fileIndexHigh = number<std::uint32_t>(value["high"]);
  object.identity.fileIndexLow = number<std::uint32_t>(value["low"]);
  if (!object.name.empty()) QuenfoldLauncher::validateReleasePath(object.name);
  require(object.size <= kObjectBytes &&
              (object.directory ? object.size == 0 && object.digest.empty() : lowerHexDigest(object.digest)),
          "Bounded journal object");
  object.hashed = true;
  return object;
}

Journal decodeJournal(std::span<const std::uint8_t> text) {
  require(text.size() <= kJournalTextLimit, "Bounded decrypted maintenance journal");
  // The keys met so far in the object open at each depth; a repeated key would otherwise
  // silently replace the first one.
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t callback = [&keys](int depth, json::parse_event_t event, json& parsed) {
    require(depth >= 0 && static_cast<std::size_t>(depth) <= kJournalDepth, "Bounded maintenance journal depth");
    const auto at = static_cast<std::size_t>(depth);
    if (event == json::parse_event_t::object_start) {
      if (keys.size() < at + 1) keys.resize(at + 1);
      keys[at].clear();
    } else if (event == json::parse_event_t::key && at > 0) {
      require(keys[at - 1].insert(parsed.get<std::string>()).second, "Duplicate maintenance journal key");
    }
    return true;
  };
  const json value = json::parse(text.begin(), text.end(), callback);

  fields(value, {"schema", "mode", "id", "package", "service", "committed", "old", "replacement", "cleanupComplete"});
  Journal journal;
  const auto& id = value["id"].get_ref<const json::string_t&>();
  for (char byte : id) journal.id += static_cast<wchar_t>(static_cast<unsigned char>(byte));
  const std::uint32_t mode = number<std::uint32_t>(value["mode"]);
  journal.package = value["package"].get<std::string>();
  journal.service = value["service"].get<bool>();
  journal.committed = value["committed"].get<bool>();
  journal.cleanupComplete = value["cleanupComplete"].get<bool>();

  const bool compact = value["schema"] == 2;
  require((compact || value["schema"] == 1) && (mode == 1 || mode == 2) && Detail::canonicalGuid(journal.id) &&
              lowerHexDigest(journal.package),
          "Maintenance journal authority fields");
  journal.mode = static_cast<Mode>(mode);

  journal.old = decodeInventory(value["old"], compact);
  journal.replacement = decodeInventory(value["replacement"], compact);

  const bool uninstall = journal.mode == Mode::Uninstall;
  require(directoryRoot(journal.old) &&
              (uninstall ? journal.replacement.empty() || reservationSkeleton(journal.replacement)
                         : directoryRoot(journal.replacement)),
          "Maintenance journal root identities");
  if (!journal.replacement.empty() || hasReservations(journal.old)) sameReservations(journal.old, journal.replacement);
  require(!journal.cleanupComplete || (journal.committed && !uninstall),
          "Maintenance cleanup phase follows upgrade commit");
  return journal;
}

}  // namespace QuenfoldSetupMaintenance
