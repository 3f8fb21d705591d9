// Plays the uninstall controller around the retirement script: run from a staging folder, it
// starts the script, writes "started <script pid>" to standard output, then (with "commit")
// writes the manifest and "committed", and stays until its standard input ends. A failure is
// written as "failed <file>:<line> <code>" with exit code 1.
#include <windows.h>

#include <string>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_retirement.h"
#include "src/client/launchertext.h"

namespace {
void say(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  const bool commit = argv != nullptr && count == 2 && std::wstring(argv[1]) == L"commit";
  LocalFree(argv);
  wchar_t image[32768];
  const DWORD length = GetModuleFileNameW(nullptr, image, 32768);
  const std::wstring staging = QuenfoldLauncher::parentPath(std::wstring(image, length));
  try {
    QuenfoldLauncher::Handle script = QuenfoldIntegratedPurgeRetirement::start(staging);
    say("started " + std::to_string(GetProcessId(script.get())));
    if (commit) {
      QuenfoldIntegratedPurgeRetirement::commitSuccess(staging);
      say("committed");
    }
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
    say("failed " + failure.file + ":" + std::to_string(failure.line) + " " + std::to_string(failure.code().value()));
    return 1;
  }
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got == 1) {
  }
  return 0;
}
