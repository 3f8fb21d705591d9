#include "launcher/NativeHost/setupmaintenanceresources.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenancejournal.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupMaintenance {
namespace {

constexpr std::string_view kInstallation = "installation/";
// The identity's three numbers at their widest, so the budget holds for any identity.
constexpr std::uint32_t kWidestIdentity = 4294967295;

// Adds `size` to the staged bytes unless that passes the staging bound.
bool stage(std::uint64_t& disk, std::uint64_t size) {
  if (size > kStagingSizeBound || size > kStagingSizeBound - disk) return false;
  disk += size;
  return true;
}

bool replacementFile(std::string_view name) { return name.starts_with(kInstallation); }

}  // namespace

std::uint64_t transactionBudget(const Tree& tree, const QuenfoldSetupArchive::Archive& archive) {
  std::uint64_t budget = kJournalBudgetBase;
  std::string_view reference;
  Object widest;
  widest.identity = Detail::Identity{kWidestIdentity, kWidestIdentity, kWidestIdentity};
  for (const auto& [path, object] : tree.objects) {
    // The record exactly as the journal writes it (compact JSON, front-coded against the
    // previous name as found), with the identity at its widest.
    widest.name = object.name;
    widest.directory = object.directory;
    widest.size = object.size;
    widest.digest = object.digest;
    const std::uint64_t length = compactRecord(widest, reference).dump().size();
    if (budget > kJournalBudgetLimit || (kJournalBudgetLimit - budget) / 2 < length + 1)
      Detail::fail("Complete old/new transaction journal budget", 13);
    // Once for the old inventory and once for the new, each with its separator.
    budget += 2 * (length + 1);
    reference = object.name;
  }
  for (const auto& entry : archive.entries) {
    if (!replacementFile(entry.name)) continue;
    const std::string rel = entry.name.substr(kInstallation.size());
    QuenfoldLauncher::validateReleasePath(rel);
    const std::uint64_t growth =
        (static_cast<std::uint64_t>(std::count(rel.begin(), rel.end(), '/')) + 1) * kJournalGrowthPerComponent;
    if (kJournalBudgetLimit - budget < growth) Detail::fail("Embedded journal growth budget", 13);
    budget += growth;
  }
  return budget;
}

ResourceNeeds resourceNeeds(const Tree& tree, const QuenfoldSetupArchive::Archive& archive) {
  transactionBudget(tree, archive);
  ResourceNeeds needs;
  needs.memory = (static_cast<std::uint64_t>(tree.objects.size()) + kMemoryBaseObjects) * kMemoryPerObject;
  needs.disk = kDiskBase;
  for (const auto& [path, object] : tree.objects)
    Detail::require(stage(needs.disk, object.size), "Bounded upgrade staging size");
  for (const auto& entry : archive.entries) {
    if (entry.name.size() <= 12 || !replacementFile(entry.name)) continue;
    Detail::require(stage(needs.disk, entry.data.size()), "Bounded embedded staging size");
  }
  return needs;
}

void admitResources(const ResourceNeeds& needs, std::uint64_t availablePhysical, std::uint64_t freeBytes) {
  if (availablePhysical < needs.memory) Detail::fail("Memory for complete recoverable maintenance", ERROR_NOT_ENOUGH_MEMORY);
  if (freeBytes < needs.disk)
    Detail::fail("Space for complete copy and recovery journal before quiescence", ERROR_DISK_FULL);
}

void upgradeResources(const Tree& tree, const QuenfoldSetupArchive::Archive& archive, const std::wstring& stagingFolder,
                      std::uint64_t reclaimable) {
  const ResourceNeeds needs = resourceNeeds(tree, archive);
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof(memory);
  if (!GlobalMemoryStatusEx(&memory)) Detail::fail("Maintenance available memory", GetLastError());
  ULARGE_INTEGER free{};
  if (!GetDiskFreeSpaceExW(Detail::native(stagingFolder).c_str(), &free, nullptr, nullptr))
    Detail::fail("Maintenance staging free space", GetLastError());
  admitResources(needs, memory.ullAvailPhys, Detail::saturatingAdd(free.QuadPart, reclaimable));
}

}  // namespace QuenfoldSetupMaintenance
