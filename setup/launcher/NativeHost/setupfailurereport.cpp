#include "launcher/NativeHost/setupfailurereport.h"

#include <windows.h>

#include <cwchar>
#include <string>
#include <system_error>

namespace {
constexpr const wchar_t* kGenericText = L"Quenfold could not complete this operation.";

// "error code: %d" for a system error of any category, else "no OS error code".
std::wstring codeText(const std::exception& failure) {
  if (auto* system = dynamic_cast<const std::system_error*>(&failure))
    return L"error code: " + std::to_wstring(system->code().value());
  return L"no OS error code";
}

void showPlayer(const std::wstring& text) {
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
        return;
    }
  }
  MessageBoxW(nullptr, text.c_str(), L"Quenfold", MB_ICONERROR);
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
    // The silent roads have no player; their report goes to the event log.
    if (silent) return;
    showPlayer(failureText(stage, failure));
  } catch (...) {
  }
}
