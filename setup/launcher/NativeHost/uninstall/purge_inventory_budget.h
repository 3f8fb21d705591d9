// The captured inventory of a purge root as the sealed plan stores it (a JSON array of fixed
// eight-element records, in key order, bound into the scope by its digest), its strict reader,
// and the budget that bounds all inventories one admission may capture.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

#include "launcher/NativeHost/setupmaintenancetree.h"

namespace QuenfoldFullPurgeNative {

// One record per object, in map order: [name, directory, size, digest, volume serial, file
// index high, file index low, kind], kind "directory", "sha256" (content digest) or
// "ntfs-usn-v1" (version record digest). Checks nothing.
nlohmann::json encodeInventory(const QuenfoldSetupMaintenance::ObjectMap& objects);

// The map, keyed by each name with ASCII letters folded. Raises PredicateFailure (13) for a
// broken rule, the release path failure for a bad name and the JSON library's type error for an
// element of the wrong type. A map that passes survives encoding unchanged, except that a
// directory always comes back hashed.
QuenfoldSetupMaintenance::ObjectMap decodeInventory(const nlohmann::json& value);

inline constexpr std::uint64_t kBudgetObjects = 800000;
inline constexpr std::uint64_t kBudgetBytes = 201326592;  // 192 MiB of keys, names and digests

// One per admission, over every root it captures.
struct InventoryBudget {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;  // key, name and digest lengths of every object added

  // Refuses (PredicateFailure 13, nothing added) what would pass either limit.
  void add(std::uint64_t objectCount, std::uint64_t byteCount);
  // Adds the inventory's objects one at a time in map order; those added before a refusal stay.
  void add(const QuenfoldSetupMaintenance::ObjectMap& inventory);
};

}  // namespace QuenfoldFullPurgeNative
