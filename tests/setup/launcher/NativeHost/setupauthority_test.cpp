// The native Setup authority's export codes and the provisioning coordinator, with fake
// operations in place of the staging copy.
#include "launcher/NativeHost/setupauthority.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupcoordinator.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using QuenfoldSetupBootstrap::Coordinator;

// The pin is 64 upper-case characters; the same length in lower case is refused below. kPins holds
// a view of this string, so the string must be defined first and live as long.
const std::string kPin(64, 'A');
const std::string_view kPins[] = {kPin};

// An event handle closed with the test.
struct Event {
  // Manual reset (the first TRUE), so a wait that sees the signal does not consume it and later
  // checks of the same event see it too.
  explicit Event(bool signalled) : handle(CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle); }
  HANDLE handle;
};

// Reduces a call to its system error code, with 0 for a normal return. Other exception types pass
// through and fail the test, so a wrong type cannot look like a wrong code.
std::uint32_t codeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& failure) {
    return static_cast<std::uint32_t>(failure.code().value());
  }
  return 0;
}

// Runs as the ordinary player. The authority is one per process, because the exports take no
// object, so TearDown deactivates it; left active, it would make the next test's activate throw.
class SetupAuthorityTest : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("player");
  }
  void TearDown() override {
    QuenfoldSetupAuthority::deactivate();
    MachineTest::TearDown();
  }
};

TEST_F(SetupAuthorityTest, ActivationChecksItsArguments) {
  const std::string lower(64, 'a');
  const std::string shortPin(63, 'A');
  const std::string_view lowerPins[] = {lower};
  const std::string_view shortPins[] = {shortPin};
  // Seventeen well-formed pins get the same refusal as an empty list, so the number of pins is
  // bounded above as well as below.
  const std::vector<std::string_view> seventeen(17, kPin);
  auto callback = [](HANDLE) {};
  struct Case {
    std::int32_t mode;
    bool withCallback;
    std::span<const std::string_view> pins;
    const char* message;
  };
  const Case cases[] = {
      {3, true, kPins, "Invalid native Setup mode"},
      {1, false, kPins, "Missing Setup provision or publisher policy"},
      {1, true, {}, "Missing Setup provision or publisher policy"},
      {1, true, seventeen, "Missing Setup provision or publisher policy"},
      {1, true, lowerPins, "Invalid Setup publisher policy"},
      {1, true, shortPins, "Invalid Setup publisher policy"},
  };
  for (const Case& c : cases) {
    try {
      QuenfoldSetupAuthority::activate(c.mode, c.withCallback ? callback : QuenfoldSetupAuthority::ProvisionCallback{},
                                       c.pins);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& failure) {
      EXPECT_STREQ(failure.what(), c.message);
    }
    // A refused activation leaves the authority inactive.
    EXPECT_EQ(QuenfoldSetupProvisionV1(nullptr), 5023u);
  }
  // A second activation without deactivate in between is a logic error, even with identical
  // arguments.
  QuenfoldSetupAuthority::activate(1, callback, kPins);
  EXPECT_THROW(QuenfoldSetupAuthority::activate(1, callback, kPins), std::logic_error);
}

// Mode 1 answers the provision export only: the uninstall export keeps returning 5023, the code of
// an inactive authority. Deactivation also forgets that provisioning succeeded, so the last call
// gives 5023 and not 0.
TEST_F(SetupAuthorityTest, AnswersOnlyWhileActiveInItsMode) {
  int calls = 0;
  EXPECT_EQ(QuenfoldSetupProvisionV1(nullptr), 5023u);
  QuenfoldSetupAuthority::activate(1, [&](HANDLE) { ++calls; }, kPins);
  EXPECT_EQ(QuenfoldSetupUninstallV1(nullptr), 5023u);
  EXPECT_EQ(QuenfoldSetupProvisionV1(nullptr), 0u);
  // Once provisioned, later calls answer 0 without work, also with a signalled cancel event.
  Event cancelled(true);
  EXPECT_EQ(QuenfoldSetupProvisionV1(cancelled.handle), 0u);
  EXPECT_EQ(calls, 1);
  QuenfoldSetupAuthority::deactivate();
  EXPECT_EQ(QuenfoldSetupProvisionV1(nullptr), 5023u);
  EXPECT_EQ(calls, 1);
}

