// The uninstall worker's private report: one JSON object kept in memory and written whole to
// purge-result-<nonce>.json beside the running image at every checkpoint, so that the
// controller, which polls the same file, always reads either no report or a complete one. It
// carries the hand-off of the worker's process handle, the preflight checks as they run, the
// removal outcome and the failure members of a failed worker. The worker's two other records,
// the watchdog's and the one-line failure record on standard error, are made here too.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace PrivateProbe {

inline constexpr std::uint64_t kReportLimit = 65536;
inline constexpr std::uint64_t kWatchdogRecordLimit = 4096;
inline constexpr const wchar_t* kWatchdogRecordFile = L"watchdog.public.json";
// How long a replace that meets a reader of the report (5) is tried again, and how often.
inline constexpr ULONGLONG kReplaceRetryLimitMs = 400;
inline constexpr DWORD kReplaceRetryStepMs = 10;

// Process-wide state of one uninstall process. The controller sets the nonce at the start of
// every worker run, the worker from its command line; the purge mode selects the worker road.
extern std::wstring nonce;
extern bool purgeMode;
// The worker's report and its phase; the report is persisted on failure only once started.
extern nlohmann::json privateReport;
extern std::string phase;
extern bool reportStarted;

// The folder of the running image and the files named by the nonce in it.
std::wstring imageFolder();
std::wstring recordFile();
std::wstring handoffAckPath();

// The report a worker starts from.
void freshReport();
// Sets the phase and persists.
void checkpoint(const std::string& name);
// Writes the whole report atomically over purge-result-<nonce>.json.
void persist();
// The after-check merge of a partial preflight report (also used for the final limits report,
// after which the caller marks the report complete).
void mergePreflight(const nlohmann::json& partial);

// The system error code of a failure, or 13.
std::uint32_t failureCode(const std::exception& failure);
nlohmann::json describeFailure(const std::exception& failure);
// Copies the trusted failure members of a failed worker report into the record; false (and
// the record unchanged) unless the report and every copied member have their exact form.
bool sanitizeFailure(nlohmann::json& record, const nlohmann::json& report);
// The one compact line integratedWorkerMain writes to standard error when it fails.
nlohmann::json failureRecord(const std::exception& failure);
// {"complete":false,"parentExited":...,"passed":false,"watchdogError":code}, created new beside
// the image; a record that already exists stays as it is (the failure is the caller's to ignore).
void writeWatchdogRecord(const std::wstring& folder, std::uint32_t code, bool parentExited);

// A JSON object read from a private file beside the image: opened with read, write and delete
// sharing, proven private, at most `limit` bytes.
nlohmann::json readPrivateJson(const std::wstring& path, std::uint64_t limit);

}  // namespace PrivateProbe
