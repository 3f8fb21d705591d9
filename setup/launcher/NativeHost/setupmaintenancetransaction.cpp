#include "launcher/NativeHost/setupmaintenancetransaction.h"

#include <windows.h>
#include <winsvc.h>

#include <exception>
#include <map>
#include <optional>
#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupmaintenanceadmission.h"
#include "launcher/NativeHost/setupmaintenanceanchor.h"
#include "launcher/NativeHost/setupmaintenancebroker.h"
#include "launcher/NativeHost/setupmaintenancecleanup.h"
#include "launcher/NativeHost/setupmaintenancecommit.h"
#include "launcher/NativeHost/setupmaintenancecomponents.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenancejournal.h"
#include "launcher/NativeHost/setupmaintenanceleftovers.h"
#include "launcher/NativeHost/setupmaintenancepredicates.h"
#include "launcher/NativeHost/setupmaintenancereacquire.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setupmaintenanceresources.h"
#include "launcher/NativeHost/setupmaintenancestaging.h"
#include "launcher/NativeHost/setupmaintenancestore.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setupmaintenanceworker.h"
#include "launcher/NativeHost/setupprogress.h"
#include "launcher/NativeHost/setupreservationcustody.h"
#include "launcher/NativeHost/setupreservations.h"
#include "launcher/NativeHost/setuptls.h"
#include "launcher/NativeHost/setupworld.h"
#include "src/client/launcherhandle.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {

using Detail::fail;
using Detail::require;
using QuenfoldLauncher::joinPath;
using QuenfoldSetupComponents::Scope;

constexpr std::uint64_t kSeedSignatureLimit = 64;
constexpr std::uint64_t kSeedManifestLimit = 16777216;

// What execute hands to the body, all of it valid for the whole body.
struct Run {
  std::uint32_t& phase;
  const std::wstring& maintenanceRoot;
  Mode mode;
  const std::string& package;
  HANDLE parent;
  const std::wstring& productRoot;
  Pins pins;
  const QuenfoldLauncher::ReleasePolicy& launcherPolicy;
  const QuenfoldLauncher::ReleasePolicy& setupPolicy;
  const QuenfoldSetupArchive::Archive& archive;
  const std::wstring& programFiles;
  const std::function<std::wstring()>& setupImage;

  void enter(Phase index) const { enterPhase(&phase, index); }
};

// The broker service as one run holds it: absent when the service does not exist.
struct Broker {
  QuenfoldLauncher::ServiceHandle manager;
  QuenfoldLauncher::ServiceHandle service;
  bool exists() const { return service.valid(); }
  SC_HANDLE get() const { return service.get(); }
};

Broker openBroker() {
  Broker broker;
  broker.manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!broker.manager.valid()) fail("Open maintenance SCM", GetLastError());
  broker.service.reset(OpenServiceW(broker.manager.get(), QuenfoldSetupBroker::kServiceName, kBrokerAccess));
  if (!broker.service.valid()) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_DOES_NOT_EXIST) fail("Open fixed maintenance broker", error);
  }
  return broker;
}

// Anchors this Setup image and points the uninstall entry at it.
void anchorAndRegister(const Run& run) {
  run.enter(Phase::Registration);
  const std::wstring anchor = persistAnchorOf(run.setupImage(), run.maintenanceRoot, run.pins);
  registerAnchor(anchor, run.pins);
}

// The staged seed of a custody-only root has no installed seed to compare with; it must still
// be a release the launcher policy accepts.
void verifyStagedSeed(const Tree& staged, const QuenfoldLauncher::ReleasePolicy& launcherPolicy) {
  const auto signature = staged.bytes(std::string(kSeedDirectory) + "release-manifest.sig", kSeedSignatureLimit);
  const auto manifest = staged.bytes(std::string(kSeedDirectory) + "release-manifest.json", kSeedManifestLimit);
  QuenfoldLauncher::verifyRelease(manifest, signature, launcherPolicy);
}

// With no journal pending, no staging root, anchor copy, journal temporary or pending key
// belongs to a run that will be finished: they are what earlier runs left when they were killed.
// They go where a fresh run first writes, after every check that can still refuse it, so that a
// refused run leaves the machine as it found it: an uninstall waiting on its question may have
// sealed its plan over these very objects.
void removeLeftoversOf(const Run& run) {
  run.enter(Phase::Leftovers);
  removeLeftovers(run.programFiles, run.maintenanceRoot, run.pins, run.parent);
}