// A system error keeps its code, except that code 0 becomes 31, so a failed callback is not
// reported as success. Cancellation gives 1223, lack of memory 8, and the two remaining exceptions
// 5. A failure does not use up the activation: the next call runs the callback again.
TEST_F(SetupAuthorityTest, CallbackFailuresBecomeCodesAndAllowARetry) {
  struct Case {
    std::function<void()> failure;
    std::uint32_t code;
  };
  const Case cases[] = {
      {[] { throw std::system_error(1603, std::system_category(), "staging failed"); }, 1603},
      {[] { throw std::system_error(0, std::system_category(), "no code"); }, 31},
      {[] { throw QuenfoldSetupBootstrap::Cancelled(); }, 1223},
      {[] { throw std::bad_alloc(); }, 8},
      {[] { throw QuenfoldLauncherIdentity::Rejected(); }, 5},
      {[] { throw std::runtime_error("other"); }, 5},
  };
  for (const Case& c : cases) {
    // Captured by reference, so clearing it makes the same registered callback succeed on the
    // retry.
    bool fail = true;
    QuenfoldSetupAuthority::activate(1, [&](HANDLE) { if (fail) c.failure(); }, kPins);
    EXPECT_EQ(QuenfoldSetupProvisionV1(nullptr), c.code);
    fail = false;
    EXPECT_EQ(QuenfoldSetupProvisionV1(nullptr), 0u);
    QuenfoldSetupAuthority::deactivate();
  }
}

// A signalled event gives 1223 and a value that is no open handle gives 6, both without running
// the callback. Neither counts as provisioning, so the last call still does the work.
TEST_F(SetupAuthorityTest, CancellationEventsAreCheckedBeforeTheCallback) {
  int calls = 0;
  QuenfoldSetupAuthority::activate(1, [&](HANDLE) { ++calls; }, kPins);
  Event signalled(true);
  EXPECT_EQ(QuenfoldSetupProvisionV1(signalled.handle), 1223u);
  EXPECT_EQ(QuenfoldSetupProvisionV1(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFC))), 6u);
  EXPECT_EQ(calls, 0);
  Event unsignalled(false);
  EXPECT_EQ(QuenfoldSetupProvisionV1(unsignalled.handle), 0u);
  EXPECT_EQ(calls, 1);
}

TEST_F(SetupAuthorityTest, ACallerThatIsNotTheInteractivePlayerIsRefused) {
  int calls = 0;
  QuenfoldSetupAuthority::activate(1, [&](HANDLE) { ++calls; }, kPins);
  // The identity changes after activation, so the refusal shows that the caller is checked on each
  // call that has work to do, not when the authority is activated.
  quenfold::testing::assumeIdentity("elevated-player");
  EXPECT_EQ(QuenfoldSetupProvisionV1(nullptr), 5u);
  EXPECT_EQ(calls, 0);
}

TEST_F(SetupAuthorityTest, TwoCallsAtOnceGiveZeroAndBusy) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  QuenfoldSetupAuthority::activate(
      1,
      [&](HANDLE) {
        entered.set_value();
        released.wait();
      },
      kPins);
  auto first = std::async(std::launch::async, [] { return QuenfoldSetupProvisionV1(nullptr); });
  // Waits until the first call is inside the callback. Without this the second call could get
  // there first and block on a release that comes only later.
  entered.get_future().wait();
  EXPECT_EQ(QuenfoldSetupProvisionV1(nullptr), 170u);
  // Must precede first.get(), which would otherwise wait for a callback that is itself waiting.
  release.set_value();
  EXPECT_EQ(first.get(), 0u);
}

TEST_F(SetupAuthorityTest, DeactivationWaitsForRunningExports) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  QuenfoldSetupAuthority::activate(
      1,
      [&](HANDLE) {
        entered.set_value();
        // The flag is set only after this pause, so a deactivate that returned without waiting for
        // the callback would find it still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
      },
      kPins);
  auto call = std::async(std::launch::async, [] { return QuenfoldSetupProvisionV1(nullptr); });
  entered.get_future().wait();
  QuenfoldSetupAuthority::deactivate();
  EXPECT_TRUE(finished);
  EXPECT_EQ(call.get(), 0u);
}

// The coordinator with recording operations.
struct Operations {
  std::vector<std::string> log;
  // The answer of the wait operation. False means the earlier copy still runs, which the
  // coordinator reports as busy (170).
  bool previousGone = true;
  bool failProvision = false;
  bool failPrepare = false;
  // The operations capture this object, so it must stay in place while the coordinator is used.
  // They read the flags at each run, which lets a test change them between runs.
  Coordinator make() {
    return Coordinator(
        [this](HANDLE) {
          log.push_back("prepare");
          if (failPrepare) throw std::system_error(5, std::system_category(), "prepare");
        },
        [this](HANDLE) {
          log.push_back("wait");
          return previousGone;
        },
        [this] {
          log.push_back("provision");
          if (failProvision) throw std::system_error(1603, std::system_category(), "provision");
        });
  }
};

TEST(SetupCoordinator, RequiresAllThreeOperations) {
  EXPECT_THROW(Coordinator(nullptr, [](HANDLE) { return true; }, [] {}), std::invalid_argument);
  EXPECT_THROW(Coordinator([](HANDLE) {}, nullptr, [] {}), std::invalid_argument);
  EXPECT_THROW(Coordinator([](HANDLE) {}, [](HANDLE) { return true; }, nullptr), std::invalid_argument);
}

