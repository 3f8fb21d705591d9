// The step rules of the removal run and its preparation, on a backend record built by hand in
// a private staging folder: what a step stores before and after its action, what it refuses,
// and the journals the run refuses before it measures the machine.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "src/client/launcherfailure.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/purge_run.h"
#include "purge_staging_fixture.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/purge_scope.h"

namespace {
using namespace QuenfoldFullPurgeNative;
using QuenfoldFullPurge::Failure;
using QuenfoldFullPurge::Journal;
using QuenfoldFullPurge::JournalStep;
using QuenfoldFullPurge::Outcome;
using quenfold::testing::validScope;

constexpr const char* kRun = "setup/launcher/NativeHost/uninstall/purge_run.cpp";

// The check name of a model failure, "predicate <line>" for a predicate failure, "" when it returned.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const Failure& failure) {
    return failure.what();
  } catch (const PredicateFailure& failure) {
    return "predicate " + failure.file + ":" + std::to_string(failure.line) + " " + std::to_string(failure.code().value());
  }
  return "";
}
std::string predicate(const char* check) {
  const auto site = quenfold::testing::checkSite(kRun, check);
  return "predicate " + site.file + ":" + std::to_string(site.line) + " 13";
}

class JournalSteps : public quenfold::testing::PurgeStagingTest {
 protected:
  void SetUp() override {
    PurgeStagingTest::SetUp();
    backend.scope = validScope();
    backend.stagingDirectory = kStaging;
    backend.operationLock = privateOperationLock(kStaging);
    backend.store = openPrivate(kStaging);
    journal.scope = validScope();
    progressHook = [this](const char* name) { reported.push_back(name); };
  }
  void TearDown() override {
    progressHook = nullptr;
    owned.reset();  // its handles belong to the machine, which goes next
    PurgeStagingTest::TearDown();
  }
  // The journal purge.bin holds now.
  Journal stored() { return *backend.store->load(); }

  bool perform(const std::string& name, Outcome outcome, bool proven) {
    return JournalStep(journal, backend)
        .perform(
            name,
            [&] {
              actions.push_back(name);
              // The action runs with its step already stored as pending.
              EXPECT_EQ(stored().pending, name);
              return outcome;
            },
            [&] { return proven; }, 4);
  }

  std::unique_ptr<Backend> owned = std::make_unique<Backend>();
  Backend& backend = *owned;
  Journal journal;
  std::vector<std::string> reported;
  std::vector<std::string> actions;
};

TEST_F(JournalSteps, StepIsStoredPendingThenCompletedWithItsPhase) {
  journal.completed = {"quiesce"};
  ASSERT_TRUE(perform("registration", Outcome::Done, true));
  EXPECT_EQ(actions, std::vector<std::string>{"registration"});
  EXPECT_EQ(reported, (std::vector<std::string>{"registration", "journal-phase-4"}));
  const Journal after = stored();
  EXPECT_EQ(after.completed, (std::vector<std::string>{"quiesce", "registration"}));
  EXPECT_EQ(after.pending, "");
  EXPECT_FALSE(after.pendingReboot);
  EXPECT_EQ(after.phase, 4u);
  EXPECT_EQ(backend.journal->completed, after.completed) << "the saved journal is the backend's current one";
}

TEST_F(JournalSteps, PendingRebootKeepsTheStepPendingAndStops) {
  EXPECT_FALSE(perform("service-QuenfoldBroker", Outcome::PendingReboot, true));
  EXPECT_EQ(reported, (std::vector<std::string>{"service-QuenfoldBroker", "service-QuenfoldBroker"}));
  const Journal after = stored();
  EXPECT_EQ(after.pending, "service-QuenfoldBroker");
  EXPECT_TRUE(after.pendingReboot);
  EXPECT_TRUE(after.completed.empty());

  // The next attempt carries the same step out again and clears the reboot mark before the action.
  journal = after;
  ASSERT_TRUE(perform("service-QuenfoldBroker", Outcome::Done, true));
  EXPECT_EQ(stored().completed, std::vector<std::string>{"service-QuenfoldBroker"});
  EXPECT_EQ(actions.size(), 2u);
}

struct StepCase {
  const char* name;
  std::vector<std::string> completed;
  std::string pending;
  bool proven;
  const char* step;
  std::string expected;       // the refusal
  bool acted;                 // the action ran
  std::string storedPending;  // what purge.bin then holds as pending ("-" when nothing was stored)
  friend void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }
};

