// A program the process tests start: it exits with a given code, sleeps, reports what it
// was started with, or starts a grandchild and reports its id.
//   process_probe exit <code>
//   process_probe sleep <ms> [code]
//   process_probe report <file>          command line, directory, FOO, token identity, whether
//                                        it has a standard error handle
//   process_probe spawn <file> <code>    starts "process_probe sleep 300 <code>", writes its id
//   process_probe await-handle <file>    waits for a process handle value in <file>, waits for
//                                        that process and exits with its exit code
//   process_probe messagebox <text>      shows a message box and exits with its answer
//   process_probe question <text>        asks a Yes/No question and exits with its answer
//   process_probe pipe-write <pipe> <text>
//                                        connects to the named pipe, writes <text> unless it
//                                        is "-", and exits
//   process_probe terminate-self <file> <code>
//                                        ends itself with TerminateProcess while an object whose
//                                        destructor would write <file> is alive
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "internal/process_table.h"
#include "internal/tokens.h"
#include "internal/unicode.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return 64;
  const std::wstring verb = argv[1];
  if (verb == L"exit") return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
  if (verb == L"sleep") {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 0)));
    return argc > 3 ? static_cast<int>(std::wcstoul(argv[3], nullptr, 0)) : 0;
  }
  if (verb == L"messagebox") return MessageBoxW(nullptr, argv[2], L"Quenfold", MB_ICONERROR);
  if (verb == L"question") return MessageBoxW(nullptr, argv[2], L"Quenfold", MB_YESNO | MB_ICONQUESTION);
  if (verb == L"pipe-write" && argc > 3) {
    HANDLE pipe = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 65;
    const std::string text = standin::toUtf8(argv[3]);
    DWORD written = 0;
    if (text != "-" && !WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return 66;
    return 0;
  }
  const std::string file = standin::toUtf8(argv[2]);
  if (verb == L"terminate-self" && argc > 3) {
    struct Witness {
      std::string path;
      ~Witness() { std::ofstream(path) << "destructor ran"; }
    } witness{file};
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(std::wcstoul(argv[3], nullptr, 0)));
    return 65;
  }
  if (verb == L"report") {
    wchar_t foo[256] = {};
    DWORD fooLength = GetEnvironmentVariableW(L"FOO", foo, 256);
    char directory[4096] = {};
    (void)!getcwd(directory, sizeof directory);
    nlohmann::json report{{"commandLine", standin::toUtf8(GetCommandLineW())},
                          {"directory", directory},
                          {"foo", fooLength == 0 ? std::string("<none>") : standin::toUtf8(foo)},
                          {"identity", standin::processToken()->snapshot().identity},
                          {"standardError", GetStdHandle(STD_ERROR_HANDLE) != nullptr}};
    std::ofstream(file + ".new") << report.dump();
    std::rename((file + ".new").c_str(), file.c_str());
    return 0;
  }
  if (verb == L"await-handle") {
    std::string value;
    for (int i = 0; i < 1000 && value.empty(); ++i) {
      std::ifstream(file) >> value;
      if (value.empty()) Sleep(10);
    }
    HANDLE process = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::stoull(value.empty() ? "0" : value)));
    if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) return 66;
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) return 67;
    if (TerminateProcess(process, 1) || GetLastError() != ERROR_ACCESS_DENIED) return 68;  // no such right given
    return static_cast<int>(code);
  }
  if (verb == L"spawn" && argc > 3) {
    std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" sleep 300 " + argv[3];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 65;
    std::ofstream(file + ".new") << info.dwProcessId;
    std::rename((file + ".new").c_str(), file.c_str());
    return 0;
  }
  return 64;
}
