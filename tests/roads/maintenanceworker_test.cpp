// The maintenance worker's own command line, run by hand as LocalSystem: a malformed line is
// refused by the worker parser, and a well-formed one that the service control manager did
// not start never gets past the dispatcher.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/eventlog.h"
#include "support/machine_fixture.h"

namespace fs = std::filesystem;

namespace {
using quenfold::testing::runInMachine;

const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Failure {
  std::string stage;
  std::string code;
  bool operator==(const Failure&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << "{" << failure.stage << ", " << failure.code << "}";
}

class MaintenanceWorkerLine : public quenfold::testing::MachineTest {
 protected:
  quenfold::testing::RunResult runAsSystem(const std::vector<std::string>& words) {
    std::vector<std::string> args = {QUENFOLD_SETUP_EXE, "--machine-maintenance-worker"};
    args.insert(args.end(), words.begin(), words.end());
    quenfold::testing::RunOptions options;
    options.identity = "system";
    return runInMachine(machine(), args, options);
  }
  std::vector<Failure> failures() {
    std::vector<Failure> found;
    for (const auto& record : quenfold::testing::eventLog(machine()))
      if (record.eventId == 1001 && record.strings.size() >= 3) found.push_back({record.strings[1], record.strings[2]});
    return found;
  }
};

TEST_F(MaintenanceWorkerLine, MalformedLinesAreRefusedByTheWorkerParser) {
  std::string upper = kNonce;
  upper[10] = 'A';
  const std::string parent = std::to_string(GetCurrentProcessId());
  struct Case {
    std::vector<std::string> words;
    const char* code;
  };
  const std::vector<Case> cases = {
      {{"0123", kNonce, "1"}, "error code: 13"},
      {{parent, upper, "1"}, "error code: 13"},
      {{parent, kNonce, "2"}, "no OS error code"},
  };
  // The command line is still being parsed, so the report is not yet the silent one.
  for (const auto& c : cases) {
    const auto result = runAsSystem(c.words);
    EXPECT_EQ(result.exitCode, 1u) << c.words[0] << " " << c.words[2];
    EXPECT_EQ(result.err, std::string("Quenfold could not complete this operation.\n\nComponent: Quenfold.Setup\n"
                                      "Stage: integrated-uninstall\n") +
                              c.code);
  }
  EXPECT_FALSE(fs::exists(machine() / "c" / "Program Files" / "QuenfoldMaintenanceWorkers"));
}

TEST_F(MaintenanceWorkerLine, AValidLineStartedByHandStopsAtTheDispatcher) {
  const auto result = runAsSystem({std::to_string(GetCurrentProcessId()), kNonce, "1"});
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(failures(), (std::vector<Failure>{{"machine-maintenance", "error code: 1063"}}));
  // Nothing ran: no worker copy, no service.
  EXPECT_FALSE(fs::exists(machine() / "c" / "Program Files" / "QuenfoldMaintenanceWorkers"));
}

}  // namespace
