// The preflight report: the admission's named checks, run one at a time, timed, and kept as
// JSON records of PASS, STOP (with the failure that stopped it) or DEPENDENCY_BLOCKED. A check's
// std::exception never escapes; it becomes its record, and the report as a whole is the
// admission's verdict. The worker service watches the purge through three thread-local hooks.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>

namespace QuenfoldFullPurgeNative {

// More records than the admission's fixed series can make; the next one is refused.
inline constexpr std::size_t kReportCheckLimit = 96;

// Empty unless the worker service installed them on this thread.
extern thread_local std::function<void(const char*)> progressHook;
extern thread_local std::function<void(const std::string&)> beforeCheckHook;
extern thread_local std::function<void(const nlohmann::json&)> afterCheckHook;

// Tells this thread's progress hook, when there is one, that the named step begins.
void progress(const std::string& step);

// The failure record of a caught exception: "error" and "predicateRecorded", and what the
// exception's dynamic type adds (its code, its site, its worker publisher fields, its storage
// decision).
nlohmann::json predicateRecord(const std::exception& failure);

class PreflightReport {
 public:
  // Runs `body` (a callable taking nothing; its result is ignored) as the check `name`; true
  // when it passed. Only exceptions that are not std::exception pass through, unrecorded; the
  // 97th record and the hooks' own failures are thrown to the caller.
  template <class Check>
  bool check(const std::string& name, Check body, std::source_location site = std::source_location::current());
  // Records `name` as not run because a check it needs did not pass.
  void skip(const std::string& name);
  // {"checks","passed","productMutationAttempted","readOnly","schemaVersion"}.
  nlohmann::json result() const;

  nlohmann::json checks = nlohmann::json::array();
  bool passed = true;

 private:
  void admit() const;
  void started(const std::string& name) const;
  void stopped(const std::string& name, const std::exception& failure, const std::source_location& site);
  void finished(std::uint64_t start);
};

template <class Check>
bool PreflightReport::check(const std::string& name, Check body, std::source_location site) {
  admit();
  started(name);
  const std::uint64_t start = GetTickCount64();
  bool ok = false;
  try {
    body();
    checks.push_back({{"check", name}, {"status", "PASS"}});
    ok = true;
  } catch (const std::exception& failure) {
    stopped(name, failure, site);
  }
  finished(start);
  return ok;
}

}  // namespace QuenfoldFullPurgeNative
