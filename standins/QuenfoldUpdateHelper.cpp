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
//   "migrate"  copy the seed into launcher\versions\<id> (the id: the first 32 hexadecimal
//              digits of the seed manifest's SHA-256), write current.json naming it active and
//              highest as the state writers do, print the result; "active" names another
//              active version in current.json, "manifestSha256" reports another digest
#include <windows.h>

#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "../tools/state_writer.h"
#include "internal/machine.h"
#include "internal/unicode.h"
#include "src/client/launchertext.h"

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

std::string readAll(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) quenfold::statewriter::fail("open " + standin::toUtf8(path));
  std::string bytes;
  char piece[65536];
  DWORD got = 0;
  while (ReadFile(file, piece, sizeof piece, &got, nullptr) && got > 0) bytes.append(piece, got);
  CloseHandle(file);
  return bytes;
}

// The folder's files and folders, sealed as the launcher's writers seal them.
void copyTree(const std::wstring& from, const std::wstring& to) {
  quenfold::statewriter::createSealedDirectory(to);
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) quenfold::statewriter::fail("list " + standin::toUtf8(from));
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      copyTree(from + L"\\" + name, to + L"\\" + name);
    } else {
      quenfold::statewriter::writeSealed(to + L"\\" + name, readAll(from + L"\\" + name));
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

int migrate(const nlohmann::json& plan) {
  try {
    wchar_t programFiles[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"ProgramFiles", programFiles, MAX_PATH) == 0) quenfold::statewriter::fail("ProgramFiles");
    const std::wstring root = std::wstring(programFiles) + L"\\Quenfold";
    const std::wstring seed = root + L"\\bootstrap\\launcher";
    const std::wstring launcher = root + L"\\launcher";
    const std::string manifest = readAll(seed + L"\\release-manifest.json");
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(manifest.data(), manifest.size(), digest, &length, EVP_sha256(), nullptr);
    const std::string hex = QuenfoldLauncher::hexLower(digest, sizeof digest);
    const std::string id = hex.substr(0, 32);

    quenfold::statewriter::createSealedDirectory(launcher + L"\\versions");
    copyTree(seed, launcher + L"\\versions\\" + standin::fromUtf8(id));
    quenfold::statewriter::StateFile state;
    state.root = launcher;
    state.record = quenfold::statewriter::installStateRecord(plan.value("active", id), id);
    quenfold::statewriter::writeSealed(launcher + L"\\current.json", quenfold::statewriter::envelope(state));

    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const nlohmann::ordered_json result{{"schemaVersion", 1},
                                        {"status", "installed"},
                                        {"versionId", id},
                                        {"releaseSequence", nlohmann::json::parse(manifest).at("releaseSequence")},
                                        {"manifestSha256", plan.value("manifestSha256", upper)}};
    writeAll(STD_OUTPUT_HANDLE, result.dump());
    return 0;
  } catch (const std::exception& failure) {
    writeAll(STD_ERROR_HANDLE, std::string(failure.what()).substr(0, 100));
    return 1;
  }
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
  if (mode == "migrate") return migrate(plan);
  if (mode == "hang") {
    for (;;) Sleep(INFINITE);
  }
  return 0;
}
