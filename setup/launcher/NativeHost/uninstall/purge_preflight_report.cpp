#include "launcher/NativeHost/uninstall/purge_preflight_report.h"

#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_worker_publisher.h"
#include "src/client/launcherfailure.h"

namespace QuenfoldFullPurgeNative {

thread_local std::function<void(const char*)> progressHook;
thread_local std::function<void(const std::string&)> beforeCheckHook;
thread_local std::function<void(const nlohmann::json&)> afterCheckHook;

void progress(const std::string& step) {
  if (progressHook) progressHook(step.c_str());
}

nlohmann::json predicateRecord(const std::exception& failure) {
  nlohmann::json record = {{"predicateRecorded", false}, {"error", 13}};
  auto site = [&record](const std::string& unit, std::int32_t line) {
    record["unit"] = unit;
    record["line"] = static_cast<std::uint32_t>(line);
    record["predicateRecorded"] = true;
  };
  // Each test that matches adds its members; a later one overwrites an earlier one's.
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) record["error"] = system->code().value();
  if (const auto* predicate = dynamic_cast<const PredicateFailure*>(&failure)) site(predicate->file, predicate->line);
  if (const auto* worker = dynamic_cast<const WorkerPublisherFailure*>(&failure)) {
    record["workerOrdinal"] = worker->workerOrdinal;
    record["publisherFailureKind"] = static_cast<std::uint32_t>(worker->publisherFailureKind);
    record["publisherErrorDomain"] = worker->publisherErrorDomain;
    record["publisherOriginalError"] = worker->publisherOriginalError;
  }
  if (const auto* admission = dynamic_cast<const QuenfoldSetupMaintenance::Detail::AdmissionFailure*>(&failure)) {
    site(admission->file, admission->line);
    if (admission->detail >= 0) record["storageDecision"] = admission->detail;
  }
  if (const auto* release = dynamic_cast<const QuenfoldLauncher::ReleasePredicateFailure*>(&failure))
    site(release->file, release->line);
  return record;
}

void PreflightReport::admit() const {
  require(checks.size() < kReportCheckLimit, "Bounded preflight report");
}

void PreflightReport::started(const std::string& name) const {
  if (beforeCheckHook) beforeCheckHook(name);
}

void PreflightReport::stopped(const std::string& name, const std::exception& failure, const std::source_location& site) {
  nlohmann::json record = predicateRecord(failure);
  record["check"] = name;
  record["status"] = "STOP";
  if (!record["predicateRecorded"].get<bool>()) {
    record["boundaryUnit"] = QuenfoldLauncher::sourceBaseName(site.file_name());
    record["boundaryLine"] = static_cast<std::uint32_t>(site.line());
  }
  checks.push_back(std::move(record));
  passed = false;
}

void PreflightReport::finished(std::uint64_t start) {
  checks.back()["elapsedMs"] = GetTickCount64() - start;
  if (afterCheckHook) afterCheckHook(result());
}

void PreflightReport::skip(const std::string& name) {
  admit();
  checks.push_back({{"check", name}, {"status", "DEPENDENCY_BLOCKED"}});
  passed = false;
  if (afterCheckHook) afterCheckHook(result());
}

nlohmann::json PreflightReport::result() const {
  return {{"schemaVersion", 1}, {"readOnly", true}, {"passed", passed}, {"productMutationAttempted", false}, {"checks", checks}};
}

}  // namespace QuenfoldFullPurgeNative
