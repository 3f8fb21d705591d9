#include "launcher/NativeHost/setupfailurereport.h"

#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>
#include <system_error>

#include "launcher/NativeHost/diagnosticv3.h"
#include "launcher/NativeHost/provisioningstage.h"
#include "src/client/launcherhandle.h"

namespace {
constexpr const wchar_t* kGenericText = L"Quenfold could not complete this operation.";

// "error code: %d" for a system error of any category, else "no OS error code".
std::wstring codeText(const std::exception& failure) {
  if (auto* system = dynamic_cast<const std::system_error*>(&failure))
    return L"error code: " + std::to_wstring(system->code().value());
  return L"no OS error code";
}

// Events 1003 (who was running, for the record of a silent failure) and 1001 (the failure).
void reportSilently(const wchar_t* stage, const std::wstring& text) {
  HANDLE source = RegisterEventSourceW(nullptr, L"QuenfoldNativeHost");
  if (source == nullptr) return;
  std::pair<std::wstring, std::wstring> processFlags{L"unknown", L"unknown"};
  HANDLE raw = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    QuenfoldLauncher::Handle token{raw};
    processFlags = QuenfoldDiagnosticV3::tokenFlags(token.get());
  }
  std::wstring hasThreadToken = L"unknown";
  std::pair<std::wstring, std::wstring> threadFlags{L"unknown", L"unknown"};
  raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    QuenfoldLauncher::Handle token{raw};
    hasThreadToken = L"1";
    threadFlags = QuenfoldDiagnosticV3::tokenFlags(token.get());
  } else if (GetLastError() == ERROR_NO_TOKEN) {
    hasThreadToken = L"0";
    threadFlags = processFlags;
  }
  DWORD session = 0;
  const std::wstring sessionZero =
      ProcessIdToSessionId(GetCurrentProcessId(), &session) ? (session == 0 ? L"1" : L"0") : L"unknown";
  LPCWSTR who[] = {L"Quenfold.Setup",         stage,                     processFlags.first.c_str(),
                   processFlags.second.c_str(), hasThreadToken.c_str(),  threadFlags.first.c_str(),
                   threadFlags.second.c_str(),  sessionZero.c_str()};
  ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 1003, nullptr, 8, 0, who, nullptr);
  LPCWSTR failure[] = {L"Quenfold.Setup", stage, text.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1001, nullptr, 3, 0, failure, nullptr);
  DeregisterEventSource(source);
}

bool inSessionZero() {
  DWORD session = 0;
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
}

// Standard error first; where there is none, a message box, except in session 0, which has no
// desktop: a box there is seen by nobody and never returns, so the failure goes to the event
// log instead. Answers false when the caller should report silently.
bool showPlayer(const std::wstring& text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (bytes > 0 && bytes < 1536) {
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr,
                                nullptr);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (bytes > 0 && error != nullptr && error != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      if (WriteFile(error, utf8.data(), static_cast<DWORD>(bytes), &written, nullptr) &&
          written == static_cast<DWORD>(bytes))
        return true;
    }
  }
  if (inSessionZero()) return false;
  MessageBoxW(nullptr, text.c_str(), L"Quenfold", MB_ICONERROR);
  return true;
}
}  // namespace

std::wstring failureText(const wchar_t* stage, const std::exception& failure) {
  try {
    std::wstring text = std::wstring(kGenericText) + L"\n\nComponent: Quenfold.Setup\nStage: " + stage + L"\n" +
                        codeText(failure).substr(0, 63);
    if (text.size() > 511) text.resize(511);
    return text;
  } catch (...) {
    return kGenericText;
  }
}

void reportFailure(const wchar_t* stage, bool silent, const std::exception& failure) noexcept {
  try {
    if (std::wstring_view(stage) == L"provision-files") stage = provisioningStage;
    QuenfoldDiagnosticV3::reportException(QuenfoldDiagnosticV3::Component::Setup, QuenfoldDiagnosticV3::categoryOf(stage),
                                          failure);
    // The silent roads have no player to show a message to.
    if (silent) {
      reportSilently(stage, codeText(failure).substr(0, 63));
      return;
    }
    if (!showPlayer(failureText(stage, failure))) reportSilently(stage, codeText(failure).substr(0, 63));
  } catch (...) {
  }
}
