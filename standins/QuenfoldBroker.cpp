// Stand-in for the broker service, QuenfoldBroker.exe. Run by the service control manager as
// the service QuenfoldBroker, it serves \\.\pipe\QuenfoldBroker.Start.v1 (byte mode; only
// LocalSystem and interactive users may connect, and users may only read and write): for each
// resolve request ("QFBSTART", kind 3) it answers one "QFBLRES1" lease record, then waits for
// the client's "QFBLACK1" acknowledgement or for the connection to close.
//
// It keeps the games it starts in the job "Global\QuenfoldBroker.Children.v1", which it creates
// at start with its private descriptor and kill-on-close, and closes (ending the games) before
// it reports STOPPED. It stops on STOP and on the maintenance control 200. A number in
// M/machine/broker/games makes it start that many games (its own image with "--game", a
// process that only waits) in the job before it reports RUNNING.
//
// What it saw goes to M/machine/broker/log of the machine, one line each:
//   request <request id, hex>      a well-formed resolve request arrived
//   refused <hex of what came>     anything else arrived; the connection is closed
//   answer <hex of the record>     what was sent
//   ack <hex of the record>        a complete acknowledgement arrived
//   closed <count>                 the connection closed after <count> acknowledgement bytes
//   game <pid>                     a game was started in the children job
//   control <code>                 a control other than STOP and INTERROGATE arrived
//
// Fault modes, read at start from M/machine/broker/faults (the first word of the file):
//   status2 | status3 | status4    answer that status (an otherwise empty record)
//   short | long                   answer 103 bytes and close / 105 bytes
//   wrong-id                       echo another request id
//   upper-case                     a ready answer with an upper-case digit in its version id
//   silent                         read the request and never answer
//   no-pipe                        run without serving the pipe
//   busy                           serve a pipe whose only instance is always taken
//   start-pending                  serve the pipe but never report RUNNING
//   stop <code>                    report STOPPED with that exit code at once
//   stop-pending                   answer control 200 with STOP_PENDING and never stop
//   linger                         keep the process running after it reported STOPPED
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr const wchar_t* kPipe = L"\\\\.\\pipe\\QuenfoldBroker.Start.v1";
constexpr std::size_t kRequestSize = 72;
constexpr std::size_t kRecordSize = 104;
// LocalSystem owns it; interactive users get SYNCHRONIZE, FILE_READ_ATTRIBUTES, FILE_READ_DATA
// and FILE_WRITE_DATA, never FILE_CREATE_PIPE_INSTANCE.
constexpr const wchar_t* kPipeSddl = L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x00100083;;;IU)";
constexpr const char* kVersionId = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kReleaseSequence = 12;
constexpr const wchar_t* kChildrenJob = L"Global\\QuenfoldBroker.Children.v1";
// Owned by LocalSystem; only LocalSystem and the broker's service SID (NT SERVICE\QuenfoldBroker)
// have any right on it.
constexpr const wchar_t* kChildrenJobSddl =
    L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;S-1-5-80-988563179-29107114-3867687446-968027073-942504502)";
constexpr DWORD kQuiescenceControl = 200;

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;
HANDLE childrenJob = nullptr;
std::string fault;
int stopCode = 0;
std::mutex logLock;

std::filesystem::path brokerFolder() {
  const char* root = std::getenv("STANDIN_MACHINE_ROOT");
  std::filesystem::path folder = std::filesystem::path(root != nullptr ? root : ".") / "machine" / "broker";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

void log(const std::string& line) {
  std::lock_guard guard(logLock);
  std::ofstream(brokerFolder() / "log", std::ios::app) << line << '\n';
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

void readFaults() {
  std::ifstream in(brokerFolder() / "faults");
  in >> fault;
  if (fault == "stop") in >> stopCode;
}

void report(DWORD state, DWORD accepted, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, exitCode, 0, 0, state == SERVICE_START_PENDING ? 30000u : 0u};
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 0);
    SetEvent(stopEvent);
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  log("control " + std::to_string(control));
  if (control == kQuiescenceControl) {
    report(SERVICE_STOP_PENDING, 0);
    if (fault != "stop-pending") SetEvent(stopEvent);
    return NO_ERROR;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// The children job, new and private; a job of that name somebody else made is never used.
DWORD createChildrenJob() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kChildrenJobSddl, SDDL_REVISION_1, &descriptor, nullptr))
    return GetLastError();
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  childrenJob = CreateJobObjectW(&attributes, kChildrenJob);
  DWORD error = childrenJob == nullptr ? GetLastError() : ERROR_SUCCESS;
  LocalFree(descriptor);
  if (childrenJob != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) error = ERROR_ALREADY_EXISTS;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (error == ERROR_SUCCESS &&
      !SetInformationJobObject(childrenJob, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    error = GetLastError();
  if (error != ERROR_SUCCESS && childrenJob != nullptr) {
    CloseHandle(childrenJob);
    childrenJob = nullptr;
  }
  return error;
}

// A game: this image with "--game", a member of the children job before it runs.
void startGame() {
  wchar_t image[32768];
  const DWORD length = GetModuleFileNameW(nullptr, image, 32768);
  std::wstring line = L"\"" + std::wstring(image, length) + L"\" --game";
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  PROCESS_INFORMATION info{};
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = list;
  if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &childrenJob, sizeof childrenJob, nullptr,
                                nullptr) &&
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                     &startup.StartupInfo, &info)) {
    log("game " + std::to_string(info.dwProcessId));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  } else {
    log("game failed " + std::to_string(GetLastError()));
  }
  DeleteProcThreadAttributeList(list);
}

