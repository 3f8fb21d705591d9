// The worker roads of the built Quenfold.Setup.exe run by hand as LocalSystem in session 0:
// a malformed worker line is refused by the worker with its one-line failure record and exit
// 2, and a refusal before the worker (reported by the entry) never raises a message box there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/check_sites.h"
#include "support/eventlog.h"
#include "support/machine_fixture.h"

namespace {
using nlohmann::json;

constexpr const char* kWorker = "setup/launcher/NativeHost/uninstall/purge_worker_service.cpp";
const std::string kNonce = "{5A3C2E1D-7B6F-4E8A-9C0D-1E2F3A4B5C6D}";

class UninstallWorkerEntry : public quenfold::testing::MachineTest {
 protected:
  quenfold::testing::RunResult asService(const std::vector<std::string>& words, bool closeStandardError = false) {
    std::vector<std::string> args = {QUENFOLD_SETUP_EXE};
    args.insert(args.end(), words.begin(), words.end());
    quenfold::testing::RunOptions options;
    options.identity = "system";
    options.closeStandardError = closeStandardError;
    return runInMachine(machine(), args, options);
  }
};

TEST_F(UninstallWorkerEntry, MalformedWorkerLinesGiveTheFailureRecordAndExitTwo) {
  struct Case {
    std::vector<std::string> words;
    const char* check;
    int code;
  };
  const std::vector<Case> cases = {
      {{"--purge-service", "{5a3c2e1d-7b6f-4e8a-9c0d-1e2f3a4b5c6d}", "42"}, "Canonical private purge nonce", 13},
      {{"--preflight-service", kNonce, "4x"}, "Canonical controller PID", 13},
      {{"--preflight-service", kNonce, "12345678901"}, "Canonical controller PID", 13},
      {{"--preflight-service", kNonce, "0"}, "Bounded controller PID", 13},
      {{"--purge-service", kNonce, "4294967296"}, "Bounded controller PID", 13},
      // A well-formed line that the service control manager did not start stops at the dispatcher.
      {{"--purge-service", kNonce, "0042"}, "Private probe dispatch", 1063},
  };
  for (const auto& c : cases) {
    const auto result = asService(c.words);
    EXPECT_EQ(result.exitCode, 2u) << c.check;
    ASSERT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    const json record = json::parse(result.err);
    const auto site = quenfold::testing::checkSite(kWorker, c.check);
    EXPECT_EQ(record["status"], "PURGE_CONTROLLER_FAILED") << c.check;
    EXPECT_EQ(record["error"], c.code) << c.check;
    EXPECT_EQ(record["controllerError"], c.code) << c.check;
    EXPECT_EQ(record["unit"], site.file) << c.check;
    EXPECT_EQ(record["line"], site.line) << c.check;
    EXPECT_EQ(record["passed"], false) << c.check;
    EXPECT_EQ(record["controllerPhase"], "controller-admit") << c.check;
    // With a canonical nonce the worker looked for its report and found none.
    const bool canonical = c.words[1] == kNonce;
    EXPECT_EQ(record.contains("workerEvidencePreserved"), canonical) << c.check;
    if (canonical) {
      EXPECT_EQ(record["workerEvidencePreserved"], false) << c.check;
    }
  }
}

// In session 0 nobody sees a message box and the call never returns; a failure reported by the
// entry there goes to the event log instead, also when standard error is gone.
TEST_F(UninstallWorkerEntry, AnEntryFailureInSessionZeroRaisesNoMessageBox) {
  const auto result = asService({"--purge-service", kNonce}, true);
  EXPECT_EQ(result.exitCode, 1u);
  for (const auto& line : quenfold::testing::transcript(machine()))
    EXPECT_EQ(line.find("\"messagebox\""), std::string::npos) << line;
  EXPECT_EQ(quenfold::testing::failures(machine()),
            (std::vector<quenfold::testing::Failure>{{"integrated-uninstall", "error code: 13"}}));
}

}  // namespace
