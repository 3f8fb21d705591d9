#include "launcher/NativeHost/uninstall/purge_inventory_budget.h"

#include <algorithm>
#include <string>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_json_number.h"
#include "src/client/launcherrelease.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {
namespace {
using nlohmann::json;
using QuenfoldSetupMaintenance::Object;
using QuenfoldSetupMaintenance::ObjectMap;

constexpr std::uint64_t kMaxRecords = 500000;
constexpr std::uint64_t kMaxFileSize = 68719476736ull;  // 2^36

constexpr const char* kDirectoryKind = "directory";
constexpr const char* kContentKind = "sha256";
constexpr const char* kVersionKind = "ntfs-usn-v1";

bool lowerHexDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The library's typed read; a floating-point value T cannot hold is refused, not converted.
template <class T>
T number(const json& value) {
  const auto read = QuenfoldFullPurge::readNumber<T>(value);
  require(read.has_value(), "Inventory number within its type");
  return *read;
}
}  // namespace

json encodeInventory(const ObjectMap& objects) {
  json records = json::array();
  for (const auto& [key, object] : objects) {
    const char* kind = object.directory ? kDirectoryKind : object.hashed ? kContentKind : kVersionKind;
    records.push_back(json::array({object.name, object.directory, object.size, object.digest,
                                   object.identity.volumeSerial, object.identity.fileIndexHigh,
                                   object.identity.fileIndexLow, kind}));
  }
  return records;
}

ObjectMap decodeInventory(const json& value) {
  require(value.is_array() && value.size() <= kMaxRecords, "Bounded inventory records");
  ObjectMap objects;
  for (const json& record : value) {
    require(record.is_array() && record.size() == 8, "Eight-element inventory record");
    Object object;
    object.name = record[0].get<std::string>();
    object.directory = record[1].get<bool>();
    object.size = number<std::uint64_t>(record[2]);
    object.digest = record[3].get<std::string>();
    object.identity.volumeSerial = number<std::uint32_t>(record[4]);
    object.identity.fileIndexHigh = number<std::uint32_t>(record[5]);
    object.identity.fileIndexLow = number<std::uint32_t>(record[6]);
    const std::string kind = record[7].get<std::string>();
    require(object.directory ? kind == kDirectoryKind : kind == kContentKind || kind == kVersionKind, "Inventory record kind");
    object.hashed = kind != kVersionKind;
    if (!object.name.empty()) QuenfoldLauncher::validateReleasePath(object.name);
    require(object.directory ? object.size == 0 && object.digest.empty()
                             : object.size <= kMaxFileSize && lowerHexDigest(object.digest),
            "Inventory record size and digest");
    std::string key = QuenfoldLauncher::lowerAscii(object.name);
    require(objects.try_emplace(std::move(key), std::move(object)).second, "Distinct inventory keys");
  }
  require(objects.empty() || objects.contains(""), "Inventory holds its root");
  return objects;
}

void InventoryBudget::add(std::uint64_t objectCount, std::uint64_t byteCount) {
  require(objectCount <= kBudgetObjects && objects <= kBudgetObjects - objectCount, "Inventory budget objects");
  require(byteCount <= kBudgetBytes && bytes <= kBudgetBytes - byteCount, "Inventory budget bytes");
  objects += objectCount;
  bytes += byteCount;
}

void InventoryBudget::add(const ObjectMap& inventory) {
  for (const auto& [key, object] : inventory) add(1, key.size() + object.name.size() + object.digest.size());
}

}  // namespace QuenfoldFullPurgeNative
