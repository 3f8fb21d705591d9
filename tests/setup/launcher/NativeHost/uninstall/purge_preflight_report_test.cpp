// The preflight report: records by status and by the failure's dynamic type, the invocation
// site of failures that carry none, the bound of 96 records, and the hooks' view of each step.
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"

#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_worker_publisher.h"
#include "src/client/launcherfailure.h"
#include "support/check_sites.h"
#include "support/machine_fixture.h"

namespace {
using nlohmann::json;
using QuenfoldFullPurgeNative::PreflightReport;

constexpr const char* kUnit = "setup/launcher/NativeHost/uninstall/purge_preflight_report.cpp";

// The hooks of this thread, removed again whatever the test does.
struct Hooks {
  std::vector<std::string> before;
  std::vector<json> after;
  std::vector<std::string> steps;
  Hooks() {
    QuenfoldFullPurgeNative::beforeCheckHook = [this](const std::string& name) { before.push_back(name); };
    QuenfoldFullPurgeNative::afterCheckHook = [this](const json& document) { after.push_back(document); };
    QuenfoldFullPurgeNative::progressHook = [this](const char* step) { steps.emplace_back(step); };
  }
  ~Hooks() {
    QuenfoldFullPurgeNative::beforeCheckHook = nullptr;
    QuenfoldFullPurgeNative::afterCheckHook = nullptr;
    QuenfoldFullPurgeNative::progressHook = nullptr;
  }
};

class Report : public quenfold::testing::MachineTest {};

TEST_F(Report, EmptyReportDocument) {
  EXPECT_EQ(PreflightReport().result().dump(),
            R"({"checks":[],"passed":true,"productMutationAttempted":false,"readOnly":true,"schemaVersion":1})");
}

TEST_F(Report, RecordsEachStatusAndTheHooksSeeEachStep) {
  Hooks hooks;
  PreflightReport report;
  EXPECT_TRUE(report.check("registration", [] {}));
  EXPECT_FALSE(report.check("capture-product", [] { throw std::runtime_error("no"); }));
  report.skip("revalidate-product");
  EXPECT_TRUE(report.check("no-games", [] { return 5; })) << "a body's result is ignored";

  const json& checks = report.checks;
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0]["status"], "PASS");
  EXPECT_TRUE(checks[0]["elapsedMs"].is_number_unsigned());
  EXPECT_EQ(checks[0].size(), 3u);
  EXPECT_EQ(checks[2], (json{{"check", "revalidate-product"}, {"status", "DEPENDENCY_BLOCKED"}}))
      << "a skipped check has no elapsed time";
  EXPECT_EQ(checks[3]["status"], "PASS") << "a later check is still run and recorded";
  EXPECT_FALSE(report.passed) << "one stop fails the report for good";
  EXPECT_FALSE(report.result()["passed"]);

  EXPECT_EQ(hooks.before, (std::vector<std::string>{"registration", "capture-product", "no-games"}))
      << "a skipped check is not announced";
  ASSERT_EQ(hooks.after.size(), 4u);
  for (std::size_t n = 0; n < hooks.after.size(); ++n) EXPECT_EQ(hooks.after[n]["checks"].size(), n + 1);
  EXPECT_EQ(hooks.after.back(), report.result());

  QuenfoldFullPurgeNative::progress("capture-product");
  EXPECT_EQ(hooks.steps, std::vector<std::string>{"capture-product"});
}

TEST_F(Report, ASkipAloneFailsTheReport) {
  PreflightReport report;
  report.skip("tls-stopped");
  EXPECT_FALSE(report.passed);
}

// The STOP record of a body that throws `failure`, checked at a known line.
template <class Failure>
std::pair<json, std::uint32_t> stopOf(const Failure& failure) {
  PreflightReport report;
  const std::uint32_t line = std::source_location::current().line() + 1;
  EXPECT_FALSE(report.check("world-stopped", [&] { throw failure; }));
  return {report.checks.at(0), line};
}

