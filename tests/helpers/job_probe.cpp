// A program the job tests start.
//   job_probe hold <file> <probe> [<name>]
//                                    makes a kill-on-close job (named <name> when given), starts
//                                     "<probe> sleep 600000" in it, writes the member's id to
//                                     <file> and dies abruptly
//   job_probe spawn <file>           tries CreateProcessW of itself and a raw fork; writes
//                                     {"createProcess": code, "fork": errno} to <file>
//   job_probe write <bytes>          writes <bytes> bytes to standard output, "err" to
//                                     standard error and how many bytes it read from its input
#include <windows.h>
#include <shellapi.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/unicode.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return 64;
  const std::wstring verb = argv[1];
  if (verb == L"hold" && (argc == 4 || argc == 5)) {
    HANDLE job = CreateJobObjectW(nullptr, argc == 5 ? argv[4] : nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return 65;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::string buffer(size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job, nullptr, nullptr))
      return 66;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    std::wstring line = L"\"" + std::wstring(argv[3]) + L"\" sleep 600000";
    PROCESS_INFORMATION member{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &member))
      return 67;
    std::ofstream(standin::toUtf8(argv[2])) << member.dwProcessId;
    ::_exit(3);  // no handle is closed: the job's holder simply dies
  }
  if (verb == L"spawn") {
    std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" write 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
    const DWORD created = started ? 0 : GetLastError();
    const pid_t forked = ::fork();
    if (forked == 0) ::_exit(0);
    std::ofstream(standin::toUtf8(argv[2])) << nlohmann::json{{"createProcess", created}, {"fork", forked > 0 ? 0 : errno}};
    return 0;
  }
  if (verb == L"write") {
    const std::string bytes(std::wcstoul(argv[2], nullptr, 10), 'x');
    DWORD done = 0;
    char byte = 0;
    DWORD read = 0;
    const BOOL readable = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr);
    if (!bytes.empty()) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "err", 3, &done, nullptr);
    return readable ? static_cast<int>(read) : 70;
  }
  return 64;
}
