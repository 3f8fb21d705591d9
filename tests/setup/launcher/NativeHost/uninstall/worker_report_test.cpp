// The worker's private report: its failure members, the sanitising of a failed worker's report
// into the failure record, and the atomic persist that a reader of the report cannot break.
#include "launcher/NativeHost/uninstall/worker_report.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_model.h"
#include "src/client/launcherhandle.h"
#include "support/windows_stack.h"
#include "uninstall_staging_fixture.h"

namespace {
using nlohmann::json;
using quenfold::testing::siteOf;

TEST(WorkerReportFailure, DescribesEachFailureByItsKind) {
  const QuenfoldFullPurgeNative::PredicateFailure predicate(32, std::source_location::current());
  const json fromPredicate = PrivateProbe::describeFailure(predicate);
  EXPECT_EQ(fromPredicate["error"], 32);
  EXPECT_EQ(fromPredicate["predicateUnit"], "worker_report_test.cpp");
  EXPECT_EQ(fromPredicate["predicateLine"], predicate.line);
  EXPECT_EQ(fromPredicate["predicateRecorded"], true);

  struct Case {
    const char* text;
    bool predicate;
  };
  for (const Case c : {Case{"cleanup-hash", true}, Case{"Cleanup-hash", false}, Case{"cleanup-2", false},
                       Case{"", true}}) {
    const json record = PrivateProbe::describeFailure(QuenfoldFullPurge::Failure(c.text));
    EXPECT_EQ(record["error"], 13) << c.text;
    EXPECT_EQ(record.contains("predicate"), c.predicate) << c.text;
    EXPECT_EQ(record["predicateRecorded"], c.predicate) << c.text;
  }
  EXPECT_FALSE(PrivateProbe::describeFailure(QuenfoldFullPurge::Failure(std::string(128, 'a').c_str())).contains("predicate"));
  EXPECT_EQ(PrivateProbe::describeFailure(std::runtime_error("x"))["error"], 13);
}

TEST(WorkerReportFailure, SanitizesOnlyAFailedReportOfTheExactForm) {
  const json base = {{"passed", false}, {"error", 5}, {"phase", "worker-handoff"}, {"predicateLine", 12},
                     {"predicateRecorded", true}, {"predicateUnit", "purge_erase.cpp"}, {"predicate", "object-cache"}};
  const json record = {{"status", "PURGE_CONTROLLER_FAILED"}, {"error", 13}};
  struct Case {
    const char* name;
    json report;
    bool accepted;
  };
  auto with = [&](const char* member, json value) {
    json changed = base;
    changed[member] = std::move(value);
    return changed;
  };
  auto without = [&](const char* member) {
    json changed = base;
    changed.erase(member);
    return changed;
  };
  const std::vector<Case> cases = {
      {"exact", base, true},
      {"only the required members", json{{"passed", false}, {"error", 4294967295u}}, true},
      {"not an object", json::array(), false},
      {"passed", with("passed", true), false},
      {"passed as text", with("passed", "false"), false},
      {"no error", without("error"), false},
      {"error 0", with("error", 0), false},
      {"error too large", with("error", 4294967296u), false},
      {"negative error", with("error", -5), false},
      {"phase with a slash", with("phase", "a/b"), false},
      {"phase of 161 bytes", with("phase", std::string(161, 'a')), false},
      {"phase of 160 bytes", with("phase", std::string(160, 'a')), true},
      {"unit as number", with("predicateUnit", 7), false},
      {"recorded as text", with("predicateRecorded", "true"), false},
      {"negative line", with("predicateLine", -1), false},
  };
  for (const auto& c : cases) {
    json copy = record;
    EXPECT_EQ(PrivateProbe::sanitizeFailure(copy, c.report), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(copy, record) << c.name << ": a refused report leaves the record as it was";
      continue;
    }
    EXPECT_EQ(copy["error"], c.report["error"]) << c.name;
    EXPECT_EQ(copy["workerError"], c.report["error"]) << c.name;
    EXPECT_EQ(copy["workerEvidencePreserved"], true) << c.name;
    EXPECT_EQ(copy["status"], "PURGE_CONTROLLER_FAILED") << c.name;
    for (const char* member : {"phase", "predicateUnit", "predicate", "predicateLine", "predicateRecorded"})
      EXPECT_EQ(copy.contains(member), c.report.contains(member)) << c.name << " " << member;
  }
}

TEST(WorkerReportFailure, TheFailureRecordWithoutACanonicalNonceReadsNoReport) {
  PrivateProbe::nonce = L"{not-a-guid}";
  const json record = PrivateProbe::failureRecord(QuenfoldFullPurge::Failure("probe-refused"));
  EXPECT_EQ(record, (json{{"status", "PURGE_CONTROLLER_FAILED"},
                          {"error", 13},
                          {"controllerError", 13},
                          {"passed", false},
                          {"controllerPhase", "controller-admit"},
                          {"observedWorkerExit", 0},
                          {"workerExitObserved", false},
                          {"predicate", "probe-refused"},
                          {"predicateRecorded", true}}));
}

constexpr const char* kNonce = "{0E984725-C51C-4BF4-9960-E1C80E27ABA0}";

class WorkerReportFile : public quenfold::testing::UninstallStagingTest {
 protected:
  const std::string report = std::string("purge-result-") + kNonce + ".json";
  QuenfoldLauncher::Handle holdReport() {
    const std::wstring path = staging() + L"\\purge-result-" + std::wstring(kNonce, kNonce + 38) + L".json";
    return QuenfoldLauncher::Handle{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, 0, nullptr)};
  }
};

