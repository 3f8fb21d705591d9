#include "launcher/NativeHost/setupmaintenancerecords.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "launcher/MachineBroker/storage.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr std::uint64_t kSignatureSize = 64;

bool startsWith(std::span<const std::uint8_t> whole, std::span<const std::uint8_t> part) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace

nlohmann::json metadata(std::span<const std::uint8_t> bytes, std::uint64_t bound) {
  Detail::require(bytes.size() <= bound, "Bounded installation maintenance metadata");
  std::set<std::string> keys;
  const auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    Detail::require(depth <= 1, "Flat installation maintenance metadata");
    if (event == nlohmann::json::parse_event_t::key)
      Detail::require(keys.insert(parsed.get<std::string>()).second, "Distinct installation metadata fields");
    return true;
  };
  return nlohmann::json::parse(bytes.begin(), bytes.end(), callback, true, false);
}

InstallationJournal updateJournal(std::span<const std::uint8_t> bytes) {
  const nlohmann::json record = metadata(bytes, kJournalBound);
  Detail::require(record.is_object() && record.size() == 2 && record.contains("operation") &&
                      record.contains("versionId"),
                  "Exact installation journal fields");
  InstallationJournal journal{record.at("operation").get<std::string>(), record.at("versionId").get<std::string>()};
  Detail::require(versionId(journal.versionId), "Canonical installation journal id");
  return journal;
}

InstallationJournal initialJournal(const Tree& tree, const std::wstring& root, const std::string& path) {
  const auto envelope = tree.bytes(path, kProtectedRecordBound);
  return updateJournal(QuenfoldBroker::decodeMachineProtectedState(envelope, root, "initial-install.json"));
}

std::vector<std::uint8_t> intentBase64(const std::string& text, std::uint64_t bound) {
  Detail::require(!text.empty() && text.size() <= (4 * bound) / 3 + 4 && text.size() % 4 == 0 &&
                      text.find_first_not_of(kBase64Alphabet) == std::string::npos,
                  "Bounded intent base64");
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  Detail::require(text.find('=') >= text.size() - pad, "Canonical intent base64 padding");
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  // Text that passed the two checks above (alphabet, whole quads, padding only at the end)
  // always decodes to this length; they refuse first whatever this one would.
  const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  Detail::require(decoded >= 0 && static_cast<std::size_t>(decoded) == out.size() &&
                      static_cast<std::size_t>(decoded) >= pad,
                  "Decode intent envelope");
  out.resize(out.size() - pad);
  Detail::require(out.size() <= bound, "Bounded decoded intent envelope");
  return out;
}

std::wstring installationRoot(const std::wstring& productRoot, const std::string& name) {
  return QuenfoldLauncher::joinPath(productRoot, QuenfoldLauncher::widen(name));
}