TEST_F(SetupAuthorityTest, CoordinatorProvisionsOnceAndPreparesAfreshAfterFailure) {
  Operations ops;
  Coordinator coordinator = ops.make();
  // The first call uses the prepared staging copy.
  ops.failProvision = true;
  EXPECT_EQ(codeOf([&] { coordinator.run(nullptr); }), 1603u);
  EXPECT_EQ(coordinator.state(), 1);
  // The old copy has not exited: busy, nothing prepared, still state 1.
  ops.previousGone = false;
  EXPECT_EQ(codeOf([&] { coordinator.run(nullptr); }), 170u);
  EXPECT_EQ(coordinator.state(), 1);
  // A failed preparation also leaves state 1.
  ops.previousGone = true;
  ops.failPrepare = true;
  EXPECT_EQ(codeOf([&] { coordinator.run(nullptr); }), 5u);
  EXPECT_EQ(coordinator.state(), 1);
  ops.failPrepare = false;
  ops.failProvision = false;
  EXPECT_EQ(codeOf([&] { coordinator.run(nullptr); }), 0u);
  EXPECT_EQ(coordinator.state(), 2);
  EXPECT_EQ(codeOf([&] { coordinator.run(nullptr); }), 0u);
  // By run: the first goes straight to provision; the second waits and finds the old copy alive;
  // the third waits and fails to prepare; the fourth waits, prepares and provisions. The fifth
  // adds nothing, since state 2 is final.
  const std::vector<std::string> expected{"provision", "wait", "wait", "prepare", "wait", "prepare", "provision"};
  EXPECT_EQ(ops.log, expected);
}

// Cancellation is checked before any operation, so the state stays 0 and the log empty. The later
// run therefore provisions without a wait or a prepare.
TEST_F(SetupAuthorityTest, CoordinatorCancellationLeavesThePreparedCopy) {
  Operations ops;
  Coordinator coordinator = ops.make();
  Event signalled(true);
  EXPECT_EQ(codeOf([&] { coordinator.run(signalled.handle); }), 1223u);
  EXPECT_EQ(codeOf([&] { coordinator.run(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7FFC))); }), 6u);
  EXPECT_EQ(coordinator.state(), 0);
  EXPECT_TRUE(ops.log.empty());
  Event unsignalled(false);
  EXPECT_EQ(codeOf([&] { coordinator.run(unsignalled.handle); }), 0u);
  EXPECT_EQ(ops.log, std::vector<std::string>{"provision"});
}

TEST_F(SetupAuthorityTest, CoordinatorIsBusyWhileRunning) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A first run calls only the provision operation, so blocking there is enough to hold the
  // coordinator busy.
  Coordinator coordinator([](HANDLE) {}, [](HANDLE) { return true; },
                          [&] {
                            entered.set_value();
                            released.wait();
                          });
  auto first = std::async(std::launch::async, [&] { return codeOf([&] { coordinator.run(nullptr); }); });
  entered.get_future().wait();
  EXPECT_EQ(codeOf([&] { coordinator.run(nullptr); }), 170u);
  release.set_value();
  EXPECT_EQ(first.get(), 0u);
}

TEST_F(SetupAuthorityTest, WaitForThePreviousPeer) {
  // The machine's clock runs 1000 times as fast, so the wait of 5000 ms takes about 5 ms of real
  // time.
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "1000");
  struct Case {
    bool exited;
    bool cancel;
    std::uint32_t code;  // 0: returns
    bool gone;
  };
  const Case cases[] = {
      {true, false, 0, true},
      {false, false, 0, false},  // still running after 5000 ms
      {false, true, 1223, false},
  };
  for (const Case& c : cases) {
    QuenfoldSetupBootstrap::ProvisionAttempt attempt;
    // An event stands in for the staging process: signalled once it has ended.
    attempt.stagingProcess.reset(CreateEventW(nullptr, TRUE, c.exited ? TRUE : FALSE, nullptr));
    Event cancel(c.cancel);
    bool gone = false;
    EXPECT_EQ(codeOf([&] { gone = QuenfoldSetupBootstrap::waitPreviousPeer(attempt, cancel.handle); }), c.code);
    // A cancelled wait throws and returns nothing, so its result is not compared.
    if (c.code == 0) {
      EXPECT_EQ(gone, c.gone);
    }
  }
  // An attempt that never had a staging process counts as gone, and a null cancel handle is
  // allowed.
  QuenfoldSetupBootstrap::ProvisionAttempt none;
  EXPECT_TRUE(QuenfoldSetupBootstrap::waitPreviousPeer(none, nullptr));
}
}  // namespace