int requestedGames() {
  int games = 0;
  std::ifstream(brokerFolder() / "games") >> games;
  return games;
}

// Reads until `size` bytes came or the client went away; the count read.
std::size_t readAll(HANDLE pipe, std::uint8_t* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer + total, static_cast<DWORD>(size - total), &got, nullptr) || got == 0) break;
    total += got;
  }
  return total;
}

void store(std::uint8_t* at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> answerFor(const std::uint8_t* request) {
  std::vector<std::uint8_t> record(kRecordSize, 0);
  std::memcpy(record.data(), "QFBLRES1", 8);
  store(&record[8], 2, 1);
  std::memcpy(&record[16], request + 16, 16);
  std::uint16_t status = 1;
  if (fault == "status2") status = 2;
  if (fault == "status3") status = 3;
  if (fault == "status4") status = 4;
  store(&record[10], 2, status);
  if (status == 1) {
    std::memcpy(&record[32], kVersionId, 32);
    store(&record[64], 8, kReleaseSequence);
    for (std::size_t i = 0; i < 32; ++i) record[72 + i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  if (fault == "wrong-id") record[16] ^= 0x5A;
  if (fault == "upper-case") record[40] = 'C';
  if (fault == "short") record.resize(kRecordSize - 1);
  if (fault == "long") record.push_back(0);
  return record;
}

bool validRequest(const std::uint8_t* request) {
  bool zeroId = true, zeroTail = true;
  for (std::size_t i = 16; i < 32; ++i) zeroId = zeroId && request[i] == 0;
  for (std::size_t i = 32; i < 72; ++i) zeroTail = zeroTail && request[i] == 0;
  for (std::size_t i = 12; i < 16; ++i) zeroTail = zeroTail && request[i] == 0;
  return std::memcmp(request, "QFBSTART", 8) == 0 && request[8] == 1 && request[9] == 0 && request[10] == 3 &&
         request[11] == 0 && !zeroId && zeroTail;
}

void converse(HANDLE pipe) {
  std::array<std::uint8_t, kRequestSize> request{};
  const std::size_t got = readAll(pipe, request.data(), request.size());
  if (got != request.size() || !validRequest(request.data())) {
    log("refused " + hex(request.data(), got));
    return;
  }
  log("request " + hex(&request[16], 16));
  if (fault == "silent") {
    WaitForSingleObject(stopEvent, INFINITE);
    return;
  }
  const std::vector<std::uint8_t> answer = answerFor(request.data());
  DWORD written = 0;
  WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &written, nullptr);
  log("answer " + hex(answer.data(), answer.size()));
  if (fault == "short") return;
  std::array<std::uint8_t, kRecordSize> ack{};
  const std::size_t acknowledged = readAll(pipe, ack.data(), ack.size());
  if (acknowledged == ack.size())
    log("ack " + hex(ack.data(), ack.size()));
  else
    log("closed " + std::to_string(acknowledged));
}

HANDLE newInstance(DWORD instances, SECURITY_ATTRIBUTES& attributes) {
  return CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          instances, 4096, 4096, 0, &attributes);
}

void serve() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor, nullptr)) return;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  if (fault == "busy") {
    // The only instance is connected to the broker itself, so every client finds it busy.
    HANDLE only = newInstance(1, attributes);
    HANDLE self = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    log(only != INVALID_HANDLE_VALUE && self != INVALID_HANDLE_VALUE ? "busy" : "busy failed");
    WaitForSingleObject(stopEvent, INFINITE);
    return;
  }
  for (;;) {
    HANDLE pipe = newInstance(PIPE_UNLIMITED_INSTANCES, attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
      log("pipe failed " + std::to_string(GetLastError()));
      return;
    }
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
      continue;
    }
    // Closed, not disconnected: a client still reads what was written before it sees the end.
    std::thread([pipe] {
      converse(pipe);
      CloseHandle(pipe);
    }).detach();
  }
}

// Clients prove who serves the pipe by opening this process: interactive users may wait on it
// and read its image name, nothing more.
void admitClientsToProcess() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;0x00101000;;;IU)", SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present)
    SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
}

void WINAPI serviceMain(DWORD, LPWSTR* argv) {
  statusHandle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  admitClientsToProcess();
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  readFaults();
  if (fault == "stop") {
    report(SERVICE_STOPPED, 0, static_cast<DWORD>(stopCode));
    return;
  }
  if (const DWORD error = createChildrenJob(); error != ERROR_SUCCESS) {
    log("job failed " + std::to_string(error));
    report(SERVICE_STOPPED, 0, error);
    return;
  }
  for (int game = requestedGames(); game > 0; --game) startGame();
  if (fault == "start-pending")
    report(SERVICE_START_PENDING, 0);
  else
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  if (fault != "no-pipe") std::thread(serve).detach();
  WaitForSingleObject(stopEvent, INFINITE);
  // No game outlives the broker's stop.
  CloseHandle(childrenJob);
  report(SERVICE_STOPPED, 0);
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  if (commandLine != nullptr && std::wstring(commandLine).find(L"--game") != std::wstring::npos) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"QuenfoldBroker"), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return static_cast<int>(GetLastError());
  if (fault == "linger") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // Connections may still be served on detached threads; end without tearing them down.
  std::fflush(nullptr);
  return 0;
}
