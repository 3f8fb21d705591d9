// System fixture evidence: the objects of the maintenance-workers folder
// {ba2d8160-1fba-42f3-a235-f6d5626b5686} other than its worker are preserved test fixtures,
// listed with their fingerprints in the manifest of the private V13 evidence folder, whose
// SHA-256 and totals are built in. Only the first such name engages it; the manifest and every
// preserved copy are then proved and kept open while the purge runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldFullPurgeNative {

// What the manifest must be: its SHA-256 (64 lower-case hex digits), its number of records,
// of file records, and the sum of the file records' sizes.
struct FixtureManifest {
  std::string_view digest;
  std::uint64_t records;
  std::uint64_t files;
  std::uint64_t bytes;
};

FixtureManifest builtInFixtureManifest();

// The V13 folder: <ProgramFiles>\QuenfoldPurgeEvidence20261019V13.
std::wstring systemFixtureFolder();

// The name (relative to the workers root, any letter case) lies in the fixture folder and is
// not its worker.
bool systemFixtureEntry(std::string_view name);

// The manifest's records, keyed by their names in lower case.
QuenfoldSetupMaintenance::ObjectMap parseSystemFixtureRecords(const nlohmann::json& entries);

// False when there are no records or none of the object's name; true when the object matches
// its record; a record it does not match raises.
bool systemFixtureEvidence(const QuenfoldSetupMaintenance::Object& object, const QuenfoldSetupMaintenance::ObjectMap* records);

class SystemFixtureEvidence {
 public:
  // Opens the V13 folder and proves its manifest against `manifest`.
  explicit SystemFixtureEvidence(const FixtureManifest& manifest = builtInFixtureManifest());
  SystemFixtureEvidence(const SystemFixtureEvidence&) = delete;
  SystemFixtureEvidence& operator=(const SystemFixtureEvidence&) = delete;

  // Proves the live object against its record and its preserved copy against both, and holds
  // the copy open.
  void retainCopy(const QuenfoldSetupMaintenance::Object& object);

  std::wstring folder;
  QuenfoldSetupMaintenance::ObjectMap records;
  // The folder, the manifest, then each retained copy in the order retained.
  std::vector<QuenfoldLauncher::Handle> handles;
};

}  // namespace QuenfoldFullPurgeNative
