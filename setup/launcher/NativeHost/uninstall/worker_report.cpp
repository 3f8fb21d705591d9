#include "launcher/NativeHost/uninstall/worker_report.h"

#include <windows.h>

#include <string_view>
#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "launcher/NativeHost/uninstall/purge_model.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/uninstall_custody.h"
#include "src/client/launcherjsondepth.h"
#include "src/client/launchertext.h"

namespace PrivateProbe {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The controller opens the report only for a moment, but Windows refuses to replace a file
// that is open anywhere; a replace that meets such a read is tried again for a short while.
void replaceReport(HANDLE file, const std::wstring& target) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    try {
      Detail::rename(file, target, true);
      return;
    } catch (const Detail::AdmissionFailure& failure) {
      if (failure.code().value() != ERROR_ACCESS_DENIED || GetTickCount64() - start >= kReplaceRetryLimitMs) throw;
    }
    Sleep(kReplaceRetryStepMs);
  }
}

bool safeText(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > 160) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The deepest value of the records read here is a member of a check record or of a measured
// root in a report (report, array, object: depth 3); the acknowledgement and the watchdog record
// are flat. The rest is margin for members the report may gain.
constexpr std::size_t kPrivateJsonDepth = 8;

bool predicateText(std::string_view text) {
  if (text.size() >= 128) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}
}  // namespace

std::wstring nonce;
bool purgeMode = false;
nlohmann::json privateReport = nlohmann::json::object();
std::string phase;
bool reportStarted = false;

std::wstring imageFolder() { return QuenfoldLauncher::parentPath(Detail::imagePath()); }
std::wstring recordFile() { return QuenfoldLauncher::joinPath(imageFolder(), L"purge-result-" + nonce + L".json"); }
std::wstring handoffAckPath() { return QuenfoldLauncher::joinPath(imageFolder(), L"handoff-ack-" + nonce + L".json"); }

void freshReport() {
  privateReport = {{"schemaVersion", 1},
                   {"passed", false},
                   {"complete", false},
                   {"workerPid", static_cast<std::uint32_t>(GetCurrentProcessId())},
                   {"allDataOperation", purgeMode}};
}

void checkpoint(const std::string& name) {
  phase = name;
  privateReport["phase"] = name;
  persist();
}

void persist() {
  const std::string text = privateReport.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto file = QuenfoldFullPurgeNative::PrivateCreation::file(
      QuenfoldLauncher::joinPath(imageFolder(), L"report-" + Detail::guid() + L".tmp"));
  Detail::write(file.get(), bytesOf(text));
  replaceReport(file.get(), recordFile());
  if (!FlushFileBuffers(file.get())) Detail::fail("Flush atomic diagnostic snapshot", GetLastError());
}

void mergePreflight(const nlohmann::json& partial) {
  for (const auto& [name, value] : partial.items()) privateReport[name] = value;
  privateReport["checksPassedSoFar"] = partial.value("passed", false);
  privateReport["passed"] = false;
  privateReport["complete"] = false;
  persist();
}

std::uint32_t failureCode(const std::exception& failure) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure))
    if (system->code().value() > 0) return static_cast<std::uint32_t>(system->code().value());
  return ERROR_INVALID_DATA;
}

nlohmann::json describeFailure(const std::exception& failure) {
  nlohmann::json record = QuenfoldFullPurgeNative::predicateRecord(failure);
  record["error"] = failureCode(failure);
  if (const auto* predicate = dynamic_cast<const QuenfoldFullPurgeNative::PredicateFailure*>(&failure)) {
    record["predicateUnit"] = predicate->file;
    record["predicateLine"] = static_cast<std::uint32_t>(predicate->line);
    record["predicateRecorded"] = true;
  }
  if (const auto* purge = dynamic_cast<const QuenfoldFullPurge::Failure*>(&failure); purge && predicateText(purge->what())) {
    record["predicate"] = purge->what();
    record["predicateRecorded"] = true;
  }
  return record;
}

bool sanitizeFailure(nlohmann::json& record, const nlohmann::json& report) {
  if (!report.is_object()) return false;
  const auto passed = report.find("passed");
  const auto error = report.find("error");
  if (passed == report.end() || !passed->is_boolean() || passed->get<bool>() || error == report.end() ||
      !error->is_number_integer() || error->get<std::int64_t>() < 1 || error->get<std::int64_t>() > 0xFFFFFFFFll)
    return false;
  nlohmann::json copy = record;
  for (const char* name : {"phase", "predicateUnit", "predicate"}) {
    const auto found = report.find(name);
    if (found == report.end()) continue;
    if (!safeText(*found)) return false;
    copy[name] = *found;
  }
  if (const auto found = report.find("predicateRecorded"); found != report.end()) {
    if (!found->is_boolean()) return false;
    copy["predicateRecorded"] = *found;
  }
  if (const auto found = report.find("predicateLine"); found != report.end()) {
    if (!found->is_number_integer() || found->get<std::int64_t>() < 0) return false;
    copy["predicateLine"] = *found;
  }
  copy["error"] = *error;
  copy["workerError"] = *error;
  copy["workerEvidencePreserved"] = true;
  copy["passed"] = false;
  record = std::move(copy);
  return true;
}

nlohmann::json failureRecord(const std::exception& failure) {
  nlohmann::json record = describeFailure(failure);
  const std::uint32_t code = failureCode(failure);
  record["status"] = "PURGE_CONTROLLER_FAILED";
  record["error"] = code;
  record["controllerError"] = code;
  record["passed"] = false;
  record["controllerPhase"] = "controller-admit";
  record["observedWorkerExit"] = 0;
  record["workerExitObserved"] = false;
  if (!Detail::canonicalGuid(nonce)) return record;
  try {
    const nlohmann::json report = readPrivateJson(recordFile(), kReportLimit);
    record["workerEvidencePreserved"] = sanitizeFailure(record, report);
    if (report.is_object() && report.contains("checks")) record["checks"] = report["checks"];
    record["complete"] = false;
    record["exceptionCleanupConfirmed"] = false;
  } catch (...) {
    record["workerEvidencePreserved"] = false;
  }
  return record;
}

void writeWatchdogRecord(const std::wstring& folder, std::uint32_t code, bool parentExited) {
  const nlohmann::json record = {
      {"complete", false}, {"parentExited", parentExited}, {"passed", false}, {"watchdogError", code}};
  const auto file =
      QuenfoldFullPurgeNative::PrivateCreation::file(QuenfoldLauncher::joinPath(folder, kWatchdogRecordFile));
  Detail::write(file.get(), bytesOf(record.dump()));
}

nlohmann::json readPrivateJson(const std::wstring& path, std::uint64_t limit) {
  const auto file = Detail::open(path, false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  PurgeWorkerCustody::privateAcl(file.get());
  const auto bytes = Detail::read(file.get(), limit);
  return QuenfoldLauncher::parseBoundedJson(
      bytes, [](std::size_t depth) { Detail::require(depth <= kPrivateJsonDepth, "Bounded private record depth"); });
}

}  // namespace PrivateProbe
