#include "launcher/NativeHost/uninstall/purge_run.h"

#include <set>
#include <string>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupmaintenancebroker.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/purge_registration.h"
#include "launcher/NativeHost/uninstall/purge_services.h"
#include "launcher/NativeHost/uninstall/purge_user_token.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {

Backend::Lease Backend::acquire(const QuenfoldFullPurge::Scope& given) const {
  require(given == scope && operationLock.has_value() && operationLock->valid(), "Purge run holds the admitted scope's lock");
  return Lease{};
}

void Backend::authenticate(const QuenfoldFullPurge::Scope& given) const {
  QuenfoldMachineWriter::requireCurrent();
  require(given == scope, "Purge run still bound to the admitted scope");
}

void Backend::save(const QuenfoldFullPurge::Journal& saved) {
  store->save(saved);
  if (journal)
    *journal = saved;
  else
    journal.emplace(saved);
  progress(saved.pending.empty() ? "journal-phase-" + std::to_string(saved.phase) : saved.pending);
}

void Backend::verifyAbsent(const QuenfoldFullPurge::Scope& given) {
  allServicesGone();
  QuenfoldSetupMaintenance::ensureNoGames();
  require(registrationAbsent(given), "Registration absent after the purge");
  for (const auto& root : roots) {
    bool absent = false;
    if (root.personal) {
      OriginalUserContext user(userToken->get(), sid.data());
      absent = QuenfoldSetupMaintenance::Detail::absent(root.directory);
      user.leave();
    } else {
      absent = QuenfoldSetupMaintenance::Detail::absent(root.directory);
    }
    require(absent, "Purge root absent after the purge");
  }
}

}  // namespace QuenfoldFullPurgeNative

namespace QuenfoldFullPurge {
namespace {
using QuenfoldFullPurgeNative::Backend;

std::set<std::string> legalSteps(const Scope& scope) {
  std::set<std::string> steps = {"quiesce", "quarantine", "registration"};
  for (const auto& service : scope.services) steps.insert("service-" + service.name);
  for (const auto& object : scope.objects) steps.insert("object-" + object.alias);
  return steps;
}

// The working journal: the stored one, proven to belong to this scope and to name only its
// steps, or a fresh one.
Journal workingJournal(const Scope& scope, const Backend& backend) {
  Journal journal;
  if (backend.journal) {
    journal = *backend.journal;
    if (journal.schema != 1 || !(journal.scope == scope)) throw Failure("journal-scope-binding");
  } else {
    journal.scope = scope;
  }
  if (journal.phase > 8) throw Failure("journal-phase");
  const std::set<std::string> distinct(journal.completed.begin(), journal.completed.end());
  if (distinct.size() != journal.completed.size()) throw Failure("journal-duplicate-completion");
  const auto legal = legalSteps(scope);
  for (const auto& name : journal.completed)
    if (!legal.contains(name)) throw Failure("journal-unknown-completion");
  if (!journal.pending.empty() && !legal.contains(journal.pending)) throw Failure("journal-pending-binding");
  return journal;
}

}  // namespace

bool JournalStep::perform(const std::string& name, const std::function<Outcome()>& action,
                          const std::function<bool()>& readback, std::uint32_t phase) {
  if (journal_.done(name)) {
    if (!readback()) throw Failure("completed-state-reappeared");
    return true;
  }
  if (!journal_.pending.empty() && journal_.pending != name) throw Failure("journal-action-order");
  journal_.pending = name;
  journal_.pendingReboot = false;
  backend_.save(journal_);
  if (action() == Outcome::PendingReboot) {
    journal_.pendingReboot = true;
    backend_.save(journal_);
    return false;
  }
  if (!readback()) throw Failure("operation-readback");
  journal_.completed.push_back(name);
  journal_.pending.clear();
  journal_.pendingReboot = false;
  journal_.phase = phase;
  backend_.save(journal_);
  return true;
}

Outcome run(const Scope& scope, Backend& backend) {
  scope.validate();
  backend.acquire(scope);
  backend.authenticate(scope);
  const bool fresh = !backend.journal;
  Journal journal = workingJournal(scope, backend);
  backend.preflight(scope, journal);
  if (fresh) backend.save(journal);

  JournalStep step(journal, backend);
  const auto brokerStopped = [&] { return backend.brokerStopped(); };
  if (!step.perform(
          "quiesce", [&] { return backend.quiesce(scope); },
          [&] {
            QuenfoldSetupMaintenance::ensureNoGames();
            return brokerStopped();
          },
          1))
    return Outcome::PendingReboot;
  if (!step.perform(
          "quarantine", [&] { return backend.quarantine(scope, journal); },
          [&] { return backend.quarantined && brokerStopped(); }, 2))
    return Outcome::PendingReboot;
  for (const auto& service : scope.services) {
    const std::wstring name = QuenfoldLauncher::widen(service.name);
    if (!step.perform(
            "service-" + service.name, [&] { return backend.removeService(service); },
            [&] { return QuenfoldFullPurgeNative::serviceGone(name); }, 3))
      return Outcome::PendingReboot;
  }
  for (const auto& service : scope.services)
    if (!QuenfoldFullPurgeNative::serviceGone(QuenfoldLauncher::widen(service.name)))
      throw Failure("all-services-absent-before-files");
  if (!step.perform(
          "registration",
          [&] { return QuenfoldFullPurgeNative::removeRegistration(backend.pins); },
          [&] { return backend.registrationAbsent(scope); }, 4))
    return Outcome::PendingReboot;

  // Machine roots first, then the player's folders, then the product's reservations.
  const auto objectPass = [&](auto selected, std::uint32_t phase) {
    for (const auto& object : scope.objects) {
      if (!selected(object.kind)) continue;
      if (!step.perform(
              "object-" + object.alias, [&] { return backend.erase(object, journal); },
              [&] { return backend.objectAbsent(object); }, phase))
        return false;
    }
    return true;
  };
  if (!objectPass([](std::int32_t kind) { return kind != 3 && kind != 4; }, 5)) return Outcome::PendingReboot;
  if (!objectPass([](std::int32_t kind) { return kind == 3; }, 6)) return Outcome::PendingReboot;
  if (!objectPass([](std::int32_t kind) { return kind == 4; }, 7)) return Outcome::PendingReboot;

  backend.verifyAbsent(scope);
  journal.phase = 8;
  backend.save(journal);
  return Outcome::Done;
}

}  // namespace QuenfoldFullPurge
