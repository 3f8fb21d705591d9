// The maintenance worker's pipe: the names derived from the run's nonce, the 48-byte "QFM1"
// frames and their rules, the two ends of the pipe and the overlapped I/O that bounds every
// wait and also watches the peer process and the caller's cancel handle. Only a Win32 code
// and the failure site leave this unit; the parent and the worker decide what follows.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <string>
#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenanceworker.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenanceWorker {
namespace {
using QuenfoldSetupMaintenance::Detail::fail;
using QuenfoldSetupMaintenance::Detail::require;

constexpr std::uint8_t kMagic[4] = {'Q', 'F', 'M', '1'};

void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
}  // namespace

std::wstring nonceHex(const Invocation& invocation) {
  return QuenfoldLauncher::widen(QuenfoldSetupMaintenance::Detail::hex(invocation.nonce));
}

std::wstring pipeName(const Invocation& invocation) { return L"\\\\.\\pipe\\quenfold-maintenance-" + nonceHex(invocation); }

std::wstring serviceName(const Invocation& invocation) { return L"QuenfoldMaintenance-" + nonceHex(invocation); }

Io::Io(HANDLE pipe) : pipe_(pipe) {
  event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event_.valid()) fail("Maintenance pipe I/O event", GetLastError());
  overlapped.hEvent = event_.get();
}

Io::~Io() {
  if (pending_) {
    CancelIoEx(pipe_, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(pipe_, &overlapped, &ignored, TRUE);
  }
}

DWORD Io::finish(BOOL started, HANDLE peer, DWORD limit, bool connecting, HANDLE cancel) {
  if (!started) {
    const DWORD error = GetLastError();
    if (connecting && error == ERROR_PIPE_CONNECTED) return 0;  // the client came before the wait
    if (error != ERROR_IO_PENDING) fail("Maintenance pipe operation", error);
    pending_ = true;
    HANDLE waits[3] = {event_.get(), peer, cancel};
    const DWORD count = cancel != nullptr ? 3 : peer != nullptr ? 2 : 1;
    const DWORD result = WaitForMultipleObjects(count, waits, FALSE, limit);
    if (result != WAIT_OBJECT_0) {
      DWORD code = ERROR_INVALID_DATA;  // an abandoned wait
      if (result == WAIT_TIMEOUT) {
        code = ERROR_TIMEOUT;
      } else if (result == WAIT_FAILED) {
        code = GetLastError();
        if (code == 0) code = ERROR_GEN_FAILURE;
      } else if (result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
        code = ERROR_CANCELLED;  // the peer ended or the caller cancelled
      }
      // Still pending: the destructor cancels the operation and waits for it.
      fail("Maintenance wait failed, expired or peer exited", code);
    }
  }
  DWORD transferred = 0;
  if (!GetOverlappedResult(pipe_, &overlapped, &transferred, FALSE)) {
    const DWORD error = GetLastError();
    fail("Complete maintenance pipe I/O", error);
  }
  pending_ = false;
  return transferred;
}

std::array<std::uint8_t, kFrameSize> encode(const Invocation& invocation, FrameOperation operation, std::uint32_t error,
                                            std::uint32_t outcome) {
  std::array<std::uint8_t, kFrameSize> frame{};
  std::copy(std::begin(kMagic), std::end(kMagic), frame.begin());
  put32(frame.data() + 4, static_cast<std::uint32_t>(operation));
  put32(frame.data() + 8, error);
  put32(frame.data() + 12, outcome);
  std::copy(invocation.nonce.begin(), invocation.nonce.end(), frame.begin() + 16);
  return frame;
}

std::pair<std::uint32_t, std::uint32_t> decode(std::span<const std::uint8_t> bytes, const Invocation& invocation,
                                               FrameOperation expected) {
  require(bytes.size() == kFrameSize && std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()) &&
              std::equal(invocation.nonce.begin(), invocation.nonce.end(), bytes.begin() + 16),
          "Exact maintenance frame and nonce");
  const std::uint32_t operation = get32(bytes.data() + 4);
  const std::uint32_t error = get32(bytes.data() + 8);
  const std::uint32_t outcome = get32(bytes.data() + 12);
  const bool earlyFailure = expected == FrameOperation::Hello &&
                            operation == static_cast<std::uint32_t>(FrameOperation::Result) && error != 0 && outcome == 0;
  if (!earlyFailure)
    require(operation == static_cast<std::uint32_t>(expected) && outcome < 4, "Maintenance frame operation");
  if (expected != FrameOperation::Result && !earlyFailure)
    require(error == 0 && outcome == 0, "Maintenance handshake frame fields");
  return {error, outcome};
}

void send(HANDLE pipe, const Invocation& invocation, FrameOperation operation, std::uint32_t error, std::uint32_t outcome,
          HANDLE peer) {
  const auto frame = encode(invocation, operation, error, outcome);
  Io io(pipe);
  const BOOL started = WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), nullptr, &io.overlapped);
  if (io.finish(started, peer, kWriteLimit, false, nullptr) != kFrameSize)
    fail("Complete maintenance response", GetLastError());
}

std::pair<std::uint32_t, std::uint32_t> receive(HANDLE pipe, const Invocation& invocation, FrameOperation expected,
                                                HANDLE peer, DWORD limit, HANDLE cancel) {
  // One byte more than a frame, so that a longer message cannot pass as one; declared before
  // the Io so that it outlives a cancelled read.
  std::array<std::uint8_t, kFrameSize + 1> buffer{};
  Io io(pipe);
  const BOOL started = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &io.overlapped);
  require(io.finish(started, peer, limit, false, cancel) == kFrameSize, "Exact maintenance message length");
  return decode(std::span<const std::uint8_t>(buffer.data(), kFrameSize), invocation, expected);
}

void diagnostic(const wchar_t* stage, std::uint32_t code) noexcept {
  wchar_t text[64] = {};
  if (std::swprintf(text, 64, L"error code: %lu", static_cast<unsigned long>(code)) <= 0) return;
  HANDLE source = RegisterEventSourceW(nullptr, L"QuenfoldNativeHost");
  if (source == nullptr) return;
  LPCWSTR strings[] = {L"Quenfold.Setup", stage, text};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1001, nullptr, 3, 0, strings, nullptr);
  DeregisterEventSource(source);
}

std::uint32_t failureCode(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& system) {
    if (system.code().value() > 0) return static_cast<std::uint32_t>(system.code().value());
  } catch (...) {
    // Any other failure, also one of no standard exception type, is invalid data.
  }
  return ERROR_INVALID_DATA;
}

QuenfoldLauncher::Handle createServerPipe(const Invocation& invocation) {
  const QuenfoldSetupStorage::Descriptor descriptor(kPipeSddl);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  QuenfoldLauncher::Handle pipe{CreateNamedPipeW(
      pipeName(invocation).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, &attributes)};
  if (!pipe.valid()) fail("Create exact maintenance parent pipe", GetLastError());
  return pipe;
}

QuenfoldLauncher::Handle openClientPipe(const Invocation& invocation) {
  // Identification only: the parent may learn who the worker is but never act as it.
  QuenfoldLauncher::Handle pipe{CreateFileW(pipeName(invocation).c_str(), kPipeAccess, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                            nullptr)};
  if (!pipe.valid()) fail("Connect maintenance parent pipe", GetLastError());
  return pipe;
}

void messageMode(HANDLE pipe) {
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) fail("Maintenance parent pipe mode", GetLastError());
}

}  // namespace QuenfoldSetupMaintenanceWorker
