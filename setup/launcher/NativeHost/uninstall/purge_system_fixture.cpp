#include "launcher/NativeHost/uninstall/purge_system_fixture.h"

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "launcher/NativeHost/uninstall/purge_preserved_evidence.h"
#include "launcher/NativeHost/uninstall/purge_private_acl.h"
#include "launcher/NativeHost/uninstall/purge_sharded_plan.h"
#include "src/client/launcherrelease.h"
#include "src/client/launcherjsondepth.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using nlohmann::json;

constexpr std::string_view kFixturePrefix = "{ba2d8160-1fba-42f3-a235-f6d5626b5686}/";
constexpr std::uint64_t kManifestLimit = 0x400000;
constexpr std::uint64_t kRecordLimit = 4096;
// The manifest's deepest values are the members of a record of "entries" (manifest, "entries",
// record: depth 3); its fourth member is not read. The rest is margin.
constexpr std::size_t kManifestDepth = 8;
constexpr std::uint64_t kRecordBytes = 0x100000;
constexpr std::uint64_t kFixtureBytes = 0x800000;

// The manifest as it was preserved. Changing any of these makes every machine that holds the
// fixture refuse its maintenance-workers root until the manifest is preserved again.
constexpr FixtureManifest kManifest = {"9c2e5b7a0d4f13e86b1a9c0d5e7f24b8a3c6d1e09f5b7a2c4e8d6f03b1a9c5e7", 6, 4, 9273};

bool unsigned32(const json& value) { return value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu; }

}  // namespace

FixtureManifest builtInFixtureManifest() { return kManifest; }

std::wstring systemFixtureFolder() {
  return QuenfoldLauncher::joinPath(Detail::programFiles(), L"QuenfoldPurgeEvidence20261019V13");
}

bool systemFixtureEntry(std::string_view name) {
  const std::string folded = QuenfoldLauncher::lowerAscii(name);
  return folded.size() >= kFixturePrefix.size() && folded.starts_with(kFixturePrefix) &&
         folded != std::string(kFixturePrefix) + "quenfold.setup.exe";
}

QuenfoldSetupMaintenance::ObjectMap parseSystemFixtureRecords(const json& entries) {
  require(entries.is_array() && !entries.empty() && entries.size() <= kRecordLimit, "Fixture manifest entries");
  QuenfoldSetupMaintenance::ObjectMap records;
  std::uint64_t sum = 0;
  for (const json& element : entries) {
    require(element.is_object() && element.contains("directory") && element["directory"].is_boolean(), "Fixture record kind");
    QuenfoldSetupMaintenance::Object object;
    object.directory = element["directory"].get<bool>();
    require(element.size() == (object.directory ? 2u : 7u), "Fixture record members");
    object.name = element.at("relative").get<std::string>();
    for (char& c : object.name)
      if (c == '\\') c = '/';
    QuenfoldLauncher::validateReleasePath(object.name);
    require(systemFixtureEntry(object.name), "Fixture record inside the fixture folder");
    if (!object.directory) {
      const json& bytes = element.at("bytes");
      const json& digest = element.at("sha256");
      require(bytes.is_number_unsigned() && bytes.get<std::uint64_t>() <= kRecordBytes && digest.is_string() &&
                  digestText(digest.get<std::string>()) && sum + bytes.get<std::uint64_t>() <= kFixtureBytes &&
                  unsigned32(element.at("volume")) && unsigned32(element.at("indexHigh")) && unsigned32(element.at("indexLow")),
              "Fixture file record bounds");
      sum += bytes.get<std::uint64_t>();
      object.size = bytes.get<std::uint64_t>();
      object.digest = digest.get<std::string>();
      object.identity = {element["volume"].get<std::uint32_t>(), element["indexHigh"].get<std::uint32_t>(),
                         element["indexLow"].get<std::uint32_t>()};
    }
    const std::string key = QuenfoldLauncher::lowerAscii(object.name);
    require(records.emplace(key, std::move(object)).second, "Unique fixture records");
  }
  return records;
}

bool systemFixtureEvidence(const QuenfoldSetupMaintenance::Object& object, const QuenfoldSetupMaintenance::ObjectMap* records) {
  if (records == nullptr) return false;
  const auto found = records->find(object.name);
  if (found == records->end()) return false;
  const auto& record = found->second;
  require(object.directory == record.directory && object.size == record.size, "Fixture object kind and size");
  if (object.directory) return true;
  require(object.hashed && object.digest == record.digest && object.identity == record.identity,
          "Fixture object digest and identity");
  return true;
}

SystemFixtureEvidence::SystemFixtureEvidence(const FixtureManifest& manifest) : folder(systemFixtureFolder()) {
  auto directory = Detail::open(folder, true, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ);
  PurgeCustody::privateAcl(directory.get());
  handles.push_back(std::move(directory));

  const std::wstring path = QuenfoldLauncher::joinPath(folder, L"PRESERVATION.PRIVATE.json");
  auto file = Detail::open(path, false, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ);
  CacheAuthority::inspect(file.get(), QuenfoldMachineStorage::ObjectRole::SealedFile);
  Detail::streams(path);
  const auto bytes = Detail::read(file.get(), kManifestLimit);
  require(Detail::hash(bytes) == manifest.digest, "Preserved fixture manifest digest");
  const json value = QuenfoldLauncher::parseBoundedJson(
      bytes, [](std::size_t depth) { require(depth <= kManifestDepth, "Bounded fixture manifest depth"); });
  require(value.is_object() && value.size() == 4 && value.at("sourceMutations") == 0 &&
              QuenfoldSetupStorage::equalPath(Detail::wideName(value.at("destination").get<std::string>()), folder),
          "Preserved fixture manifest form");
  records = parseSystemFixtureRecords(value.at("entries"));
  std::uint64_t files = 0;
  std::uint64_t sum = 0;
  for (const auto& [key, record] : records)
    if (!record.directory) {
      ++files;
      sum += record.size;
    }
  require(records.size() == manifest.records && files == manifest.files && sum == manifest.bytes, "Preserved fixture totals");
  handles.push_back(std::move(file));
}

void SystemFixtureEvidence::retainCopy(const QuenfoldSetupMaintenance::Object& object) {
  require(systemFixtureEvidence(object, &records), "Retained fixture copy has its record");
  auto copy = openPreservedCopy(folder, object);
  if (!object.directory)
    require(Detail::length(copy.get()) == object.size && Detail::hash(copy.get()) == object.digest, "Retained fixture copy unchanged");
  handles.push_back(std::move(copy));
}

}  // namespace QuenfoldFullPurgeNative
