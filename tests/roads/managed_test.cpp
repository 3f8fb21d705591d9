// The original Setup hosts the managed Setup from the pinned cache and answers its calls into
// the host's exports. Each test runs Quenfold.Setup.exe, re-stamped with a managed Setup that
// plays a plan (which exports, from which threads, with which cancellation events, and the
// exit code), as the limited player with consent approved.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventlog.h"
#include "support/machine_fixture.h"
#include "support/setup_image.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Json step(const char* name, const char* cancel = "none") { return Json{{"export", name}, {"cancel", cancel}}; }

class ManagedRoad : public quenfold::testing::MachineTest {
 protected:
  void approveElevations(int count) {
    fs::create_directories(machine() / "machine" / "answers");
    std::ofstream answers(machine() / "machine" / "answers" / "consent", std::ios::app);
    for (int i = 0; i < count; ++i) answers << "approve\n";
  }
  quenfold::testing::RunResult runPlan(const Json& plan) {
    const fs::path image = quenfold::testing::setupImageWithPlan(machine() / "image", plan);
    quenfold::testing::RunOptions options;
    options.identity = "player";
    return quenfold::testing::runInMachine(machine(), {image.string()}, options);
  }
  Json managed() {
    std::ifstream in(machine() / "machine" / "managed" / "transcript.json");
    return Json::parse(in, nullptr, false);
  }
  // The codes the exports answered, thread by thread.
  std::vector<std::vector<int>> codes() {
    std::vector<std::vector<int>> out;
    const Json transcript = managed();
    for (const Json& thread : transcript["threads"]) {
      out.emplace_back();
      for (const Json& call : thread) out.back().push_back(call.value("code", -1));
    }
    return out;
  }
  std::size_t caches() {
    const fs::path runtime = machine() / "c" / "Program Files" / "QuenfoldSetup" / "runtime";
    if (!fs::exists(runtime)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(runtime), fs::directory_iterator()));
  }
  // Elevation prompts the player saw.
  std::size_t prompts() {
    std::size_t count = 0;
    for (const std::string& line : quenfold::testing::transcript(machine()))
      if (line.find("\"consent\"") != std::string::npos) ++count;
    return count;
  }
  std::vector<std::string> failureStages() {
    std::vector<std::string> stages;
    for (const auto& record : quenfold::testing::eventLog(machine()))
      if (record.eventId == 1001 && record.strings.size() >= 2) stages.push_back(record.strings[1]);
    return stages;
  }
  // The failure stages once `count` are logged: an elevated staging copy that lost its peer
  // logs its failure on its own, after the host has returned.
  std::vector<std::string> awaitFailureStages(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto stages = failureStages();
    while (stages.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      stages = failureStages();
    }
    return stages;
  }
  bool installed() { return fs::exists(machine() / "c" / "Program Files" / "Quenfold"); }
};

TEST_F(ManagedRoad, CancellationAndTheOtherModeAreAnsweredWithoutProvisioning) {
  approveElevations(1);
  const auto result = runPlan(Json{{"threads", Json::array({Json::array({step("QuenfoldSetupUninstallV1"),
                                                                         step("QuenfoldSetupProvisionV1", "signalled"),
                                                                         step("QuenfoldSetupProvisionV1", "invalid")})})},
                                   {"exit", -5}});
  // The managed exit code is the process's, negative ones included.
  EXPECT_EQ(result.exitCode, 0xFFFFFFFBu);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(codes(), (std::vector<std::vector<int>>{{5023, 1223, 6}}));
  // Nothing reached the staging copy, which lost its peer while waiting for the request.
  EXPECT_FALSE(installed());
  EXPECT_EQ(awaitFailureStages(1), std::vector<std::string>{"wait-provision"});
  EXPECT_EQ(prompts(), 1u);
}

TEST_F(ManagedRoad, TwoProvisionsAtOnceGiveOneProvisioningAndBusy) {
  approveElevations(2);
  const auto result = runPlan(Json{{"threads", Json::array({Json::array({step("QuenfoldSetupProvisionV1")}),
                                                            Json::array({step("QuenfoldSetupProvisionV1")})})},
                                   {"exit", 0}});
  EXPECT_EQ(result.exitCode, 0u);
  const auto answered = codes();
  ASSERT_EQ(answered.size(), 2u);
  std::vector<int> both{answered[0][0], answered[1][0]};
  std::sort(both.begin(), both.end());
  // One call provisioned with the prepared staging copy; the other found it busy.
  EXPECT_EQ(both, (std::vector<int>{0, 170}));
  EXPECT_TRUE(installed());
  EXPECT_EQ(prompts(), 1u);
  EXPECT_EQ(caches(), 1u);
}