// A run without a journal. Returns the result when it ends without one (no product root, an
// unchanged repair); otherwise the saved journal of the staged replacement.
std::optional<Result> freshRun(const Run& run, const Broker& broker, Journal& journal) {
  Detail::live(run.parent);
  if (Detail::absent(run.productRoot)) {
    require(!broker.exists(), "Foreign/orphan service prevents maintenance");
    // The image's publisher and role are read before the leftovers go, so that a refusal
    // there, too, leaves the machine as it was; the anchor is written after them.
    run.enter(Phase::Registration);
    const ProvenImage image = proveAnchorImage(run.setupImage(), run.pins);
    removeLeftoversOf(run);
    run.enter(Phase::Registration);
    registerAnchor(persistProvenAnchor(image, run.maintenanceRoot, run.pins), run.pins);
    return Result{};
  }
  run.enter(Phase::Scan);
  Tree inventory = scan<ProductionAuthority>(run.productRoot, false);
  run.enter(Phase::Admit);
  std::optional<QuenfoldLauncher::VerifiedRelease> admitted;
  if (reservationSkeleton(inventory.objects))
    require(!broker.exists(), "Custody-only root has no broker service");
  else
    admitted = admit(inventory, run.productRoot, run.launcherPolicy, run.setupPolicy, run.pins);
  requireComponentContext(inventory, run.mode, Scope::Base, broker.exists());
  const bool unchanged = broker.exists() && unchangedInstallation(inventory, run.archive);
  // What this run's cleanup will free before it stages counts as free in both space checks: a
  // leftover copy of the product must never keep the run that removes it from starting.
  std::uint64_t reclaimable = 0;
  if (!unchanged) {
    run.enter(Phase::Resources);
    reclaimable = leftoverBytes(run.programFiles, run.maintenanceRoot);
    upgradeResources(inventory, run.archive, run.programFiles, reclaimable);
  }
  if (broker.exists()) {
    run.enter(Phase::ServiceProfile);
    QuenfoldSetupBroker::requireMaintained(broker.get(), false);
    run.enter(Phase::ServiceTag);
    verifyServiceTag(broker.get(), inventory.objects, nullptr);
    run.enter(Phase::Quiesce);
    quiesce(broker.get(), run.parent);
  } else {
    ensureNoGames();
  }
  run.enter(Phase::Scan);

  if (unchanged) {
    revalidate(inventory);
    removeLeftoversOf(run);
    run.enter(Phase::ServiceProfile);
    QuenfoldSetupBroker::migrate(broker.get());
    verifyServiceTag(broker.get(), inventory.objects, nullptr);
    anchorAndRegister(run);
    run.enter(Phase::ServiceProfile);
    startup(broker.get(), SERVICE_AUTO_START, nullptr);
    run.enter(Phase::Journal);
    return Result{};
  }

  // From here the retained tree holds every product object open with delete access; the
  // checks below read its objects, which equal the first inventory's.
  Tree retained = reacquire<ProductionAuthority>(inventory, true);
  matches(retained, inventory.objects, false);
  inventory = Tree{};

  journal.mode = run.mode;
  journal.id = Detail::guid();
  journal.package = run.package;
  journal.service = broker.exists();
  journal.committed = false;
  journal.old = retained.objects;
  journal.replacement.clear();
  journal.cleanupComplete = false;

  run.enter(Phase::Stage);
  const std::wstring staging = joinPath(run.programFiles, kStagingPrefix + journal.id);
  const std::uint64_t need = stagingNeed(journal.old, run.archive);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(Detail::native(run.programFiles).c_str(), &available, nullptr, nullptr))
    fail("Maintenance staging free space", GetLastError());
  requireStagingSpace(need, Detail::saturatingAdd(available.QuadPart, reclaimable));
  removeLeftoversOf(run);
  run.enter(Phase::Stage);
  Tree staged = stage<ProductionAuthority, ProductionCreation>(retained, staging, run.archive, run.parent, Scope::Base);
  run.enter(Phase::Admit);
  const auto release = admit(staged, run.productRoot, run.launcherPolicy, run.setupPolicy, run.pins);
  if (admitted)
    requireUpgrade(retained, *admitted, staged, release, run.launcherPolicy);
  else
    verifyStagedSeed(staged, run.launcherPolicy);
  requireComponentTransition(retained, staged, Scope::Base);
  journal.replacement = staged.objects;
  staged = Tree{};

  // The anchor of this Setup exists before the journal that a later run resumes with it.
  run.enter(Phase::Registration);
  persistAnchorOf(run.setupImage(), run.maintenanceRoot, run.pins);
  run.enter(Phase::Journal);
  Detail::live(run.parent);
  save(run.maintenanceRoot, journal);
  return std::nullopt;
}

// A run that found a journal: it continues with the Setup package that started it only.
void resume(const Run& run, const Broker& broker, Journal& journal) {
  run.enter(Phase::Journal);
  journal = load(run.maintenanceRoot);
  require(journal.mode == run.mode && journal.package == run.package,
          "Resume maintenance with the authenticated original Setup package");
  require(journal.service == broker.exists(), "Maintenance service recovery existence");
  if (!broker.exists()) return;
  run.enter(Phase::ServiceProfile);
  QuenfoldSetupBroker::requireMaintained(broker.get(), true);
  run.enter(Phase::ServiceTag);
  verifyServiceTag(broker.get(), journal.old, &journal.replacement);
}