TEST_F(WorkerReportFile, IsSortedIndentedAndPrivate) {
  ASSERT_EQ(probe({"persist", kNonce, "worker-custody-admitted"}, "system").exitCode, 0u);
  const json written = json::parse(text(report));
  EXPECT_EQ(text(report), written.dump(2));
  EXPECT_EQ(written["phase"], "worker-custody-admitted");
  EXPECT_EQ(written["schemaVersion"], 1);
  EXPECT_EQ(written["passed"], false);
  EXPECT_EQ(written["complete"], false);
  EXPECT_EQ(written["allDataOperation"], false);
  EXPECT_TRUE(written["workerPid"].is_number_unsigned());
  // Only the report itself: no temporary file is left after a persist that succeeded.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(host())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Quenfold.Setup.exe", report}));
}

// The controller's read of the report holds it open for a moment; a persist that meets it
// waits for the reader instead of failing the worker.
TEST_F(WorkerReportFile, APersistWaitsOutABriefReader) {
  ASSERT_EQ(probe({"persist", kNonce, "worker-custody-admitted"}, "system").exitCode, 0u);
  auto reader = holdReport();
  ASSERT_TRUE(reader.valid());
  auto second = std::async(std::launch::async, [&] { return probe({"persist", kNonce, "worker-handoff"}, "system"); });
  // The new report's temporary file appears just before its replace meets the reader.
  auto temporary = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(host()))
      if (entry.path().extension() == ".tmp") return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!temporary() && second.wait_for(std::chrono::milliseconds(2)) == std::future_status::timeout &&
         std::chrono::steady_clock::now() < until) {
  }
  ASSERT_TRUE(temporary());
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the persist did not wait for the reader";
  reader.reset();
  const auto result = second.get();
  EXPECT_EQ(result.exitCode, 0u) << result.err;
  EXPECT_EQ(json::parse(text(report))["phase"], "worker-handoff");
}

TEST_F(WorkerReportFile, AReaderThatStaysFailsThePersistWithTheReplaceRefusal) {
  ASSERT_EQ(probe({"persist", kNonce, "worker-custody-admitted"}, "system").exitCode, 0u);
  const auto reader = holdReport();
  ASSERT_TRUE(reader.valid());
  const auto result = probe({"persist", kNonce, "worker-handoff"}, "system");
  EXPECT_EQ(siteOf(failureOf(result)),
            siteOf("setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Commit maintenance rename", 5));
  EXPECT_EQ(json::parse(text(report))["phase"], "worker-custody-admitted") << "the old report stays whole";
}

// A private record is read with its nesting bounded: the deepest report the worker writes
// reads whole, and a report nested deeper than the bound is refused by the read itself, before
// the failure record copies it or the controller's summary serialises it. Each read runs on a
// thread with a Windows thread's stack.
TEST_F(WorkerReportFile, ReadsTheDeepestReportAndRefusesADeeperOneAtTheRead) {
  const json deepest = {{"schemaVersion", 1},
                        {"passed", false},
                        {"error", 5},
                        {"absenceVerified", {{"fixedRoots", 7}, {"productServices", 3}, {"registration", true}}},
                        {"checks", json::array({{{"check", "capture-product"}, {"status", "PASS"}, {"elapsedMs", 3}},
                                                {{"check", "registration"}, {"status", "STOP"}, {"error", 5},
                                                 {"predicateRecorded", false}, {"boundaryUnit", "purge_admission.cpp"},
                                                 {"boundaryLine", 40}, {"elapsedMs", 1}}})},
                        {"measuredRoots", json::array({{{"alias", "product"}, {"objects", 4}, {"bytes", 90}}})}};
  const auto nested = [](std::size_t levels) {
    return R"({"passed":false,"error":5,"checks":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const auto refused = quenfold::testing::checkSite("setup/launcher/NativeHost/uninstall/worker_report.cpp",
                                                    "Bounded private record depth");
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the deepest report the worker writes", deepest.dump(2), true},
      {"arrays down to the bound", nested(8), true},
      {"one array past the bound", nested(9), false},
      {"a whole report of nested arrays", nested(32750), false},
  };
  ASSERT_EQ(cases.back().text.size(), PrivateProbe::kReportLimit);
  const std::wstring path = staging() + L"\\purge-result-" + std::wstring(kNonce, kNonce + 38) + L".json";
  for (const Case& c : cases) {
    std::filesystem::remove(host(report));
    stageFile(report, c.text);
    json read;
    std::optional<quenfold::testing::AdmissionSite> site;
    quenfold::testing::onWindowsStack([&] {
      site = quenfold::testing::admissionSite([&] { read = PrivateProbe::readPrivateJson(path, PrivateProbe::kReportLimit); });
    });
    if (c.accepted) {
      EXPECT_EQ(site, std::nullopt) << c.name;
      EXPECT_EQ(read, json::parse(c.text)) << c.name;
    } else {
      EXPECT_EQ(site, (quenfold::testing::AdmissionSite{refused.file, refused.line, ERROR_INVALID_DATA})) << c.name;
    }
  }
}

}  // namespace