TEST_F(ManagedRoad, AProvisionAfterSuccessAnswersAtOnceWithoutAnotherPrompt) {
  approveElevations(2);
  const auto result = runPlan(Json{{"threads", Json::array({Json::array({step("QuenfoldSetupProvisionV1"),
                                                                         step("QuenfoldSetupProvisionV1", "signalled")})})},
                                   {"exit", 0}});
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(codes(), (std::vector<std::vector<int>>{{0, 0}}));
  EXPECT_EQ(prompts(), 1u);
  EXPECT_EQ(caches(), 1u);
  EXPECT_TRUE(failureStages().empty());
}

TEST_F(ManagedRoad, ALeaseTheManagedSetupLeavesPendingIsClosedUnconfirmedWhenItReturns) {
  approveElevations(1);
  const auto result = runPlan(Json{
      {"threads", Json::array({Json::array({step("QuenfoldSetupProvisionV1"), step("QuenfoldSetupResolveV1")})})},
      {"exit", 3}});
  EXPECT_EQ(result.exitCode, 3u);
  EXPECT_EQ(codes(), (std::vector<std::vector<int>>{{0, 0}}));
  // The broker saw one request, answered it, and then the connection closed without a byte
  // of acknowledgement.
  // The broker notes the close on its own time.
  std::vector<std::string> broker;
  for (int i = 0; i < 1000 && (broker.empty() || !broker.back().starts_with("closed")); ++i) {
    if (i > 0) Sleep(10);
    broker.clear();
    std::ifstream log(machine() / "machine" / "broker" / "log");
    for (std::string line; std::getline(log, line);)
      broker.push_back(line.starts_with("closed") ? line : line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(broker, (std::vector<std::string>{"request", "answer", "closed 0"}));
}

TEST_F(ManagedRoad, AFailedProvisionIsRetriedWithAFreshElevatedStagingCopy) {
  // Too little free space for the installation: every provisioning attempt fails alike.
  quenfold::testing::setMachineSetting(machine(), "disk-free-bytes", "1048576");
  approveElevations(2);
  const auto result = runPlan(Json{
      {"threads", Json::array({Json::array({step("QuenfoldSetupProvisionV1"), step("QuenfoldSetupProvisionV1")})})},
      {"exit", 0}});
  EXPECT_EQ(result.exitCode, 0u);
  const auto answered = codes();
  ASSERT_EQ(answered.size(), 1u);
  ASSERT_EQ(answered[0].size(), 2u);
  EXPECT_EQ(answered[0][0], 13);  // the staging copy's refusal, as it reported it
  EXPECT_EQ(answered[0][1], 13);
  // The retry waited for the first copy, prompted again and staged a second cache.
  EXPECT_EQ(prompts(), 2u);
  EXPECT_EQ(caches(), 2u);
  const auto stages = awaitFailureStages(2);
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0], stages[1]);
  EXPECT_TRUE(stages[0].starts_with("provision-files")) << stages[0];
  EXPECT_FALSE(installed());
}

TEST_F(ManagedRoad, RefusedRuntimeInitialisationIsReportedAsAnHResult) {
  approveElevations(1);
  const auto result = runPlan(Json{{"initialize", -2147450743}, {"exit", 0}});
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_NE(result.err.find("\nStage: runtime-initialize\n"), std::string::npos) << result.err;
  // The original's record carries the HRESULT; the staging copy's (its peer gone while it
  // waited for the request) a Win32 code.
  std::vector<std::vector<std::string>> hresults;
  for (const auto& record : quenfold::testing::eventLog(machine()))
    if (record.eventId == 1005 && record.strings.size() > 4 && record.strings[3] == "HResult")
      hresults.push_back({record.strings[2], record.strings[4]});
  EXPECT_EQ(hresults, (std::vector<std::vector<std::string>>{{"Runtime", "80008089"}}));
  EXPECT_FALSE(fs::exists(machine() / "machine" / "managed" / "transcript.json"));
}

}  // namespace
