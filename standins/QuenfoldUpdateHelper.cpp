// Stand-in for Quenfold.UpdateHelper.exe. Its behaviour comes from the scenario file
// M/machine/settings/update-helper (JSON, outside drive C:, so nothing the product installs
// or reads can steer it); without one it ends at once with 0. Every run appends what it
// was given (command line, environment, current folder, standard input) to
// M/machine/update-helper-runs.jsonl for the tests.
//
// Scenario members: "mode" and its options:
//   "exit"     write "stdout" and "stderr" as given, then exit with "exitCode" (default 0);
//              with "stamp", first write the monotonic clock in nanoseconds to that host file
//   "flood"    write "bytes" bytes to standard output in "chunks" writes, then exit 0
//   "hang"     wait for ever
//   "spawn"    try to start a copy of itself and to fork; exit 1 with what happened recorded
//   "migrate"  copy the seed into the launcher's versions folder, commit it, print the result
#include <windows.h>

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/machine.h"
#include "internal/unicode.h"

namespace {

nlohmann::json scenario() {
  std::ifstream in(standin::machineRoot() / "machine" / "settings" / "update-helper");
  if (!in) return nlohmann::json::object();
  auto value = nlohmann::json::parse(in, nullptr, false);
  return value.is_object() ? value : nlohmann::json::object();
}

void record(nlohmann::json entry) {
  std::ofstream(standin::machineRoot() / "machine" / "update-helper-runs.jsonl", std::ios::app) << entry.dump() << "\n";
}

void writeAll(DWORD which, const std::string& bytes) {
  HANDLE out = GetStdHandle(which);
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && !bytes.empty())
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// What the helper was started with.
nlohmann::json observed() {
  nlohmann::json seen;
  seen["pid"] = GetCurrentProcessId();
  seen["commandLine"] = standin::toUtf8(GetCommandLineW());
  nlohmann::json environment = nlohmann::json::array();
  LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1)
    environment.push_back(standin::toUtf8(p));
  FreeEnvironmentStringsW(block);
  seen["environment"] = environment;
  wchar_t folder[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, folder);
  seen["currentDirectory"] = standin::toUtf8(folder);
  char byte = 0;
  DWORD read = 0;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  seen["stdinReadable"] = input != nullptr && ReadFile(input, &byte, 1, &read, nullptr) != FALSE;
  seen["stdinBytes"] = read;
  return seen;
}

int spawn(nlohmann::json& seen) {
  wchar_t image[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, image, MAX_PATH);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  std::wstring line = std::wstring(L"\"") + image + L"\"";
  const BOOL started = CreateProcessW(image, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  seen["createProcess"] = started ? 0u : GetLastError();
  const pid_t forked = ::fork();
  if (forked == 0) ::_exit(0);
  seen["fork"] = forked > 0 ? 0 : errno;
  record(seen);
  return 1;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const nlohmann::json plan = scenario();
  nlohmann::json seen = observed();
  const std::string mode = plan.value("mode", "");
  if (mode == "spawn") return spawn(seen);
  record(seen);
  if (mode == "exit") {
    writeAll(STD_OUTPUT_HANDLE, plan.value("stdout", ""));
    writeAll(STD_ERROR_HANDLE, plan.value("stderr", ""));
    if (plan.contains("stamp")) {
      // The benchmark's reference: the monotonic clock just before the exit.
      timespec at{};
      clock_gettime(CLOCK_MONOTONIC, &at);
      std::ofstream(plan["stamp"].get<std::string>(), std::ios::trunc)
          << static_cast<long long>(at.tv_sec) * 1000000000LL + at.tv_nsec;
    }
    return static_cast<int>(plan.value("exitCode", 0u));
  }
  if (mode == "flood") {
    const std::size_t bytes = plan.value("bytes", 0u);
    const std::size_t chunks = std::max<std::size_t>(plan.value("chunks", 1u), 1);
    for (std::size_t done = 0, i = 0; i < chunks; ++i) {
      const std::size_t next = i + 1 == chunks ? bytes - done : bytes / chunks;
      writeAll(STD_OUTPUT_HANDLE, std::string(next, '{'));
      done += next;
    }
    return 0;
  }
  if (mode == "hang") {
    for (;;) Sleep(INFINITE);
  }
  return 0;
}
