// The built Quenfold.Setup.exe on a fresh machine: command lines the entry refuses, and
// the exit codes and player text it gives for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/eventlog.h"
#include "support/machine_fixture.h"
#include "support/setup_image.h"

namespace {
using quenfold::testing::runInMachine;

const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Entry : public quenfold::testing::MachineTest {
 protected:
  quenfold::testing::RunResult run(std::vector<std::string> args, quenfold::testing::RunOptions options = {}) {
    args.insert(args.begin(), QUENFOLD_SETUP_EXE);
    return runInMachine(machine(), args, options);
  }
};

std::string playerText(const std::string& stage, const std::string& failure) {
  return "Quenfold could not complete this operation.\n\nComponent: Quenfold.Setup\nStage: " + stage + "\n" + failure;
}

TEST_F(Entry, RefusedSetupCommandLinesExitOneUnderIntegratedUninstallStage) {
  const std::vector<std::vector<std::string>> lines = {
      {"--stage-runtime", "Install", "4242", kNonce},
      {"--stage-runtime", "install", "4242"},
      {"--stage-runtime", "install", "0123", kNonce},
      {"--stage-runtime", "install", "4242", std::string(64, '0')},
      {"--bogus"},
      {"--machine-maintenance-worker", "4242", kNonce, "1", "extra"},
      {"--machine-maintenance-worker", "4242", kNonce, "2"},
  };
  for (const auto& line : lines) {
    auto result = run(line);
    EXPECT_EQ(result.exitCode, 1u) << line[0];
    const std::string failure = line[0] == "--machine-maintenance-worker" && line.size() == 4 ? "no OS error code"
                                                                                             : "error code: 13";
    EXPECT_EQ(result.err, playerText("integrated-uninstall", failure)) << line[0] << " " << line.size();
  }
}

// The signed image passes its publisher pin and product name, so each count check is what
// refuses (13); a worker line of the right count goes on to the worker.
TEST_F(Entry, ClaimedUninstallCommandLinesNeedTheirExactCounts) {
  const std::string refused = playerText("integrated-uninstall", "error code: 13");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--uninstall", "extra"}, refused},
      {{"--purge-service"}, refused},
      {{"--purge-service", kNonce}, refused},
      {{"--preflight-service", kNonce, "4242", "extra"}, refused},
  };
  for (const auto& [line, text] : cases) {
    auto result = run(line);
    EXPECT_EQ(result.exitCode, 1u) << line[0] << " " << line.size();
    EXPECT_EQ(result.err, text) << line[0] << " " << line.size();
  }
  // An exact worker line is the worker's own: its refusals are its failure record and exit 2.
  for (const char* word : {"--preflight-service", "--purge-service"}) {
    auto result = run({word, kNonce, "4242"});
    EXPECT_EQ(result.exitCode, 2u) << word;
    EXPECT_NE(result.err.find("\"status\":\"PURGE_CONTROLLER_FAILED\""), std::string::npos) << word;
  }
}

// A signed image whose own payload resource is missing or too short to be an archive: the
// original stops reading it, before anything is elevated.
TEST_F(Entry, BrokenOwnPayloadStopsAtArchive) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> payloads = {
      {"no payload resource", std::nullopt},
      {"payload shorter than an archive header", std::string("QFHOST01")},
  };
  for (const auto& [name, payload] : payloads) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    const auto image = quenfold::testing::setupImageWithPayload(machine() / "image", payload);
    quenfold::testing::RunOptions options;
    options.identity = "player";
    const auto result = runInMachine(machine(), {image.string()}, options);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.err, playerText("archive", "no OS error code"));
    std::vector<std::vector<std::string>> diagnostics;
    for (const auto& record : quenfold::testing::eventLog(machine()))
      if (record.eventId == 1005) diagnostics.emplace_back(record.strings.begin(), record.strings.begin() + 5);
    EXPECT_EQ(diagnostics, (std::vector<std::vector<std::string>>{{"QFB3", "Setup", "Runtime", "Internal", "00000001"}}));
  }
}

TEST_F(Entry, PlayerTextFallsBackToMessageBoxWithoutStandardError) {
  quenfold::testing::RunOptions options;
  options.closeStandardError = true;
  auto result = run({"--bogus"}, options);
  EXPECT_EQ(result.exitCode, 1u);
  auto lines = quenfold::testing::transcript(machine());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"caption\":\"Quenfold\""), std::string::npos);
  EXPECT_NE(lines[0].find("Stage: integrated-uninstall\\nerror code: 13"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"type\":16"), std::string::npos);
}

TEST_F(Entry, ElevatedPlayerIsToldToOpenQuenfoldNormally) {
  auto result = run({});  // the stand-in's default identity is the elevated player
  EXPECT_EQ(result.exitCode, 2u);
  EXPECT_EQ(result.err, "Open Quenfold normally as the signed-in player, without Run as administrator.\n");
  EXPECT_EQ(result.err.size(), 78u);
}

TEST_F(Entry, StagingCopyIsSilent) {
  auto result = run({"--stage-runtime", "install", "4242", kNonce});
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(result.err, "");
}

TEST(EntryOutsideMachine, StandInStopsWithClearMessage) {
  unsetenv("STANDIN_MACHINE_ROOT");
  auto result = runInMachine("/nonexistent-machine", {QUENFOLD_SETUP_EXE});
  EXPECT_NE(result.exitCode, 0u);
  EXPECT_NE(result.err.find("STANDIN_MACHINE_ROOT"), std::string::npos);
}
}  // namespace
