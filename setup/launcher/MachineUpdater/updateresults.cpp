#include "launcher/MachineUpdater/updateresults.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldBroker::Windows::Detail {
namespace {

constexpr std::size_t kResultBound = 4096;
constexpr std::size_t kDiagnosticBound = 128;

constexpr std::string_view kStages[] = {
    "native-parse",
    "native-identity",
    "native-environment",
    "native-self-publisher",
    "native-installed-layout",
    "native-installed-metadata",
    "native-installed-files",
    "native-machine-authority",
    "native-bridge",
    "native-runtime-environment",
    "native-runtime-load",
    "native-runtime-exports",
    "native-runtime-initialize",
    "native-runtime-run",
    "native-unknown",
    "managed-identity",
    "launcher-policy",
    "launcher-source-authority",
    "launcher-source-verification",
    "launcher-source-inventory",
    "launcher-open-writer",
    "launcher-recovery",
    "launcher-transaction",
    "game-policy",
    "game-open-writer",
    "game-source",
    "game-manifest",
    "game-transaction",
    "launcher-update-open-writer",
    "launcher-update-source",
    "launcher-update-transaction",
};
constexpr std::string_view kClasses[] = {"system", "io", "security", "validation", "cancelled", "unexpected"};
constexpr std::string_view kKinds[] = {"win32", "hresult", "internal"};

template <std::size_t N>
bool listed(const std::string_view (&table)[N], std::string_view value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// The checks of the result are no Windows call: they carry whatever the thread last recorded.
[[noreturn]] void refuse(const char* check) { failWin32(check, GetLastError()); }

int upperHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UpdateResult parseUpdateResult(std::span<const std::uint8_t> output) {
  if (output.empty() || output.size() > kResultBound) refuse("Bounded worker result");
  std::set<std::string> seen;
  const nlohmann::json::parser_callback_t flat = [&seen](int depth, nlohmann::json::parse_event_t event,
                                                         nlohmann::json& parsed) {
    if (depth > 1) refuse("Flat worker result");
    if (event == nlohmann::json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
      refuse("Duplicate worker result field");
    return true;
  };
  const nlohmann::json value = nlohmann::json::parse(output.begin(), output.end(), flat);
  QuenfoldLauncher::releaseFields(value, {"schemaVersion", "status", "versionId", "releaseSequence", "manifestSha256"});
  const bool completed = QuenfoldLauncher::releaseInteger(value["schemaVersion"]) == 1 && value["status"].is_string() &&
                         value["status"].get<std::string>() == "installed";
  if (!completed) refuse("Worker completion status");

  UpdateResult result;
  result.versionId = value["versionId"].get<std::string>();
  if (result.versionId.size() != 32 ||
      result.versionId.find_first_not_of("0123456789abcdef") != std::string::npos)
    refuse("Worker version ID");
  result.releaseSequence = QuenfoldLauncher::releaseInteger(value["releaseSequence"]);
  if (result.releaseSequence < 1) refuse("Worker release sequence");
  const std::string digest = value["manifestSha256"].get<std::string>();
  if (digest.size() != 64 || digest.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    refuse("Worker manifest digest");
  for (std::size_t i = 0; i < result.manifestSha256.size(); ++i) {
    const int high = upperHexDigit(digest[2 * i]);
    const int low = upperHexDigit(digest[2 * i + 1]);
    if (high < 0 || low < 0) refuse("Worker digest byte");
    result.manifestSha256[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return result;
}

std::optional<UpdaterDiagnostic> parseUpdaterDiagnostic(std::span<const std::uint8_t> error) noexcept {
  if (error.empty() || error.size() > kDiagnosticBound || error.back() != '\n') return std::nullopt;
  std::size_t end = error.size() - 1;
  if (end > 0 && error[end - 1] == '\r') --end;
  std::vector<std::string_view> fields;
  const std::string_view line(reinterpret_cast<const char*>(error.data()), end);
  if (std::any_of(line.begin(), line.end(), [](char c) { return c < 0x20 || c > 0x7E; })) return std::nullopt;
  for (std::size_t start = 0;;) {
    const std::size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (fields.size() != 6 || fields[0] != "QFD1" || fields[1] != "UpdateHelper" || !listed(kStages, fields[2]) ||
      !listed(kClasses, fields[3]) || !listed(kKinds, fields[4]) || fields[5].size() != 8)
    return std::nullopt;
  std::uint32_t code = 0;
  for (char c : fields[5]) {
    const int digit = upperHexDigit(c);
    if (digit < 0) return std::nullopt;
    code = code * 16 + static_cast<std::uint32_t>(digit);
  }
  if (code == 0) return std::nullopt;
  try {
    return UpdaterDiagnostic{std::string(fields[2]), std::string(fields[3]), std::string(fields[4]), code};
  } catch (...) {
    return std::nullopt;  // no memory for three short strings: nothing usable
  }
}

std::string renderUpdaterDiagnostic(const UpdaterDiagnostic& diagnostic) {
  if (!listed(kStages, diagnostic.stage) || !listed(kClasses, diagnostic.failureClass) ||
      !listed(kKinds, diagnostic.kind) || diagnostic.code == 0)
    throw std::invalid_argument("Unknown worker diagnostic value");
  char code[9];
  std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(diagnostic.code));
  return "QFD1|UpdateHelper|" + diagnostic.stage + "|" + diagnostic.failureClass + "|" + diagnostic.kind + "|" + code +
         "\n";
}

std::string failureText(std::int32_t exitCode, const std::optional<UpdaterDiagnostic>& diagnostic) {
  std::string text = "Machine updater exited with code " + std::to_string(static_cast<std::uint32_t>(exitCode));
  if (diagnostic) {
    std::string line = renderUpdaterDiagnostic(*diagnostic);
    line.pop_back();
    text += "; " + line;
  }
  return text;
}

}  // namespace QuenfoldBroker::Windows::Detail

namespace QuenfoldBroker::Windows {

MachineUpdaterFailure::MachineUpdaterFailure(std::int32_t code, std::optional<Detail::UpdaterDiagnostic> reported)
    : std::runtime_error(Detail::failureText(code, reported)), exitCode(code), diagnostic(std::move(reported)) {}

}  // namespace QuenfoldBroker::Windows
