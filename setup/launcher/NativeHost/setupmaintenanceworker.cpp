#include "launcher/NativeHost/setupmaintenanceworker.h"

#include <windows.h>

#include <stdexcept>

#include "launcher/NativeHost/hostfailures.h"

namespace QuenfoldSetupMaintenanceWorker {
namespace {
using QuenfoldSetupMaintenance::Detail::require;

int hexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}
}  // namespace

std::optional<Invocation> parse(std::span<const std::wstring_view> arguments) {
  if (arguments.size() < 2 || arguments[1] != L"--machine-maintenance-worker") return std::nullopt;
  require(arguments.size() == 5 && !arguments[0].empty(), "Exact maintenance worker arguments");

  Invocation invocation;
  std::wstring_view pid = arguments[2];
  require(!pid.empty() && pid.size() <= 10 && pid.front() != L'0', "Maintenance parent PID format");
  std::uint64_t value = 0;
  for (wchar_t c : pid) {
    require(c >= L'0' && c <= L'9', "Maintenance parent PID digit");
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  require(value <= 0xFFFFFFFFull, "Maintenance parent PID range");
  require(value != GetCurrentProcessId(), "Maintenance parent PID range");
  invocation.parentPid = static_cast<std::uint32_t>(value);

  std::wstring_view nonce = arguments[3];
  require(nonce.size() == invocation.nonce.size() * 2, "Fixed maintenance nonce");
  // The mode is checked before the nonce's characters.
  if (arguments[4] != L"1") throw std::runtime_error("Fixed typed maintenance operation required");
  invocation.mode = QuenfoldSetupMaintenance::Mode::Install;

  bool allZero = true;
  for (std::size_t i = 0; i < invocation.nonce.size(); ++i) {
    int high = hexDigit(nonce[2 * i]);
    int low = hexDigit(nonce[2 * i + 1]);
    require(high >= 0 && low >= 0, "Canonical maintenance nonce");
    invocation.nonce[i] = static_cast<std::uint8_t>(high << 4 | low);
    allZero = allZero && invocation.nonce[i] == 0;
  }
  require(!allZero, "Nonzero maintenance nonce");
  return invocation;
}

}  // namespace QuenfoldSetupMaintenanceWorker
