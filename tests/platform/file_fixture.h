// Shared pieces of the file family's tests: a machine, host-side fixture builders, and a
// second process that holds a handle while the test process tries its own opens.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/machine_fixture.h"

namespace filetest {

namespace fs = std::filesystem;

class FileTest : public quenfold::testing::MachineTest {
 protected:
  fs::path drive() const { return machine() / "c"; }
  // Writes a file on the host side of drive C: (relative path with '/').
  void put(const std::string& relative, const std::string& content = "data") const {
    fs::create_directories((drive() / relative).parent_path());
    std::ofstream(drive() / relative, std::ios::binary) << content;
  }
  bool onDisk(const std::string& relative) const { return fs::symlink_status(drive() / relative).type() != fs::file_type::not_found; }
};

inline HANDLE openPath(const std::wstring& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                       DWORD flags = 0) {
  return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// The error of an open that must fail (closing the handle when it unexpectedly opened).
inline DWORD openError(const std::wstring& path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING,
                       DWORD flags = 0) {
  HANDLE handle = openPath(path, access, share, disposition, flags);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

inline std::string readAll(HANDLE handle) {
  std::string out;
  char buffer[4096];
  DWORD done = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &done, nullptr) && done > 0) out.append(buffer, done);
  return out;
}

// Another process of the machine holding one handle. It is forked before the test
// process opens anything of its own, so it shares no open description with it.
class Holder {
 public:
  Holder(const std::wstring& path, DWORD access, DWORD share, DWORD flags = 0, DWORD disposition = OPEN_EXISTING) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      HANDLE handle = openPath(path, access, share, disposition, flags);
      DWORD result = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      if (::write(toParent[1], &result, sizeof result) != sizeof result) _exit(1);
      char command;
      while (::read(toChild[0], &command, 1) == 1) {
        DWORD answer = ERROR_SUCCESS;
        if (command == 'd') {
          FILE_DISPOSITION_INFO disposition{TRUE};
          if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
            answer = GetLastError();
        } else if (command == 'c') {
          CloseHandle(handle);
        }
        if (::write(toParent[1], &answer, sizeof answer) != sizeof answer) _exit(1);
      }
      _exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    commands_ = toChild[1];
    answers_ = toParent[0];
    if (::read(answers_, &openResult_, sizeof openResult_) != sizeof openResult_) openResult_ = 0xFFFFFFFF;
  }
  ~Holder() {
    if (pid_ > 0) {
      ::close(commands_);
      ::close(answers_);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  DWORD openResult() const { return openResult_; }
  DWORD command(char c) {
    DWORD answer = 0xFFFFFFFF;
    if (::write(commands_, &c, 1) != 1 || ::read(answers_, &answer, sizeof answer) != sizeof answer) return 0xFFFFFFFF;
    return answer;
  }
  // Ends the process without closing anything, as a crash does.
  void crash() {
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    ::close(commands_);
    ::close(answers_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  DWORD openResult_ = 0;
};

}  // namespace filetest
