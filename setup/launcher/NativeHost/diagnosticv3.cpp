#include "launcher/NativeHost/diagnosticv3.h"

#include <objbase.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcherhandle.h"
#include "src/client/launchertext.h"

namespace QuenfoldDiagnosticV3 {
namespace {
using QuenfoldLauncher::hexLower;
using QuenfoldLauncher::widen;
constexpr const wchar_t* kSource = L"QuenfoldNativeHost";
constexpr DWORD kDiagnosticEvent = 1005;

constexpr const wchar_t* kComponents[] = {L"Launcher", L"Setup", L"Broker", L"Helper", L"Client"};
constexpr const wchar_t* kCategories[] = {L"Startup",   L"Configuration", L"Runtime", L"Service",
                                          L"Ipc",       L"Uac",           L"Admission", L"Hash",
                                          L"Publisher", L"Activation",    L"Cleanup", L"Readiness"};

// Correlation state. Nothing in this program sets either context or changes the identities;
// they exist for the records' and exports' fixed layouts.
std::optional<Context> processContext;
thread_local std::optional<Context> threadContext;
const std::string identityA = "unknown";
const std::string identityB = "unknown";

const std::wstring& processIdentifier() {
  static const std::wstring identifier = [] {
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) return std::wstring(L"unknown");
    std::uint8_t bytes[16];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(guid.Data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<std::uint8_t>(guid.Data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes[6 + i] = static_cast<std::uint8_t>(guid.Data3 >> (8 * i));
    std::memcpy(bytes + 8, guid.Data4, 8);
    return hex(bytes);
  }();
  return identifier;
}

std::wstring codeDigits(std::uint32_t code) {
  static constexpr wchar_t digits[] = L"0123456789ABCDEF";
  std::wstring text(8, L'0');
  for (int i = 7; i >= 0; --i, code >>= 4) text[static_cast<std::size_t>(i)] = digits[code & 15];
  return text;
}

void write(const EventRecord& event, WORD type) noexcept {
  try {
    EventUser user;
    HANDLE source = RegisterEventSourceW(nullptr, kSource);
    if (source == nullptr) return;
    LPCWSTR strings[13];
    for (std::size_t i = 0; i < 13; ++i) strings[i] = event.strings[i].c_str();
    ReportEventW(source, type, 0, kDiagnosticEvent, user.sid(), 13, 0, strings, nullptr);
    DeregisterEventSource(source);
  } catch (...) {
  }
}
}  // namespace

std::wstring hex(std::span<const std::uint8_t> bytes) { return widen(hexLower(bytes.data(), bytes.size())); }

EventUser::EventUser() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return;
  QuenfoldLauncher::Handle token{raw};
  DWORD size = 0;
  if (GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return;
  if (size < 16 || size > 4096) return;
  buffer_.assign(size, 0);
  if (!GetTokenInformation(token.get(), TokenUser, buffer_.data(), size, &size)) return;
  PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid;
  if (sid != nullptr && IsValidSid(sid)) sid_ = sid;
}

EventRecord record(Component component, Category category, std::uint32_t code, bool win32,
                   const std::optional<Context>& context) {
  const auto componentIndex = static_cast<std::uint32_t>(component);
  const auto categoryIndex = static_cast<std::uint32_t>(category);
  if (componentIndex > 4 || categoryIndex > 11) throw std::invalid_argument("Diagnostic enum");
  const std::optional<Context>& ids = context ? context : threadContext;
  EventRecord event;
  event.strings = {L"QFB3",
                   kComponents[componentIndex],
                   kCategories[categoryIndex],
                   win32 ? L"Win32" : L"Internal",
                   codeDigits(code),
                   processIdentifier(),
                   L"unknown",
                   widen(identityA),
                   widen(identityB),
                   L"", L"", L"", L""};
  for (std::size_t i = 0; i < 4; ++i) event.strings[9 + i] = ids ? hex((*ids)[i]) : L"unknown";
  return event;
}

void report(Component component, Category category, std::uint32_t code, bool win32,
            const std::optional<Context>& context) noexcept {
  try {
    write(record(component, category, code, win32, context), code != 0 ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE);
  } catch (...) {
  }
}

void reportException(Component component, Category category, const std::exception& failure) noexcept {
  try {
    if (auto* hresult = dynamic_cast<const HResultError*>(&failure)) {
      EventRecord event = record(component, category, static_cast<std::uint32_t>(hresult->result), false);
      event.strings[3] = L"HResult";
      write(event, EVENTLOG_ERROR_TYPE);
      return;
    }
    if (auto* system = dynamic_cast<const std::system_error*>(&failure)) {
      if (system->code().category() == std::system_category() && system->code().value() != 0) {
        report(component, category, static_cast<std::uint32_t>(system->code().value()), true);
        return;
      }
    }
    report(component, category, 1, false);
  } catch (...) {
  }
}

Category categoryOf(const wchar_t* stage) {
  const std::wstring_view name = stage != nullptr ? stage : L"";
  if (name == L"parse" || name == L"identity") return Category::Startup;
  if (name == L"native-environment" || name == L"runtime-environment") return Category::Configuration;
  if (name == L"self-publisher") return Category::Publisher;
  if (name == L"machine-authority") return Category::Admission;
  return Category::Runtime;
}

std::pair<std::wstring, std::wstring> tokenFlags(HANDLE token) {
  std::pair<std::wstring, std::wstring> flags{L"unknown", L"unknown"};
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size))
    flags.first = elevation.TokenIsElevated != 0 ? L"1" : L"0";
  // TOKEN_USER followed by the largest SID fits in 84 bytes.
  alignas(TOKEN_USER) std::uint8_t user[84] = {};
  if (GetTokenInformation(token, TokenUser, user, sizeof user, &size))
    flags.second = IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, WinLocalSystemSid) ? L"1" : L"0";
  return flags;
}

}  // namespace QuenfoldDiagnosticV3

extern "C" int QuenfoldDiagnosticContextV3(std::uint8_t* buffer, int size) {
  using QuenfoldDiagnosticV3::processContext;
  if (buffer == nullptr || size != 72 || !processContext) return 0;
  std::memset(buffer, 0, 72);
  std::memcpy(buffer, "QFDC", 4);
  buffer[4] = 1;   // version, little-endian
  buffer[6] = 72;  // size, little-endian
  for (std::size_t i = 0; i < 4; ++i) std::memcpy(buffer + 8 + 16 * i, (*processContext)[i].data(), 16);
  return 72;
}

extern "C" int QuenfoldDiagnosticIdentityV3(std::uint8_t* buffer, int size) {
  using QuenfoldDiagnosticV3::identityA;
  using QuenfoldDiagnosticV3::identityB;
  if (buffer == nullptr || size != 128 || identityA.size() > 63 || identityB.size() != 64) return 0;
  std::memset(buffer, 0, 128);
  std::memcpy(buffer, identityA.data(), identityA.size());
  std::memcpy(buffer + 64, identityB.data(), 64);
  return 128;
}
