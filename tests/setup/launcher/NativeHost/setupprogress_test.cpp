// The progress trace's records (event 1002) on a stopped machine clock.
#include "launcher/NativeHost/setupprogress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "src/client/launcherhandle.h"
#include "support/eventlog.h"
#include "support/machine_fixture.h"

namespace {
using namespace QuenfoldSetupMaintenance;

class Trace : public quenfold::testing::MachineTest {
 protected:
  void at(std::uint64_t ms) { quenfold::testing::setMachineSetting(machine(), "clock-frozen", std::to_string(ms)); }
  // Each record as {phase, sequence, word, milliseconds, objects, bytes, value} and its type.
  std::vector<std::vector<std::string>> records() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : quenfold::testing::eventLog(machine())) {
      EXPECT_EQ(r.eventId, 1002u);
      EXPECT_EQ(r.strings.size(), 11u);
      EXPECT_EQ(r.strings[0], "QFP2");
      EXPECT_EQ(r.strings[1], std::to_string(GetCurrentProcessId()));
      EXPECT_EQ(r.type, r.strings[9] != "0" ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE);
      out.push_back({r.strings[3], r.strings[4], r.strings[5], r.strings[6], r.strings[7], r.strings[8], r.strings[9]});
    }
    return out;
  }
};

TEST_F(Trace, NothingOutsideASession) {
  at(1000);
  setPhase(L"copy");
  advance(3, 30);
  traceError(5);
  EXPECT_STREQ(currentPhase(), L"initialize");
  EXPECT_TRUE(records().empty());
}

TEST_F(Trace, EmptySessionWritesBeginAndFinished) {
  at(1000);
  { ProgressSession session(nullptr); }
  const std::vector<std::vector<std::string>> expected = {
      {"initialize", "0", "begin", "0", "0", "0", "0"},
      {"initialize", "0", "finished", "0", "0", "0", "0"},
  };
  EXPECT_EQ(records(), expected);
}

TEST_F(Trace, PhasesProgressAndErrors) {
  at(1000);
  {
    ProgressSession session(nullptr);
    at(1500);
    setPhase(L"inventory");
    at(6499);
    advance(2, 100);  // 4999 ms into the phase: no progress record yet
    at(6500);
    advance(1, 50);  // 5000 ms: one record with the phase's whole count
    at(7000);
    advance(1, 1);
    {
      PhaseScope nested(L"hash");
      traceError(5);
    }
    traceError(0);
  }
  const std::vector<std::vector<std::string>> expected = {
      {"initialize", "0", "begin", "0", "0", "0", "0"},
      {"initialize", "0", "end", "500", "0", "0", "0"},
      {"inventory", "1", "begin", "0", "0", "0", "0"},
      {"inventory", "1", "progress", "5000", "3", "150", "0"},
      {"inventory", "1", "end", "5500", "4", "151", "0"},
      {"hash", "2", "begin", "0", "0", "0", "0"},
      {"hash", "2", "error", "0", "0", "0", "5"},
      {"hash", "2", "end", "0", "0", "0", "0"},
      {"inventory", "3", "begin", "0", "0", "0", "0"},
      {"inventory", "3", "error", "0", "0", "0", "0"},
      {"inventory", "3", "finished", "0", "0", "0", "0"},
  };
  EXPECT_EQ(records(), expected);
}

TEST_F(Trace, AtMost4096RecordsPerSession) {
  at(1000);
  {
    ProgressSession session(nullptr);
    for (int i = 0; i < 2100; ++i) setPhase(L"step");  // two records each
  }
  auto all = records();
  EXPECT_EQ(all.size(), 4096u);
  EXPECT_EQ(all.back()[2], "end") << "the last records and the finished one are past the cap";
  { ProgressSession again(nullptr); }  // a new session counts afresh
  all = records();
  ASSERT_EQ(all.size(), 4098u);
  EXPECT_EQ(all[4096], (std::vector<std::string>{"initialize", "0", "begin", "0", "0", "0", "0"}));
  EXPECT_EQ(all[4097], (std::vector<std::string>{"initialize", "0", "finished", "0", "0", "0", "0"}));
}

// Every record names the peer process the session was opened for and the tick it was written at.
TEST_F(Trace, RecordsCarryThePeerAndTheTick) {
  QuenfoldLauncher::Handle peer{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, getppid())};
  ASSERT_TRUE(peer.valid()) << GetLastError();
  at(1000);
  {
    ProgressSession session(peer.get());
    at(2345);
    setPhase(L"copy");
  }
  const auto log = quenfold::testing::eventLog(machine());
  ASSERT_EQ(log.size(), 4u);
  const std::vector<std::string> ticks = {"1000", "2345", "2345", "2345"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].strings[2], std::to_string(getppid())) << i;
    EXPECT_EQ(log[i].strings[10], ticks[i]) << i;
  }
}

TEST_F(Trace, CountsFromWorkerThreadsAreNotLost) {
  at(1000);
  ProgressSession session(nullptr);
  setPhase(L"copy");
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([] {
      for (int i = 0; i < 1000; ++i) advance(1, 2);
    });
  for (auto& w : workers) w.join();
  at(6000);
  advance(0, 0);
  auto all = records();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), (std::vector<std::string>{"copy", "1", "progress", "5000", "4000", "8000", "0"}));
}
}  // namespace
