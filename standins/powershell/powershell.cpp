// Windows PowerShell's executable as System32 holds it. It takes exactly the options the
// product's retirement start passes ("-NoLogo -NoProfile -NonInteractive -WindowStyle Hidden
// -EncodedCommand <Base64 of UTF-16LE>"), decodes the command and runs it (script.cpp). Each
// run's end is appended as one JSON line to M/machine/powershell/runs.jsonl, since a hidden
// PowerShell shows nothing and writes to no console.
#include <windows.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/machine.h"
#include "script.h"

namespace {
std::optional<std::wstring> decode(const std::wstring& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string ascii;
  for (wchar_t c : text) {
    const bool base64 = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'+' ||
                        c == L'/' || c == L'=';
    if (!base64) return std::nullopt;
    ascii += static_cast<char>(c);
  }
  std::vector<unsigned char> bytes(ascii.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(ascii.data()),
                                      static_cast<int>(ascii.size()));
  if (decoded < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(decoded);
  for (std::size_t i = ascii.size(); i > 0 && ascii[i - 1] == '='; --i) --size;
  if (size % 2 != 0) return std::nullopt;
  std::wstring script;
  for (std::size_t i = 0; i < size; i += 2) script += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
  return script;
}

int finish(const powershell::Outcome& outcome) {
  std::ofstream(standin::machineState("powershell") / "runs.jsonl", std::ios::app)
      << nlohmann::json{{"pid", GetCurrentProcessId()}, {"exit", outcome.exitCode}, {"stopped", outcome.stopped}}.dump()
      << "\n";
  return outcome.exitCode;
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return finish({1, "unreadable command line"});
  std::vector<std::wstring> arguments(argv + 1, argv + count);
  LocalFree(argv);
  const std::vector<std::wstring> expected = {L"-NoLogo", L"-NoProfile", L"-NonInteractive", L"-WindowStyle", L"Hidden",
                                              L"-EncodedCommand"};
  if (arguments.size() != expected.size() + 1 || !std::equal(expected.begin(), expected.end(), arguments.begin()))
    return finish({1, "unexpected options"});
  const auto script = decode(arguments.back());
  if (!script) return finish({1, "undecodable command"});
  return finish(powershell::run(*script));
}
