// What an upgrade or repair that stages a replacement needs before it starts: the memory and
// free space to keep the whole previous product as its recovery backup beside the complete
// replacement, and a journal that records both inventories within its size limit. Nothing is
// reserved or written; the checks only refuse early, before the broker is quiesced and while
// the installed product is still untouched.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupmaintenancetree.h"

namespace QuenfoldSetupMaintenance {

struct ResourceNeeds {
  std::uint64_t memory = 0;  // bytes
  std::uint64_t disk = 0;    // bytes
};

inline constexpr std::uint64_t kMemoryBaseObjects = 131072;
inline constexpr std::uint64_t kMemoryPerObject = 4096;
inline constexpr std::uint64_t kDiskBase = 268435456;           // 256 MiB
inline constexpr std::uint64_t kStagingSizeBound = 68719476736;  // 64 GiB
inline constexpr std::uint64_t kJournalBudgetBase = 4194304;
// The longest compact encoding of the maintenance journal that its protection can carry.
inline constexpr std::uint64_t kJournalBudgetLimit = 134152192;
inline constexpr std::uint64_t kJournalGrowthPerComponent = 1024;

// The bytes the run's journal may need: both inventories of the product, front-coded, and the
// growth of every embedded replacement file's path. Refuses beyond the journal's limit.
std::uint64_t transactionBudget(const Tree& tree, const QuenfoldSetupArchive::Archive& archive);

// The memory and disk the run needs; refuses sizes beyond the staging bound.
ResourceNeeds resourceNeeds(const Tree& tree, const QuenfoldSetupArchive::Archive& archive);

// Refuses with 8 when the available physical memory is short, then with 112 when the free
// bytes are; equal figures pass.
void admitResources(const ResourceNeeds& needs, std::uint64_t availablePhysical, std::uint64_t freeBytes);

// The needs of the run measured against the machine, with the free space of the folder in
// which the replacement will be staged and the `reclaimable` bytes that the run frees on that
// volume before it stages (the leftovers of killed runs).
void upgradeResources(const Tree& tree, const QuenfoldSetupArchive::Archive& archive, const std::wstring& stagingFolder,
                      std::uint64_t reclaimable);

}  // namespace QuenfoldSetupMaintenance