void quiesceOrRequireNoGames(const Run& run, const Broker& broker) {
  if (broker.exists())
    quiesce(broker.get(), run.parent);
  else
    ensureNoGames();
}

// An upgrade whose cleanup was saved as complete: only its end may still be missing.
Result verifyCompleted(const Run& run, const Broker& broker, const Journal& journal, const std::wstring& backup,
                       const std::wstring& staging) {
  run.enter(Phase::Quiesce);
  quiesceOrRequireNoGames(run, broker);
  run.enter(Phase::Scan);
  const Tree tree = scan<ProductionAuthority>(run.productRoot, false);
  run.enter(Phase::Admit);
  completedUpgrade(tree, run.productRoot, journal, run.launcherPolicy, run.setupPolicy, run.pins);
  const auto pinned = pinReservations<ProductionAuthority>(run.productRoot, journal.replacement);
  require(reservationsArchived<ProductionAuthority>(backup, journal.old) && Detail::absent(staging),
          "Completed maintenance payload retired; original reservations archived");
  run.enter(Phase::Registration);
  verifyRegistration(run.pins);
  run.enter(Phase::ServiceProfile);
  if (broker.exists()) {
    QuenfoldSetupBroker::migrate(broker.get());
    startup(broker.get(), SERVICE_AUTO_START, nullptr);
  }
  run.enter(Phase::Journal);
  clearJournal(run.maintenanceRoot);
  return Result{false, true};
}

// From a saved journal to the end: the swap of the roots, the broker, registration and anchor
// brought in line with the new root, the cleanup of the previous product, the journal cleared.
Result commit(const Run& run, const Broker& broker, Journal& journal, bool recovered) {
  const std::wstring backup = joinPath(run.programFiles, kBackupPrefix + journal.id);
  const std::wstring staging = joinPath(run.programFiles, kStagingPrefix + journal.id);
  if (journal.cleanupComplete) return verifyCompleted(run, broker, journal, backup, staging);

  std::optional<Tree> product;
  if (!journal.committed) {
    run.enter(Phase::Quiesce);
    if (broker.exists()) {
      quiesce(broker.get(), run.parent);
      startup(broker.get(), SERVICE_DISABLED, nullptr);
      QuenfoldSetupBroker::requireMaintained(broker.get(), true);
    }
    ensureNoGames();
    run.enter(Phase::Commit);
    product = commitRoots<ProductionAuthority>(run.productRoot, backup, staging, journal);
    run.enter(Phase::Journal);
    journal.committed = true;
    save(run.maintenanceRoot, journal);
  }

  run.enter(Phase::Scan);
  if (product) {
    revalidate(*product);
  } else {
    product = scan<ProductionAuthority>(run.productRoot, false);
    matches(*product, journal.replacement, false);
  }
  if (broker.exists()) {
    run.enter(Phase::ServiceProfile);
    QuenfoldSetupBroker::requireMaintained(broker.get(), true);
    const std::wstring tag = serviceTag(journal.replacement);
    startup(broker.get(), SERVICE_DISABLED, tag.c_str());
    verifyServiceTag(broker.get(), journal.replacement, nullptr);
    QuenfoldSetupBroker::migrate(broker.get());
  }
  anchorAndRegister(run);
  product.reset();

  run.enter(Phase::Cleanup);
  eraseOwned<ProductionAuthority>(backup, journal.old, run.productRoot, journal.replacement);
  run.enter(Phase::Journal);
  journal.cleanupComplete = true;
  save(run.maintenanceRoot, journal);
  run.enter(Phase::ServiceProfile);
  if (broker.exists()) startup(broker.get(), SERVICE_AUTO_START, nullptr);
  run.enter(Phase::Journal);
  clearJournal(run.maintenanceRoot);
  return Result{false, recovered};
}

Result transaction(const Run& run) {
  const bool recovered = !Detail::absent(joinPath(run.maintenanceRoot, kJournalFile));
  run.enter(Phase::ServiceProfile);
  const Broker broker = openBroker();
  Journal journal;
  if (recovered) {
    resume(run, broker, journal);
  } else if (auto done = freshRun(run, broker, journal)) {
    return *done;
  }
  return commit(run, broker, journal, recovered);
}

}  // namespace

std::uint32_t* enterPhase(std::uint32_t* phase, Phase index) noexcept {
  *phase = static_cast<std::uint32_t>(index);
  setPhase(kPhases[static_cast<std::size_t>(index)].trace);
  return phase;
}

