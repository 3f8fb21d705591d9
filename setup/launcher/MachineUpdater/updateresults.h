// What the update helper reports and how the host reads it: the flat JSON result on its
// standard output, the one-line "QFD1" diagnostic on its standard error, and the failure
// raised when it exits with a non-zero code. Both channels come from a program this host
// does not trust, so every reader bounds and checks before it hands out a value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace QuenfoldBroker::Windows {
namespace Detail {

struct UpdateResult {
  std::string versionId;                       // 32 lower-case hexadecimal digits
  std::int64_t releaseSequence = 0;            // at least 1
  std::array<std::uint8_t, 32> manifestSha256{};  // decoded, first pair first
};

struct UpdaterDiagnostic {
  std::string stage;
  std::string failureClass;
  std::string kind;
  std::uint32_t code = 0;
};

// The helper's standard output; raises on anything but the exact five-member result.
UpdateResult parseUpdateResult(std::span<const std::uint8_t> output);
// The helper's standard error; empty unless it is exactly one well-formed line. Never raises.
std::optional<UpdaterDiagnostic> parseUpdaterDiagnostic(std::span<const std::uint8_t> error) noexcept;
// The canonical line, ended by a line feed; invalid_argument for a value outside its table.
std::string renderUpdaterDiagnostic(const UpdaterDiagnostic& diagnostic);
std::string failureText(std::int32_t exitCode, const std::optional<UpdaterDiagnostic>& diagnostic);

}  // namespace Detail

// The helper ran and exited with a non-zero code.
class MachineUpdaterFailure : public std::runtime_error {
 public:
  MachineUpdaterFailure(std::int32_t exitCode, std::optional<Detail::UpdaterDiagnostic> diagnostic);
  std::int32_t exitCode;
  std::optional<Detail::UpdaterDiagnostic> diagnostic;
};

}  // namespace QuenfoldBroker::Windows