std::set<std::string> pendingInstallations(const Tree& tree, const std::wstring& productRoot, const std::string& name,
                                           const QuenfoldLauncher::ReleasePolicy& policy, AdmittedSet& admitted) {
  const std::string container = name + "/staging-intents";
  if (Detail::holds(tree, container)) {
    Detail::require(tree.at(container).directory, "Staging intent container type");
    addPath(admitted, container);
  }
  QuenfoldLauncher::ReleasePolicy effective = policy;
  effective.minimumSequence = 1;
  const std::wstring root = installationRoot(productRoot, name);
  const char* entrypoint = name == "launcher" ? "Quenfold.Launcher.exe" : "Quenfold.exe";

  std::set<std::string> pending;
  std::size_t count = 0;
  std::uint64_t total = 0;
  const std::string prefix = container + "/";
  for (const auto* entry : Detail::below(tree, prefix)) {
    const std::string& path = entry->first;
    const Object& object = entry->second;
    const std::string_view rest = Detail::foundName(*entry, prefix.size());
    ++count;
    Detail::require(!object.directory && rest.size() >= 37 && versionId(rest.substr(0, 32)) &&
                        rest.substr(32, 5) == ".json" && count <= kIntentObjects,
                    "Bounded canonical staging intent object");
    const bool published = rest.size() == 37;
    const bool unpublished =
        rest.size() == 74 && rest[37] == '.' && versionId(rest.substr(38, 32)) && rest.ends_with(".tmp");
    Detail::require(published || unpublished, "Canonical unpublished staging intent");
    Detail::require(object.size <= kIntentFileBound && object.size <= kIntentAggregateBound - total,
                    "Aggregate staging intent bytes");
    total += object.size;

    const std::string id(rest.substr(0, 32));
    const std::string stage = name + "/staging/" + id;
    const std::string version = name + "/versions/" + id;
    if (unpublished) {
      Detail::require(!Detail::holds(tree, stage) && !Detail::holds(tree, version),
                      "Unpublished intent cannot own bundle bytes");
    } else {
      const auto envelope = tree.bytes(path, kIntentFileBound);
      const auto record =
          metadata(QuenfoldBroker::decodeMachineProtectedState(envelope, root, "staging-intent.json"), kIntentRecordBound);
      // A schema version that is no number at all ("1", true, null) is no exact intent; a number
      // is read as every integer of a release record is, so 1.0 fails that reader's own check.
      Detail::require(record.is_object() && record.size() == 4 && record.contains("schemaVersion") &&
                          record.at("schemaVersion").is_number() &&
                          QuenfoldLauncher::releaseInteger(record.at("schemaVersion")) == 1 &&
                          record.contains("versionId") && record.at("versionId") == id && record.contains("manifest") &&
                          record.contains("signature"),
                      "Exact protected staging intent");
      const auto manifest = intentBase64(record.at("manifest").get<std::string>(), kManifestBound);
      const auto signature = intentBase64(record.at("signature").get<std::string>(), kSignatureBound);
      const auto release = QuenfoldLauncher::verifyRelease(manifest, signature, effective);
      Detail::require(release.entrypoint == entrypoint, "Inert intent channel/role");
      const bool staged = Detail::holds(tree, stage);
      const bool moved = Detail::holds(tree, version);
      Detail::require(!(staged && moved), "Pending bundle cannot occupy two locations");
      pending.insert(id);
      if (staged) partialEnvelope(tree, stage, release, manifest, signature, admitted);
      if (moved)
        Detail::require(tree.at(version + "/release-manifest.json").digest == Detail::hash(manifest),
                        "Moved pending bundle agrees with protected intent");
    }
    addPath(admitted, path);
  }

  const std::string stages = name + "/staging/";
  for (const auto& stage : children(tree, name + "/staging"))
    Detail::require(pending.contains(stage.substr(stages.size())), "Every pending stage has authenticated ownership");
  return pending;
}

void partialEnvelope(const Tree& tree, const std::string& stage, const QuenfoldLauncher::VerifiedRelease& release,
                     std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> signature,
                     AdmittedSet& admitted) {
  std::map<std::string, std::uint64_t, PathLess> expected{{"release-manifest.json", manifest.size()},
                                                          {"release-manifest.sig", kSignatureSize}};
  for (const auto& listed : release.files)
    expected.emplace("payload/" + listed.path, static_cast<std::uint64_t>(listed.size));
  std::set<std::string, PathLess> directories{"", "payload"};
  for (const auto& [path, size] : expected)
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      directories.insert(path.substr(0, slash));

  std::vector<const ObjectMap::value_type*> entries;
  if (const auto own = tree.objects.find(stage); own != tree.objects.end()) entries.push_back(&*own);
  const auto inside = Detail::below(tree, stage + "/");
  entries.insert(entries.end(), inside.begin(), inside.end());
  for (const auto* entry : entries) {
    const std::string rel = entry->first.size() > stage.size() ? entry->first.substr(stage.size() + 1) : std::string();
    const Object& object = entry->second;
    const auto listed = expected.find(rel);
    Detail::require(object.directory ? directories.contains(rel)
                                     : listed != expected.end() && object.size <= listed->second,
                    "Exact bounded initial partial inventory");
    addPath(admitted, entry->first);
  }

  const std::pair<const char*, std::span<const std::uint8_t>> metadataFiles[] = {{"release-manifest.json", manifest},
                                                                                  {"release-manifest.sig", signature}};
  for (const auto& [name, authentic] : metadataFiles) {
    const std::string path = stage + "/" + name;
    if (!Detail::holds(tree, path)) continue;
    Detail::require(startsWith(authentic, tree.bytes(path, kManifestBound)),
                    "Partial metadata agrees with authenticated original seed");
  }
}

void partialBootstrap(const Tree& tree, const std::string& stage, const QuenfoldLauncher::VerifiedRelease& seed,
                      AdmittedSet& admitted) {
  const auto signature = tree.bytes("bootstrap/launcher/release-manifest.sig", kSignatureBound);
  const auto manifest = tree.bytes("bootstrap/launcher/release-manifest.json", kManifestBound);
  partialEnvelope(tree, stage, seed, manifest, signature, admitted);
}

}  // namespace QuenfoldSetupMaintenance