void failureEvent(std::uint32_t phase, std::uint32_t code) noexcept {
  if (phase >= kPhases.size()) return;
  QuenfoldSetupMaintenanceWorker::diagnostic(kPhases[phase].failure, code == 0 ? 13 : code);
}

std::string packageDigest(const QuenfoldSetupArchive::Archive& archive) {
  // Plain byte order of the names, whatever order the archive stores them in.
  std::map<std::string, std::string> digests;
  for (const auto& entry : archive.entries) {
    if (entry.name.size() < kInstallationPrefix.size() || !entry.name.starts_with(kInstallationPrefix)) continue;
    QuenfoldLauncher::validateReleasePath(entry.name);
    std::string digest = Detail::hash(entry.data);
    require(digests.emplace(entry.name, std::move(digest)).second, "Distinct embedded maintenance input");
  }
  require(!digests.empty(), "Embedded maintenance installation required");
  std::string text;
  for (const auto& [name, digest] : digests) {
    text += name;
    text.push_back('\0');
    text += digest;
    text.push_back('\0');
  }
  return Detail::hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::uint64_t stagingNeed(const ObjectMap& objects, const QuenfoldSetupArchive::Archive& archive) {
  std::uint64_t need = kStagingReserve;
  for (const auto& [key, object] : objects) {
    require(object.size <= kStagingLimit && need <= kStagingLimit - object.size, "Bounded upgrade staging size");
    need += object.size;
  }
  for (const auto& entry : archive.entries)
    if (entry.name.starts_with(kInstallationPrefix)) need += entry.data.size();
  return need;
}

void requireStagingSpace(std::uint64_t need, std::uint64_t freeBytes) {
  require(freeBytes >= need, "Space for complete maintenance copy before commit");
}

namespace Detail {

Result executeWith(const std::function<std::wstring()>& setupImage, Mode mode, const QuenfoldSetupArchive::Archive& archive,
                   const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                   const QuenfoldLauncher::ReleasePolicy& setupPolicy, Pins publisherPins, HANDLE parent,
                   const std::function<void()>& afterInstall) {
  const ProgressSession session(parent);
  std::uint32_t phase = static_cast<std::uint32_t>(Phase::Initialize);
  try {
    QuenfoldMachineWriter::requireCurrent();
    require(mode == Mode::Install, "Fixed maintenance operation");
    QuenfoldSetupComponents::requireArchive(archive, Scope::Base);
    QuenfoldSetupWorld::requireStopped();
    QuenfoldSetupTls::requireStopped();
    const std::wstring programFiles = Detail::programFiles();
    const std::wstring productRoot = joinPath(programFiles, kProductFolder);
    const std::wstring maintenanceRoot = joinPath(programFiles, kMaintenanceFolder);
    // Held to the end of the run, so that Program Files cannot be swapped underneath it.
    QuenfoldLauncher::Handle programFilesHandle = open(programFiles, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    authority(programFilesHandle.get(), QuenfoldMachineStorage::ObjectRole::Administered);
    const std::string package = packageDigest(archive);

    enterPhase(&phase, Phase::Registration);
    verifyRegistration(publisherPins);

    enterPhase(&phase, Phase::Journal);
    if (absent(maintenanceRoot)) createDirectory(maintenanceRoot);
    QuenfoldLauncher::Handle rootHandle = open(maintenanceRoot, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    authority(rootHandle.get(), QuenfoldMachineStorage::ObjectRole::SealedDirectory);
    QuenfoldLauncher::Handle lock = operationLock(maintenanceRoot);

    const Run run{phase,         maintenanceRoot, mode,         package, parent,       productRoot,
                  publisherPins, launcherPolicy,  setupPolicy,  archive, programFiles, setupImage};
    const Result result = transaction(run);
    // The after-install action runs under the same operation lock.
    if (afterInstall) {
      live(parent);
      afterInstall();
    }
    lock.reset();
    rootHandle.reset();
    programFilesHandle.reset();
    return result;
  } catch (const std::system_error& failure) {
    const auto code = static_cast<std::uint32_t>(failure.code().value());
    traceError(code);
    failureEvent(phase, code);
    throw;
  } catch (...) {
    traceError(13);
    failureEvent(phase, 13);
    throw;
  }
}

}  // namespace Detail

Result execute(Mode mode, const QuenfoldSetupArchive::Archive& archive, const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
               const QuenfoldLauncher::ReleasePolicy& setupPolicy, Pins publisherPins, HANDLE parent,
               const std::function<void()>& afterInstall) {
  return Detail::executeWith(&Detail::imagePath, mode, archive, launcherPolicy, setupPolicy, publisherPins, parent,
                             afterInstall);
}

}  // namespace QuenfoldSetupMaintenance
