// The maintenance journal: the record of one machine maintenance transaction, written down
// before every step that must survive an interruption and read back when a run finds an
// interrupted one. Its text is compact JSON. The codec writes one layout (schema 2, with
// front-coded inventory entries) and reads two (schema 1, one object per entry, and schema
// 2). Decoding is strict: a text that breaks any key, type, bound or cross-field rule is
// refused whole, and nothing of it is returned.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setupmaintenance.h"
#include "launcher/NativeHost/setupmaintenancetree.h"

namespace QuenfoldSetupMaintenance {

struct Journal {
  Mode mode = Mode::Install;
  std::wstring id;      // the transaction's braced upper-case GUID
  std::string package;  // SHA-256 of the Setup package that started it, lower-case hex
  bool service = false;    // the broker service existed when the transaction began
  bool committed = false;  // the product root and the staged replacement have been swapped
  ObjectMap old;           // the product root as scanned at the start
  ObjectMap replacement;   // the staged replacement root
  bool cleanupComplete = false;  // the retired product was cleaned up after an upgrade commit

  Journal() = default;
  Journal(const Journal&) = default;
  Journal& operator=(const Journal&) = default;
  // A moved-from journal keeps empty texts and empty maps.
  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  ~Journal() = default;
};

inline constexpr std::size_t kJournalTextLimit = 134217728;  // 128 MiB

// Schema 1 form of one inventory entry.
nlohmann::json encodeObject(const Object& object);
// The stored (schema 2) record of one inventory entry, front-coded against the name of the
// entry written before it in the same array ("" for the first). The transaction's journal
// budget counts these very records.
nlohmann::json compactRecord(const Object& object, std::string_view previous);
// Schema 1 layout of a whole journal; serves encodeJournal only, never stored itself.
nlohmann::json encode(const Journal& journal);
// The stored layout (schema 2).
nlohmann::json encodeJournal(const Journal& journal);
Journal decodeJournal(std::span<const std::uint8_t> text);
// One entry from its schema 1 object (schema 2 records are expanded into that form first).
Object decodeObject(const nlohmann::json& value);
// The value is an object with exactly these members.
void fields(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

}  // namespace QuenfoldSetupMaintenance