class StepRules : public JournalSteps, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepRules, RefusesOrSkipsAsTheJournalSays) {
  const StepCase& c = GetParam();
  journal.completed = c.completed;
  journal.pending = c.pending;
  std::string result;
  result = refusal([&] { EXPECT_TRUE(perform(c.step, Outcome::Done, c.proven)); });
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(!actions.empty(), c.acted);
  if (c.storedPending == "-")
    EXPECT_FALSE(backend.store->load().has_value()) << "nothing stored";
  else
    EXPECT_EQ(stored().pending, c.storedPending);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepRules,
    ::testing::Values(
        StepCase{"CompletedAndProvenIsOnlyReadBack", {"quiesce"}, "", true, "quiesce", "", false, "-"},
        StepCase{"CompletedButUndoneReappeared", {"quiesce"}, "", false, "quiesce", "completed-state-reappeared", false, "-"},
        StepCase{"AnotherStepPendingIsOutOfOrder", {"quiesce"}, "service-QuenfoldBroker", true, "quarantine",
                 "journal-action-order", false, "-"},
        StepCase{"ReadbackThatFailsLeavesTheStepPending", {}, "", false, "quiesce", "operation-readback", true, "quiesce"},
        StepCase{"ItsOwnPendingStepIsCarriedOutAgain", {}, "quarantine", true, "quarantine", "", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The run's preparation refuses before it measures the machine ----

struct PreparationCase {
  const char* name;
  std::function<void(Backend&, QuenfoldFullPurge::Scope&)> edit;
  std::string expected;
  friend void PrintTo(const PreparationCase& c, std::ostream* out) { *out << c.name; }
};

class RunPreparation : public JournalSteps, public ::testing::WithParamInterface<PreparationCase> {};

TEST_P(RunPreparation, RefusesBeforeAnyAction) {
  QuenfoldFullPurge::Scope scope = validScope();
  Journal storedJournal;
  storedJournal.scope = validScope();
  backend.journal = storedJournal;
  GetParam().edit(backend, scope);
  const std::string expected = GetParam().expected.starts_with("predicate ")
                                   ? predicate(GetParam().expected.substr(10).c_str())
                                   : GetParam().expected;
  EXPECT_EQ(refusal([&] { QuenfoldFullPurge::run(scope, backend); }), expected);
  EXPECT_TRUE(reported.empty());
  EXPECT_FALSE(backend.store->load().has_value()) << "nothing stored";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunPreparation,
    ::testing::Values(
        PreparationCase{"InvalidScope", [](Backend&, QuenfoldFullPurge::Scope& s) { s.consent[1] = false; },
                        "explicit-all-data-consent"},
        PreparationCase{"ScopeOtherThanTheAdmittedOne",
                        [](Backend&, QuenfoldFullPurge::Scope& s) { s.objects[0].digest = std::string(64, 'c'); },
                        "predicate Purge run holds the admitted scope's lock"},
        PreparationCase{"NoOperationLock", [](Backend& b, QuenfoldFullPurge::Scope&) { b.operationLock.reset(); },
                        "predicate Purge run holds the admitted scope's lock"},
        PreparationCase{"StoredJournalOfATamperedScope",
                        [](Backend& b, QuenfoldFullPurge::Scope&) { b.journal->scope.objects[1].present = false; },
                        "journal-scope-binding"},
        PreparationCase{"StoredJournalOfAnotherSchema", [](Backend& b, QuenfoldFullPurge::Scope&) { b.journal->schema = 2; },
                        "journal-scope-binding"},
        PreparationCase{"PhaseBeyondTheLast", [](Backend& b, QuenfoldFullPurge::Scope&) { b.journal->phase = 9; },
                        "journal-phase"},
        PreparationCase{"StepCompletedTwice",
                        [](Backend& b, QuenfoldFullPurge::Scope&) {
                          b.journal->completed = {"quiesce", "object-nowhere", "quiesce"};
                        },
                        "journal-duplicate-completion"},
        PreparationCase{"CompletedStepOfNoScopeObject",
                        [](Backend& b, QuenfoldFullPurge::Scope&) { b.journal->completed = {"quiesce", "object-nowhere"}; },
                        "journal-unknown-completion"},
        PreparationCase{"CompletedNameDiffersInCase",
                        [](Backend& b, QuenfoldFullPurge::Scope&) { b.journal->completed = {"Quiesce"}; },
                        "journal-unknown-completion"},
        PreparationCase{"PendingServiceNotInTheScope",
                        [](Backend& b, QuenfoldFullPurge::Scope&) { b.journal->pending = "service-QuenfoldUpdater"; },
                        "journal-pending-binding"},
        PreparationCase{"PendingNameOfNoStep",
                        [](Backend& b, QuenfoldFullPurge::Scope&) { b.journal->pending = "reboot"; },
                        "journal-pending-binding"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JournalSteps, RunActsOnlyAsTheMachineWriter) {
  quenfold::testing::assumeIdentity("elevated-player");
  const QuenfoldFullPurge::Scope scope = validScope();
  const auto site = quenfold::testing::failureSite<QuenfoldLauncher::ReleasePredicateFailure>(
      [&] { QuenfoldFullPurge::run(scope, backend); });
  EXPECT_EQ(site, quenfold::testing::sourceSite("setup/launcher/NativeHost/machinewriter.cpp",
                                                "IsWellKnownSid(user, WinLocalSystemSid)"));
  EXPECT_TRUE(reported.empty());
}

}  // namespace
