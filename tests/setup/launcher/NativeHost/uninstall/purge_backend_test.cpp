// The purge backend's record: its limits document, what destroying it closes (and what it
// leaves open), and a sealed plan of several parts loaded through it.
#include "launcher/NativeHost/uninstall/purge_backend.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "internal/handles.h"
#include "launcher/NativeHost/uninstall/purge_journal_codec.h"
#include "purge_staging_fixture.h"
#include "support/purge_scope.h"

namespace {
using namespace QuenfoldFullPurgeNative;
using nlohmann::json;

static_assert(!std::is_copy_constructible_v<Backend>);
static_assert(!std::is_copy_constructible_v<Backend::Root> && std::is_nothrow_move_constructible_v<Backend::Root>);

class PurgeBackend : public quenfold::testing::PurgeStagingTest {};

TEST_F(PurgeBackend, LimitsDocument) {
  Backend backend;
  EXPECT_EQ(backend.describeLimits().dump(),
            R"({"checks":[],"measuredRoots":[],"passed":true,"planIndexLimit":1048576,"planPlaintextLimit":268435456,)"
            R"("planShardPlaintextLimit":8388608,"productMutationAttempted":false,"readOnly":true,"rootObjectLimit":500000,)"
            R"("schemaVersion":1})");
  backend.report.check("capture-product", [] { throw std::runtime_error("gone"); });
  backend.measuredRoots.push_back({{"alias", "cache"}, {"objects", 3u}, {"bytes", 12u}});
  const json limits = backend.describeLimits();
  EXPECT_FALSE(limits["passed"]);
  EXPECT_EQ(limits["checks"], backend.report.checks);
  EXPECT_EQ(limits["measuredRoots"], backend.measuredRoots);
}

TEST_F(PurgeBackend, DestructionClosesWhatItHoldsButNotTheController) {
  QuenfoldLauncher::Handle controller{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  const std::size_t before = standin::openHandleCount();
  {
    Backend backend;
    backend.parent = controller.get();
    backend.operationLock = privateOperationLock(kStaging);
    backend.store = openPrivate(kStaging);
    backend.custody.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Backend::Root root;
    root.alias = "cache";
    root.retained.emplace();
    root.retained->handles.push_back(std::make_unique<QuenfoldLauncher::Handle>(CreateEventW(nullptr, TRUE, FALSE, nullptr)));
    backend.roots.push_back(std::move(root));
    EXPECT_EQ(standin::openHandleCount(), before + 4);
    EXPECT_THROW(privateOperationLock(kStaging), PredicateFailure) << "the backend holds the folder's lock";
  }
  EXPECT_EQ(standin::openHandleCount(), before);
  EXPECT_EQ(WaitForSingleObject(controller.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the controller handle stays open";
  EXPECT_NO_THROW(privateOperationLock(kStaging));
}

TEST_F(PurgeBackend, LoadsASealedPlanOfSeveralParts) {
  json plan = {{"initialJournal", QuenfoldFullPurge::encode(quenfold::testing::validPurgeJournal())},
               {"roots", {{"cache", json::array({std::string(kPlanPartPlain * 2, 'c')})}}}};
  const PlanStorage storage{kStaging};
  ShardedPlan<PlanStorage>(storage).save(plan);
  Backend backend;
  backend.stagingDirectory = kStaging;
  EXPECT_EQ(backend.loadPlan(), plan);
  EXPECT_TRUE(names().contains("scope-part-2.bin"));
}

}  // namespace
