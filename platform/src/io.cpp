// ReadFile and WriteFile dispatch to the object the handle names; the standard handles
// are console objects over the process's descriptors 0, 1 and 2.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>

#include "internal/handles.h"
#include "internal/machine.h"
#include "internal/process_table.h"

namespace standin {
namespace {
class Console final : public Object {
 public:
  explicit Console(int fd) : fd_(fd) {}
  ObjectKind kind() const override { return ObjectKind::Console; }
  DWORD write(const void* buffer, DWORD size, DWORD& done, OVERLAPPED*) override {
    done = 0;
    auto* bytes = static_cast<const char*>(buffer);
    while (done < size) {
      ssize_t n = ::write(fd_, bytes + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EPIPE ? ERROR_NO_DATA : ERROR_GEN_FAILURE;
      }
      done += static_cast<DWORD>(n);
    }
    return ERROR_SUCCESS;
  }
  DWORD read(void* buffer, DWORD size, DWORD& done, OVERLAPPED*) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        done = 0;
        return ERROR_GEN_FAILURE;
      }
      done = static_cast<DWORD>(n);
      // The end of a pipe is an error; the end of a file or device (NUL) reads as nothing.
      struct stat info{};
      const bool pipe = ::fstat(fd_, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
      return n == 0 && size > 0 && pipe ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
    }
  }

 private:
  int fd_;
};

// A process without a descriptor has no standard handle (null), like a GUI program
// started without redirection.
HANDLE standardHandle(int fd) {
  static std::mutex lock;
  static HANDLE handles[3] = {nullptr, nullptr, nullptr};
  static bool made[3] = {false, false, false};
  std::lock_guard guard(lock);
  if (!made[fd]) {
    made[fd] = true;
    // A service runs without standard handles, whatever descriptors it holds, and so does a
    // process its starter gave none.
    static const bool none = [] {
      if (std::getenv(kMachineRootVariable) == nullptr) return false;  // not inside a machine
      auto record = readProcessRecord(selfKey());
      if (!record) return false;
      return (record->contains("attributes") && (*record)["attributes"].contains("service")) ||
             !record->value("standardHandles", true);
    }();
    if (!none && fcntl(fd, F_GETFD) != -1)
      handles[fd] = insertHandle(std::make_shared<Console>(fd), GENERIC_READ | GENERIC_WRITE);
  }
  return handles[fd];
}
}  // namespace
}  // namespace standin

extern "C" HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: return standin::standardHandle(0);
    case STD_OUTPUT_HANDLE: return standin::standardHandle(1);
    case STD_ERROR_HANDLE: return standin::standardHandle(2);
    default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
  }
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  if (lpNumberOfBytesWritten == nullptr && lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto object = standin::lookupHandle(hFile);
  if (!object) return FALSE;
  DWORD done = 0;
  DWORD error = object->write(lpBuffer, nNumberOfBytesToWrite, done, lpOverlapped);
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                                LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  if (lpNumberOfBytesRead == nullptr && lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto object = standin::lookupHandle(hFile);
  if (!object) return FALSE;
  DWORD done = 0;
  DWORD error = object->read(lpBuffer, nNumberOfBytesToRead, done, lpOverlapped);
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
