#include "launcher/NativeHost/setupcommandline.h"

#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "src/client/launcherfailure.h"

namespace QuenfoldSetupBootstrap {
namespace {

[[noreturn]] void refuse(const char* message) {
  throw std::system_error(ERROR_INVALID_DATA, std::system_category(), message);
}

std::uint32_t parentProcessId(std::wstring_view text) {
  if (text.empty() || text.size() > 10 || text.front() == L'0') refuse("Setup parent PID");
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') refuse("Setup parent PID digits");
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  if (value > 0xFFFFFFFFull || value == GetCurrentProcessId()) refuse("Setup parent PID range");
  return static_cast<std::uint32_t>(value);
}

int hexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

std::array<std::uint8_t, 32> channelNonce(std::wstring_view text) {
  std::array<std::uint8_t, 32> nonce{};
  if (text.size() != nonce.size() * 2) refuse("Setup channel nonce length");
  for (wchar_t c : text)
    if (hexDigit(c) < 0) refuse("Setup channel nonce encoding");
  bool allZero = true;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    nonce[i] = static_cast<std::uint8_t>(hexDigit(text[2 * i]) << 4 | hexDigit(text[2 * i + 1]));
    allZero = allZero && nonce[i] == 0;
  }
  if (allZero) refuse("Setup channel nonce must be random");
  return nonce;
}

}  // namespace

Invocation parse(std::span<const std::wstring_view> arguments) {
  if (arguments.empty() || arguments[0].empty()) refuse("Setup command line");
  if (arguments.size() == 1) return Invocation{};
  if (arguments.size() == 5 && arguments[1] == L"--stage-runtime" &&
      (arguments[2] == L"install" || arguments[2] == L"uninstall")) {
    Invocation invocation;
    invocation.staged = true;
    invocation.mode = arguments[2] == L"install" ? 1 : 2;
    invocation.parentPid = parentProcessId(arguments[3]);
    invocation.nonce = channelNonce(arguments[4]);
    return invocation;
  }
  refuse("Unsupported Setup command");
}

}  // namespace QuenfoldSetupBootstrap

namespace {

bool steersRuntime(std::wstring_view name) {
  std::wstring upper(name);
  for (auto& c : upper)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  for (std::wstring_view prefix : {L"DOTNET_", L"COMPLUS_", L"CORECLR_", L"COREHOST_", L"COR_", L"OPENSSL_"})
    if (upper.starts_with(prefix)) return true;
  return upper == L"DEVPATH";
}

}  // namespace

void sanitizeEnvironment() {
  LPWCH block = GetEnvironmentStringsW();
  QuenfoldLauncher::require(block != nullptr);
  std::vector<std::wstring> doomed;
  for (const WCHAR* entry = block; *entry != L'\0'; entry += std::wstring_view(entry).size() + 1) {
    std::wstring_view text(entry);
    auto equals = text.find(L'=');
    // Entries without "=" and the per-drive current directories ("=C:=...") stay.
    if (equals == std::wstring_view::npos || equals == 0) continue;
    std::wstring_view name = text.substr(0, equals);
    if (steersRuntime(name)) doomed.emplace_back(name);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& name : doomed) QuenfoldLauncher::require(SetEnvironmentVariableW(name.c_str(), nullptr) != FALSE);
  for (const wchar_t* name : {L"DOTNET_EnableDiagnostics", L"COMPlus_EnableDiagnostics", L"DOTNET_EnableDiagnostics_IPC",
                              L"DOTNET_EnableDiagnostics_Debugger", L"DOTNET_EnableDiagnostics_Profiler",
                              L"DOTNET_MULTILEVEL_LOOKUP"})
    QuenfoldLauncher::require(SetEnvironmentVariableW(name, L"0") != FALSE);
}
