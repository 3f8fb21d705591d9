// The typed failures of the host besides the release predicate: admission and purge
// predicates (system errors that carry a Win32 code and the check's site), failed
// Windows calls, and the three failures the entry turns into its own exit codes.
#pragma once

#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <system_error>

#include "src/client/launcherfailure.h"

namespace QuenfoldSetupMaintenance::Detail {

class AdmissionFailure : public std::system_error {
 public:
  AdmissionFailure(std::uint32_t code, const std::source_location& location, std::int32_t detail = -1);
  std::string file;
  std::int32_t line;
  std::int32_t detail;
};

// The check text names the check at its call site only; the failure keeps the code and the site.
[[noreturn]] void fail(const char* check, std::uint32_t code,
                       const std::source_location& location = std::source_location::current());
void require(bool condition, const char* check, const std::source_location& location = std::source_location::current());

}  // namespace QuenfoldSetupMaintenance::Detail

namespace QuenfoldFullPurgeNative {

class PredicateFailure : public std::system_error {
 public:
  PredicateFailure(std::uint32_t code, const std::source_location& location);
  std::string file;
  std::int32_t line;
};

void require(bool condition, const char* check, const std::source_location& location = std::source_location::current());

}  // namespace QuenfoldFullPurgeNative

// A failed Windows call: a system error of the system category with the call's code (13 when it left none).
[[noreturn]] void failWin32(const char* message, std::uint32_t code);

namespace QuenfoldLauncherIdentity {
class Rejected : public std::runtime_error {
 public:
  Rejected();
};
}  // namespace QuenfoldLauncherIdentity

namespace QuenfoldSetupBootstrap {
class Cancelled : public std::runtime_error {
 public:
  Cancelled();
};
}  // namespace QuenfoldSetupBootstrap

namespace QuenfoldDiagnosticV3 {
class HResultError : public std::runtime_error {
 public:
  explicit HResultError(std::int32_t result);
  std::int32_t result;
};
}  // namespace QuenfoldDiagnosticV3
