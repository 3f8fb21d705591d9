// The progress trace of a maintenance run: a bounded number of event-log records (event
// 1002, tag "QFP2") from which a run can be followed phase by phase without a log file.
// Nothing here fails its caller: a lost record never changes the outcome of the work.
#pragma once

#include <windows.h>

#include <cstdint>

namespace QuenfoldSetupMaintenance {

class ProgressSession {
 public:
  explicit ProgressSession(HANDLE peer) noexcept;
  ~ProgressSession();
  ProgressSession(const ProgressSession&) = delete;
  ProgressSession& operator=(const ProgressSession&) = delete;
};

// A nested step's phase; the outer phase is named again when the step ends, also on failure.
class PhaseScope {
 public:
  explicit PhaseScope(const wchar_t* phase) noexcept;
  ~PhaseScope();
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

 private:
  const wchar_t* outer_;
};

// Phase names must live for the whole process (string literals).
void setPhase(const wchar_t* phase) noexcept;
const wchar_t* currentPhase() noexcept;
// Counts work from any thread without waiting; writes at most one "progress" per 5000 ms.
void advance(std::uint64_t objects, std::uint64_t bytes) noexcept;
void traceError(std::uint32_t code) noexcept;

}  // namespace QuenfoldSetupMaintenance
