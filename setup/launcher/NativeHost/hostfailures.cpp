#include "launcher/NativeHost/hostfailures.h"

namespace {
int codeOrInvalidData(std::uint32_t code) { return static_cast<int>(code == 0 ? 13u : code); }
}  // namespace

namespace QuenfoldSetupMaintenance::Detail {

AdmissionFailure::AdmissionFailure(std::uint32_t code, const std::source_location& location, std::int32_t detail)
    : std::system_error(codeOrInvalidData(code), std::system_category(), "Admission predicate"),
      file(QuenfoldLauncher::sourceBaseName(location.file_name())),
      line(static_cast<std::int32_t>(location.line())),
      detail(detail) {}

void fail(const char*, std::uint32_t code, const std::source_location& location) {
  throw AdmissionFailure(code, location, -1);
}

void require(bool condition, const char* check, const std::source_location& location) {
  if (!condition) fail(check, 13, location);
}

}  // namespace QuenfoldSetupMaintenance::Detail

namespace QuenfoldFullPurgeNative {

PredicateFailure::PredicateFailure(std::uint32_t code, const std::source_location& location)
    : std::system_error(codeOrInvalidData(code), std::system_category(), "Purge predicate"),
      file(QuenfoldLauncher::sourceBaseName(location.file_name())),
      line(static_cast<std::int32_t>(location.line())) {}

void require(bool condition, const char*, const std::source_location& location) {
  if (!condition) throw PredicateFailure(13, location);
}

}  // namespace QuenfoldFullPurgeNative

void failWin32(const char* message, std::uint32_t code) {
  throw std::system_error(codeOrInvalidData(code), std::system_category(), message);
}

namespace QuenfoldLauncherIdentity {
Rejected::Rejected() : std::runtime_error("Launcher requires the original unelevated interactive user") {}
}  // namespace QuenfoldLauncherIdentity

namespace QuenfoldSetupBootstrap {
Cancelled::Cancelled() : std::runtime_error("Installation authorization cancelled") {}
}  // namespace QuenfoldSetupBootstrap

namespace QuenfoldDiagnosticV3 {
HResultError::HResultError(std::int32_t result) : std::runtime_error("Runtime initialization rejected"), result(result) {}
}  // namespace QuenfoldDiagnosticV3