TEST_F(Report, FailureRecordsByDynamicType) {
  // An exception that names no site of its own: the record names the invocation instead.
  {
    const auto [record, line] = stopOf(std::runtime_error("anything"));
    EXPECT_EQ(record, (json{{"check", "world-stopped"},
                            {"status", "STOP"},
                            {"error", 13},
                            {"predicateRecorded", false},
                            {"boundaryUnit", "purge_preflight_report_test.cpp"},
                            {"boundaryLine", line},
                            {"elapsedMs", record["elapsedMs"]}}));
    EXPECT_TRUE(record["elapsedMs"].is_number_unsigned());
  }
  {
    const auto [record, line] = stopOf(std::system_error(5, std::system_category(), "denied"));
    EXPECT_EQ(record["error"], 5);
    EXPECT_FALSE(record["predicateRecorded"]);
    EXPECT_EQ(record["boundaryLine"], line);
  }
  const std::uint32_t here = std::source_location::current().line() + 1;
  const QuenfoldFullPurgeNative::PredicateFailure predicate(32, std::source_location::current());
  {
    const json record = stopOf(predicate).first;
    EXPECT_EQ(record.size(), 7u) << record.dump();
    EXPECT_EQ(record["error"], 32);
    EXPECT_EQ(record["unit"], "purge_preflight_report_test.cpp");
    EXPECT_EQ(record["line"], here);
    EXPECT_TRUE(record["predicateRecorded"]);
    EXPECT_FALSE(record.contains("boundaryUnit"));
  }
  {
    const json record = stopOf(QuenfoldFullPurgeNative::WorkerPublisherFailure(2, 4, 2, 0x800B0100u)).first;
    EXPECT_EQ(record["error"], 13);
    EXPECT_TRUE(record["predicateRecorded"]);
    EXPECT_EQ(record["workerOrdinal"], 2);
    EXPECT_EQ(record["publisherFailureKind"], 4);
    EXPECT_EQ(record["publisherErrorDomain"], 2);
    EXPECT_EQ(record["publisherOriginalError"], 0x800B0100u);
    EXPECT_TRUE(record["publisherOriginalError"].is_number_unsigned());
  }
  {
    using QuenfoldSetupMaintenance::Detail::AdmissionFailure;
    const json none = stopOf(AdmissionFailure(13, std::source_location::current(), -1)).first;
    EXPECT_FALSE(none.contains("storageDecision"));
    EXPECT_TRUE(none["predicateRecorded"]);
    const json zero = stopOf(AdmissionFailure(87, std::source_location::current(), 0)).first;
    EXPECT_EQ(zero["storageDecision"], 0);
    EXPECT_EQ(zero["error"], 87);
  }
  {
    const json record = stopOf(QuenfoldLauncher::ReleasePredicateFailure()).first;
    EXPECT_EQ(record["error"], 13) << "a release failure carries no code";
    EXPECT_TRUE(record["predicateRecorded"]);
    EXPECT_EQ(record["unit"], "purge_preflight_report_test.cpp");
  }
}

TEST_F(Report, OtherExceptionsPassThroughUnrecorded) {
  PreflightReport report;
  EXPECT_THROW(report.check("no-games", [] { throw 7; }), int);
  EXPECT_TRUE(report.checks.empty());
  EXPECT_TRUE(report.passed);
}

TEST_F(Report, TheNinetySeventhRecordIsRefusedWithoutHooks) {
  PreflightReport report;
  for (int i = 0; i < 96; ++i) report.skip("check-" + std::to_string(i));
  Hooks hooks;
  const json before = report.result();
  const auto bound = quenfold::testing::checkSite(kUnit, "Bounded preflight report");
  bool ran = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0)
        report.check("one-more", [&] { ran = true; });
      else
        report.skip("one-more");
      ADD_FAILURE() << "attempt " << attempt << " was recorded";
    } catch (const QuenfoldFullPurgeNative::PredicateFailure& failure) {
      EXPECT_EQ(failure.code().value(), 13);
      EXPECT_EQ((quenfold::testing::CheckSite{failure.file, failure.line}), bound);
    }
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(hooks.before.empty());
  EXPECT_TRUE(hooks.after.empty());
  EXPECT_EQ(report.result(), before);
}

TEST_F(Report, HookFailuresReachTheCaller) {
  PreflightReport report;
  QuenfoldFullPurgeNative::afterCheckHook = [](const json&) { throw std::runtime_error("observer gone"); };
  EXPECT_THROW(report.check("registration", [] {}), std::runtime_error);
  QuenfoldFullPurgeNative::afterCheckHook = nullptr;
  EXPECT_EQ(report.checks.size(), 1u) << "the record was made before the observer failed";
}

}  // namespace
