// Holds: the process the setting "hold-at-call" selects stops on entering the named call, says
// so through the machine and goes on once the test releases the point, or once the bound has
// passed; a process the setting does not select, or another call, is never held.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "internal/holds.h"
#include "src/client/launcherhandle.h"
#include "support/machine_fixture.h"

namespace {
constexpr const char* kCall = "GetNamedPipeClientProcessId";
constexpr const wchar_t* kPipe = L"\\\\.\\pipe\\held";

// A pipe of this process with its client connected: the server end is asked for its client.
class Holds : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    server_.reset(CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0,
                                   nullptr));
    ASSERT_TRUE(server_.valid()) << GetLastError();
    client_.reset(CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(client_.valid()) << GetLastError();
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    MachineTest::TearDown();
  }
  void hold(const std::string& setting) { quenfold::testing::setMachineSetting(machine(), "hold-at-call", setting); }
  // The call on a thread of its own; true when it answered this process.
  std::future<bool> ask() {
    return std::async(std::launch::async, [this] {
      ULONG pid = 0;
      return GetNamedPipeClientProcessId(server_.get(), &pid) != FALSE && pid == GetCurrentProcessId();
    });
  }
  std::string self() const { return std::to_string(GetCurrentProcessId()); }

  QuenfoldLauncher::Handle server_;
  QuenfoldLauncher::Handle client_;
};

TEST_F(Holds, TheSelectedProcessWaitsInTheCallUntilReleased) {
  hold("pid:" + self() + " " + kCall);
  auto call = ask();
  EXPECT_EQ(standin::awaitHeld(kCall, 60000), std::optional<DWORD>(GetCurrentProcessId()));
  EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the call went on unreleased";
  standin::releaseHold(kCall);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the released call did not go on";
  EXPECT_TRUE(call.get());
  // A released point stays released.
  auto again = ask();
  ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(again.get());
}

TEST_F(Holds, AProcessOrCallTheSettingDoesNotNameIsNeverHeld) {
  const std::vector<std::string> settings = {
      "pid:1 " + std::string(kCall),
      "image:Quenfold.Setup.exe " + std::string(kCall),
      "command:--no-such-switch " + std::string(kCall),
      "pid:" + self() + " GetNamedPipeServerProcessId",
      "pid:" + self(),
  };
  for (const auto& setting : settings) {
    hold(setting);
    auto call = ask();
    const bool ended = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << setting;
    EXPECT_EQ(standin::awaitHeld(kCall, 0), std::nullopt) << setting;
    if (!ended) standin::releaseHold(kCall);
    EXPECT_TRUE(call.get()) << setting;
  }
}

TEST_F(Holds, AHoldNeverReleasedEndsAtItsBound) {
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "1000");
  hold("pid:" + self() + " " + kCall);
  const ULONGLONG start = GetTickCount64();
  auto call = ask();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the hold outlived its bound";
  EXPECT_TRUE(call.get());
  EXPECT_GE(GetTickCount64() - start, standin::kHoldLimit);
  EXPECT_EQ(standin::awaitHeld(kCall, 0), std::optional<DWORD>(GetCurrentProcessId()));
}

}  // namespace
