// Diagnostic records of the host in the Windows event log (source "QuenfoldNativeHost"):
// event 1005, the record of a failure with its component, category, code and correlation
// identifiers. Reporting never throws: a lost record must not change the caller's path.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace QuenfoldDiagnosticV3 {

enum class Component : std::uint32_t { Launcher = 0, Setup = 1, Broker = 2, Helper = 3, Client = 4 };

enum class Category : std::uint32_t {
  Startup = 0,
  Configuration = 1,
  Runtime = 2,
  Service = 3,
  Ipc = 4,
  Uac = 5,
  Admission = 6,
  Hash = 7,
  Publisher = 8,
  Activation = 9,
  Cleanup = 10,
  Readiness = 11,
};

// Four 16-byte correlation identifiers.
using Context = std::array<std::array<std::uint8_t, 16>, 4>;

// The 13 strings of event 1005, opened by the tag "QFB3".
struct EventRecord {
  std::array<std::wstring, 13> strings;
};

// The process user's SID for ReportEventW, or null when it cannot be read.
class EventUser {
 public:
  EventUser();
  PSID sid() const { return sid_; }

 private:
  std::vector<std::uint8_t> buffer_;
  PSID sid_ = nullptr;
};

EventRecord record(Component component, Category category, std::uint32_t code, bool win32,
                   const std::optional<Context>& context = std::nullopt);
void report(Component component, Category category, std::uint32_t code, bool win32,
            const std::optional<Context>& context = std::nullopt) noexcept;
void reportException(Component component, Category category, const std::exception& failure) noexcept;
Category categoryOf(const wchar_t* stage);
// "1"/"0"/"unknown" for the token's elevation and for whether its user is LocalSystem.
std::pair<std::wstring, std::wstring> tokenFlags(HANDLE token);
std::wstring hex(std::span<const std::uint8_t> bytes);

}  // namespace QuenfoldDiagnosticV3

// Exports for the managed Setup: the diagnostic context (72 bytes) and identities (128 bytes).
extern "C" __declspec(dllexport) int QuenfoldDiagnosticContextV3(std::uint8_t* buffer, int size);
extern "C" __declspec(dllexport) int QuenfoldDiagnosticIdentityV3(std::uint8_t* buffer, int size);
