#include "launcher/NativeHost/setupmaintenanceinstallations.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <vector>

#include "launcher/MachineBroker/storage.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenancerecords.h"

namespace QuenfoldSetupMaintenance {
namespace {

constexpr std::size_t kTemporaries = 16;
constexpr std::string_view kSeedManifest = "bootstrap/launcher/release-manifest.json";

// A direct child of an installation root that looks like the temporary of an atomic write of
// one of its three records: "<base>.<anything>.tmp". Each state judges these with checks of its
// own, so the judgement stays with the caller.
struct Temporary {
  const std::string* path;
  std::string_view base;
  bool canonical;  // a file named exactly "<base>.<version id>.tmp"
  bool inert;      // within the size of the record it would replace
};

std::vector<Temporary> temporaries(const Tree& tree, const std::string& name) {
  static constexpr std::string_view kBases[] = {"current.json", "initial-install.json", "journal.json"};
  std::vector<Temporary> out;
  const std::string prefix = name + "/";
  for (const auto* entry : Detail::below(tree, prefix)) {
    const std::string_view rest = std::string_view(entry->first).substr(prefix.size());
    if (rest.find('/') != std::string_view::npos || !rest.ends_with(".tmp")) continue;
    const std::string_view found = Detail::foundName(*entry, prefix.size());
    for (const auto base : kBases) {
      if (!rest.starts_with(base) || rest.size() <= base.size() || rest[base.size()] != '.') continue;
      // Canonical is the exact name the writer gives, judged as found, not as folded.
      const bool canonical = !entry->second.directory && found.size() == base.size() + 1 + 32 + 4 &&
                             found.starts_with(base) && found[base.size()] == '.' &&
                             versionId(found.substr(base.size() + 1, 32)) && found.ends_with(".tmp");
      const std::uint64_t bound = base == "journal.json" ? kJournalBound : kProtectedRecordBound;
      out.push_back({&entry->first, base, canonical, entry->second.size <= bound});
      break;
    }
  }
  return out;
}

bool oneOf(const std::string& operation, std::initializer_list<std::string_view> accepted) {
  for (const auto candidate : accepted)
    if (operation == candidate) return true;
  return false;
}

InstallationJournal readJournal(const Tree& tree, const std::string& path) {
  return updateJournal(tree.bytes(path, kJournalBound));
}

}  // namespace

template <class Publisher>
void installed(const Tree& tree, const std::wstring& productRoot, const std::string& name,
               const QuenfoldLauncher::ReleasePolicy& policy, const QuenfoldLauncher::VerifiedRelease& seed,
               AdmittedSet& admitted, std::span<const std::string_view> pins) {
  if (!Detail::holds(tree, name)) return;
  Detail::require(tree.at(name).directory, "Maintenance installation root type");
  addPath(admitted, name);
  const std::string lock = name + "/update.lock";
  if (Detail::holds(tree, lock)) {
    file(tree, lock, 0, Detail::hash(std::span<const std::uint8_t>{}));
    addPath(admitted, lock);
  }
  for (const char* container : {"/staging", "/versions", "/quarantine"}) {
    const std::string path = name + container;
    if (!Detail::holds(tree, path)) continue;
    Detail::require(tree.at(path).directory, "Maintenance installation container type");
    addPath(admitted, path);
  }
  const std::string current = name + "/current.json";
  if (!Detail::holds(tree, current))
    return initialInstallation<Publisher>(tree, productRoot, name, policy, seed, admitted, pins);
  Detail::require(Detail::holds(tree, lock), "Maintenance installation update lock");

  const std::wstring root = installationRoot(productRoot, name);
  const auto state = QuenfoldBroker::decodeMachineInstallState(tree.bytes(current, kProtectedRecordBound), root);
  addPath(admitted, current);
  addPath(admitted, name + "/versions");

  std::map<std::string, QuenfoldLauncher::VerifiedRelease> recorded;
  const std::string versions = name + "/versions/";
  for (const auto* entry : Detail::below(tree, versions)) {
    const std::string id = entry->first.substr(versions.size());
    if (id.find('/') != std::string::npos) continue;
    Detail::require(entry->second.directory && versionId(Detail::foundName(*entry, versions.size())),
                    "Canonical installed maintenance version");
    recorded.emplace(id, bundle<Publisher>(tree, entry->first + "/", policy, admitted, pins, true));
  }
  Detail::require(recorded.contains(state.active) && recorded.contains(state.highest) &&
                      (!state.previous || recorded.contains(*state.previous)),
                  "Authenticated maintenance installation history");
  const auto manifestDigest = [&](const std::string& id) {
    return tree.at(versions + id + "/release-manifest.json").digest;
  };
  const std::int64_t active = recorded.at(state.active).releaseSequence;
  const std::int64_t highest = recorded.at(state.highest).releaseSequence;
  Detail::require(highest > active || (highest == active && manifestDigest(state.active) == manifestDigest(state.highest)),
                  "Maintenance high-water history");

  const auto pending = pendingInstallations(tree, productRoot, name, policy, admitted);

  const std::string marker = name + "/initial-install.json";
  if (Detail::holds(tree, marker)) {
    const auto stale = initialJournal(tree, root, marker);
    Detail::require(stale.operation == "initial" && recorded.contains(stale.versionId),
                    "Stale initial marker binds authenticated history");
    addPath(admitted, marker);
  }
  const std::string journalPath = name + "/journal.json";
  if (Detail::holds(tree, journalPath)) {
    const auto journal = readJournal(tree, journalPath);
    Detail::require((recorded.contains(journal.versionId) || pending.contains(journal.versionId)) &&
                        oneOf(journal.operation, {"preparing", "prepared", "activating", "rollback"}),
                    "Stale installation journal binds authenticated history");
    addPath(admitted, journalPath);
  }
  std::size_t count = 0;
  for (const auto& temporary : temporaries(tree, name)) {
    Detail::require(temporary.canonical && ++count <= kTemporaries, "Bounded committed installation temporary");
    Detail::require(temporary.inert, "Bounded inert committed atomic temporary");
    addPath(admitted, *temporary.path);
  }
}

template <class Publisher>
void initialInstallation(const Tree& tree, const std::wstring& productRoot, const std::string& name,
                         const QuenfoldLauncher::ReleasePolicy& policy, const QuenfoldLauncher::VerifiedRelease& seed,
                         AdmittedSet& admitted, std::span<const std::string_view> pins) {
  if (name == "game") return initialGame<Publisher>(tree, productRoot, policy, admitted, pins);
  const auto staged = children(tree, name + "/staging");
  const auto moved = children(tree, name + "/versions");
  const std::string marker = name + "/initial-install.json";
  const std::string journalPath = name + "/journal.json";
  const bool locked = Detail::holds(tree, name + "/update.lock");

  if (!Detail::holds(tree, marker)) {
    // Nothing published yet: at most the marker being written.
    Detail::require(staged.empty() && moved.empty() && !Detail::holds(tree, journalPath),
                    "Initial transaction ownership required");
    const std::string prefix = marker + ".";
    std::size_t count = 0;
    for (const auto* entry : Detail::below(tree, prefix)) {
      if (!entry->first.ends_with(".tmp")) continue;
      const std::string_view rest = Detail::foundName(*entry, prefix.size());
      Detail::require(!entry->second.directory && rest.size() == 32 + 4 && versionId(rest.substr(0, 32)) &&
                          rest.ends_with(".tmp") &&
                          ++count == 1 && locked,
                      "Sole canonical unpublished initial marker");
      Detail::require(entry->second.size <= kProtectedRecordBound, "Bounded inert unpublished initial marker");
      addPath(admitted, entry->first);
    }
    return;
  }

  Detail::require(locked, "Initial transaction update lock");
  const auto initial = initialJournal(tree, installationRoot(productRoot, name), marker);
  Detail::require(initial.operation == "initial" && staged.size() + moved.size() <= 1,
                  "Unambiguous initial launcher transaction");
  const std::string& id = initial.versionId;
  addPath(admitted, marker);

  std::optional<std::string> operation;
  if (Detail::holds(tree, journalPath)) {
    const auto journal = readJournal(tree, journalPath);
    Detail::require(journal.versionId == id && oneOf(journal.operation, {"preparing", "prepared", "activating"}),
                    "Initial journal agrees with authenticated marker");
    operation = journal.operation;
    addPath(admitted, journalPath);
  }
  if (!staged.empty()) {
    Detail::require(staged.front() == name + "/staging/" + id && operation != "activating",
                    "Initial stage agrees with marker");
    partialBootstrap(tree, staged.front(), seed, admitted);
    Detail::require(operation || Detail::below(tree, staged.front() + "/payload/").empty(),
                    "Initial payload requires preparing journal");
  }
  if (moved.empty()) {
    Detail::require(operation != "activating", "Activated initial candidate must exist");
  } else {
    Detail::require(moved.front() == name + "/versions/" + id && (operation == "prepared" || operation == "activating"),
                    "Initial moved bundle agrees with prepared marker");
    bundle<Publisher>(tree, moved.front() + "/", policy, admitted, pins, true);
    Detail::require(tree.at(moved.front() + "/release-manifest.json").digest == tree.at(std::string(kSeedManifest)).digest,
                    "Initial moved bundle equals authenticated seed");
  }
  std::size_t count = 0;
  for (const auto& temporary : temporaries(tree, name)) {
    Detail::require(temporary.canonical && ++count <= kTemporaries, "Bounded canonical initial temporary");
    Detail::require(temporary.inert, "Bounded inert initial atomic temporary");
    addPath(admitted, *temporary.path);
  }
}

template <class Publisher>
void initialGame(const Tree& tree, const std::wstring& productRoot, const QuenfoldLauncher::ReleasePolicy& policy,
                 AdmittedSet& admitted, std::span<const std::string_view> pins) {
  const std::string name = "game";
  const auto pending = pendingInstallations(tree, productRoot, name, policy, admitted);
  const auto staged = children(tree, name + "/staging");
  const auto moved = children(tree, name + "/versions");
  const std::string marker = name + "/initial-install.json";
  const std::string journalPath = name + "/journal.json";

  std::optional<std::string> id;
  if (Detail::holds(tree, marker)) {
    const auto initial = initialJournal(tree, installationRoot(productRoot, name), marker);
    Detail::require(initial.operation == "initial" && pending.contains(initial.versionId),
                    "Initial game marker binds protected signed intent");
    id = initial.versionId;
    addPath(admitted, marker);
  } else {
    Detail::require(staged.empty() && moved.empty() && !Detail::holds(tree, journalPath),
                    "Initial game payload requires published marker");
  }

  std::optional<std::string> operation;
  if (Detail::holds(tree, journalPath)) {
    const auto journal = readJournal(tree, journalPath);
    if (journal.versionId != id) {
      // A stale journal of another attempt, whose stage is still there.
      Detail::require(pending.contains(journal.versionId) && Detail::holds(tree, name + "/staging/" + journal.versionId) &&
                          oneOf(journal.operation, {"preparing", "prepared"}),
                      "Stale initial game journal binds inert authenticated stage");
    } else {
      Detail::require(oneOf(journal.operation, {"preparing", "prepared", "activating"}), "Initial game journal phase");
      operation = journal.operation;
    }
    addPath(admitted, journalPath);
  }

  Detail::require(moved.size() <= 1, "Single uncommitted initial game candidate");
  if (!moved.empty()) {
    Detail::require(id && moved.front() == name + "/versions/" + *id &&
                        (operation == "prepared" || operation == "activating"),
                    "Initial game moved candidate binds prepared attempt");
    bundle<Publisher>(tree, moved.front() + "/", policy, admitted, pins, true);
  }
  Detail::require(operation != "activating" || !moved.empty(), "Initial game activated candidate exists");

  std::size_t count = 0;
  for (const auto& temporary : temporaries(tree, name)) {
    Detail::require(temporary.canonical && ++count <= kTemporaries, "Bounded initial game temporary");
    Detail::require(temporary.inert, "Bounded inert initial game temporary");
    Detail::require(id || (temporary.base == "initial-install.json" && staged.empty() && moved.empty()),
                    "Only unpublished initial game marker before stage");
    addPath(admitted, *temporary.path);
  }
}

template void installed<ProductionPublisher>(const Tree&, const std::wstring&, const std::string&,
                                             const QuenfoldLauncher::ReleasePolicy&,
                                             const QuenfoldLauncher::VerifiedRelease&, AdmittedSet&,
                                             std::span<const std::string_view>);
template void initialInstallation<ProductionPublisher>(const Tree&, const std::wstring&, const std::string&,
                                                       const QuenfoldLauncher::ReleasePolicy&,
                                                       const QuenfoldLauncher::VerifiedRelease&, AdmittedSet&,
                                                       std::span<const std::string_view>);
template void initialGame<ProductionPublisher>(const Tree&, const std::wstring&, const QuenfoldLauncher::ReleasePolicy&,
                                               AdmittedSet&, std::span<const std::string_view>);

}  // namespace QuenfoldSetupMaintenance
