// Anonymous pipes over host pipes (the capacity asked for, at least the host's page) and
// the NUL device over /dev/null. Their host descriptors are what a started process gets as
// its standard handles.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/files.h"
#include "internal/jobs.h"
#include "internal/object_security.h"

namespace standin {
namespace {

constexpr GenericMapping kPipeMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
constexpr const wchar_t* kAnonymousPipeDacl = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OWNER)";

class HostDescriptor : public Object {
 public:
  explicit HostDescriptor(int fd) : fd_(fd) {}
  ~HostDescriptor() override {
    if (fd_ >= 0) ::close(fd_);
  }
  HostDescriptor(const HostDescriptor&) = delete;
  HostDescriptor& operator=(const HostDescriptor&) = delete;
  int fd() const { return fd_; }

 protected:
  int fd_;
};

class AnonymousPipeEnd final : public HostDescriptor {
 public:
  AnonymousPipeEnd(int fd, bool reader) : HostDescriptor(fd), reader_(reader) {}
  ObjectKind kind() const override { return ObjectKind::Pipe; }
  bool reader() const { return reader_; }
  DWORD read(void* buffer, DWORD size, DWORD& done, OVERLAPPED*) override {
    done = 0;
    if (!reader_) return ERROR_ACCESS_DENIED;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ERROR_GEN_FAILURE;
      done = static_cast<DWORD>(n);
      return n == 0 && size > 0 ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
    }
  }
  DWORD write(const void* buffer, DWORD size, DWORD& done, OVERLAPPED*) override {
    done = 0;
    if (reader_) return ERROR_ACCESS_DENIED;
    // A write after the reader is gone is an error code, never a signal to this process.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    DWORD error = ERROR_SUCCESS;
    auto* bytes = static_cast<const char*>(buffer);
    while (done < size) {
      ssize_t n = ::write(fd_, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno == EPIPE ? ERROR_NO_DATA : ERROR_GEN_FAILURE;
        break;
      }
      done += static_cast<DWORD>(n);
    }
    if (error == ERROR_NO_DATA) {
      timespec none{};
      sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
  }

 private:
  bool reader_;
};

// A character device that reads nothing and swallows every write.
class NullDevice final : public HostDescriptor {
 public:
  using HostDescriptor::HostDescriptor;
  ObjectKind kind() const override { return ObjectKind::Console; }
  DWORD read(void*, DWORD, DWORD& done, OVERLAPPED*) override {
    done = 0;
    return ERROR_SUCCESS;
  }
  DWORD write(const void*, DWORD size, DWORD& done, OVERLAPPED*) override {
    done = size;
    return ERROR_SUCCESS;
  }
};

bool sameNoCase(const std::wstring& a, const wchar_t* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != L'\0'; ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return i == a.size() && b[i] == L'\0';
}

}  // namespace

int hostDescriptorOf(const Object& object) {
  if (auto* end = dynamic_cast<const HostDescriptor*>(&object)) return end->fd();
  if (auto* file = dynamic_cast<const FileObject*>(&object); file != nullptr && !file->directory && !file->isStream())
    return file->fd;
  return -1;
}

bool peekAnonymousPipe(const Object& object, void* buffer, DWORD size, DWORD& copied, DWORD& available, DWORD& error) {
  auto* end = dynamic_cast<const AnonymousPipeEnd*>(&object);
  if (end == nullptr) return false;
  copied = available = 0;
  error = ERROR_SUCCESS;
  if (!end->reader()) {
    error = ERROR_ACCESS_DENIED;
    return true;
  }
  int count = 0;
  if (::ioctl(end->fd(), FIONREAD, &count) != 0) {
    error = ERROR_GEN_FAILURE;
    return true;
  }
  if (count == 0) {
    pollfd watched{end->fd(), POLLIN, 0};
    if (::poll(&watched, 1, 0) > 0 && (watched.revents & POLLHUP) != 0) error = ERROR_BROKEN_PIPE;
    return true;
  }
  available = static_cast<DWORD>(count);
  if (buffer != nullptr && size > 0) {
    // A copy of what waits, taken without consuming it.
    int copy[2];
    if (::pipe2(copy, O_CLOEXEC) != 0) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      return true;
    }
    ::fcntl(copy[1], F_SETPIPE_SZ, count);
    ssize_t teed = ::tee(end->fd(), copy[1], std::min<DWORD>(size, available), SPLICE_F_NONBLOCK);
    ::close(copy[1]);
    ssize_t n = teed > 0 ? ::read(copy[0], buffer, static_cast<std::size_t>(teed)) : 0;
    ::close(copy[0]);
    copied = n > 0 ? static_cast<DWORD>(n) : 0;
  }
  return true;
}

HANDLE openDevice(const std::wstring& path, DWORD access, const SECURITY_ATTRIBUTES* attributes, bool& handled) {
  handled = sameNoCase(path, L"NUL") || sameNoCase(path, L"\\\\.\\NUL");
  if (!handled) return nullptr;
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return insertHandle(std::make_shared<NullDevice>(fd), access,
                      attributes != nullptr && attributes->bInheritHandle != FALSE);
}

}  // namespace standin

extern "C" BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                                  DWORD nSize) {
  if (hReadPipe == nullptr || hWritePipe == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string descriptor;
  if (DWORD error = standin::newObjectSecurity(lpPipeAttributes, standin::kAnonymousPipeDacl, standin::kPipeMapping,
                                               descriptor);
      error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  // The host rounds a capacity up to its page; Windows' default is about a page as well.
  const long page = ::sysconf(_SC_PAGESIZE);
  ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(std::max<long>(nSize, page)));
  const bool inherit = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle != FALSE;
  *hReadPipe = standin::insertHandle(std::make_shared<standin::AnonymousPipeEnd>(ends[0], true),
                                     GENERIC_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, inherit);
  *hWritePipe = standin::insertHandle(std::make_shared<standin::AnonymousPipeEnd>(ends[1], false),
                                      GENERIC_WRITE | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, inherit);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
