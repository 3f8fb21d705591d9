#include "launcher/NativeHost/setupchannel.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "src/client/launchertext.h"

namespace QuenfoldSetupBootstrap {
namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'F', 'S', '3'};
constexpr DWORD kLongestWait = 0xFFFFFFFEu;  // one below INFINITE

bool allZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

void requireMode(std::int32_t mode) {
  if (mode != 1 && mode != 2) fail("Invalid Setup operation mode", ERROR_INVALID_DATA);
}

// The value rules every frame obeys, whichever way it travels.
void requireValues(const Frame& frame) {
  require(!allZero(frame.nonce), "Setup frame values");
  require(frame.type >= kHello && frame.type <= kFailureAcknowledgement, "Setup frame values");
  require(allZero(frame.cacheIdentity) == (frame.type == kHello), "Setup frame values");
  const bool failure = frame.type == kFailure || frame.type == kFailureAcknowledgement;
  require(failure ? frame.code > 0 : frame.code == 0, "Setup frame error code");
  requireMode(frame.mode);
}

void putU32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getU32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

std::uint64_t remaining(std::uint64_t deadline) {
  const std::uint64_t now = GetTickCount64();
  return deadline > now ? deadline - now : 0;
}

bool peerExited(HANDLE peer) { return peer != nullptr && WaitForSingleObject(peer, 0) != WAIT_TIMEOUT; }

}  // namespace

std::int32_t frameCode(const std::exception& failure) {
  if (auto* system = dynamic_cast<const std::system_error*>(&failure))
    if (system->code().category() == std::system_category() && system->code().value() > 0)
      return system->code().value();
  return ERROR_GEN_FAILURE;
}

void fail(const char* message, std::uint32_t code) {
  throw std::system_error(static_cast<int>(code), std::system_category(), message);
}

void require(bool condition, const char* message) {
  if (!condition) fail(message, ERROR_INVALID_DATA);
}

std::array<std::uint8_t, kFrameSize> encode(const Frame& frame) {
  requireValues(frame);
  std::array<std::uint8_t, kFrameSize> bytes{};
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  putU32(bytes.data() + 4, frame.type);
  putU32(bytes.data() + 8, static_cast<std::uint32_t>(frame.mode));
  std::memcpy(bytes.data() + 12, frame.nonce.data(), frame.nonce.size());
  std::memcpy(bytes.data() + 44, frame.cacheIdentity.data(), frame.cacheIdentity.size());
  putU32(bytes.data() + 60, static_cast<std::uint32_t>(frame.code));
  return bytes;
}

Frame decode(std::span<const std::uint8_t> bytes, std::uint32_t expectedType, const Nonce& expectedNonce,
             std::int32_t expectedMode) {
  requireMode(expectedMode);
  require(bytes.size() == kFrameSize && std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0, "Setup frame format");
  Frame frame;
  frame.type = getU32(bytes.data() + 4);
  frame.mode = static_cast<std::int32_t>(getU32(bytes.data() + 8));
  std::memcpy(frame.nonce.data(), bytes.data() + 12, frame.nonce.size());
  std::memcpy(frame.cacheIdentity.data(), bytes.data() + 44, frame.cacheIdentity.size());
  frame.code = static_cast<std::int32_t>(getU32(bytes.data() + 60));
  const bool typeMatches = frame.type == expectedType || (frame.type == kFailure && expectedType == kProvisioned);
  require(typeMatches && frame.nonce == expectedNonce && frame.mode == expectedMode, "Setup message correlation");
  requireValues(frame);
  return frame;
}

std::wstring hex(std::span<const std::uint8_t> bytes) {
  return QuenfoldLauncher::widen(QuenfoldLauncher::hexLower(bytes.data(), bytes.size()));
}

std::wstring pipeName(const Nonce& nonce, std::int32_t mode) {
  require(!allZero(nonce), "Setup channel nonce");
  requireMode(mode);
  return std::wstring(L"\\\\.\\pipe\\quenfold-setup-stage-") + (mode == 1 ? L"install" : L"uninstall") + L"-" +
         hex(nonce);
}

std::wstring cacheGuid(const CacheIdentity& cache) {
  require(!allZero(cache), "Setup cache identity");
  GUID guid{};
  guid.Data1 = getU32(cache.data());
  guid.Data2 = static_cast<WORD>(cache[4] | cache[5] << 8);
  guid.Data3 = static_cast<WORD>(cache[6] | cache[7] << 8);
  std::memcpy(guid.Data4, cache.data() + 8, sizeof guid.Data4);
  wchar_t text[39] = {};
  require(StringFromGUID2(guid, text, 39) == 39, "Setup cache GUID");
  return std::wstring(text, 38);
}

void requirePeerProcess(HANDLE pipe, HANDLE peer, bool clientSide) {
  static constexpr const char* kIdentity = "Setup connection process identity";
  require(GetFileType(pipe) == FILE_TYPE_PIPE, kIdentity);
  ULONG other = 0;
  const BOOL named = clientSide ? GetNamedPipeClientProcessId(pipe, &other) : GetNamedPipeServerProcessId(pipe, &other);
  require(named != FALSE && other != 0, kIdentity);
  require(other != GetCurrentProcessId() && other == GetProcessId(peer), kIdentity);
  DWORD peerSession = 0, ownSession = 0;
  require(ProcessIdToSessionId(other, &peerSession) != FALSE &&
              ProcessIdToSessionId(GetCurrentProcessId(), &ownSession) != FALSE,
          kIdentity);
  require(peerSession != 0 && peerSession == ownSession, kIdentity);
  require(WaitForSingleObject(peer, 0) == WAIT_TIMEOUT, kIdentity);
}

void pollCancel(HANDLE cancel) {
  if (cancel == nullptr) return;
  const DWORD result = WaitForSingleObject(cancel, 0);
  if (result == WAIT_OBJECT_0) fail("Setup cancelled", ERROR_CANCELLED);
  if (result != WAIT_TIMEOUT) fail("Setup cancellation handle", ERROR_INVALID_HANDLE);
}

Io::Io(HANDLE file) : file_(file) {
  event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  require(event.valid(), "Setup I/O event");
  overlapped.hEvent = event.get();
}

Io::~Io() {
  if (pending) {
    CancelIoEx(file_, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(file_, &overlapped, &ignored, TRUE);
  }
}

DWORD awaitIo(HANDLE file, Io& io, HANDLE peer, std::uint64_t deadline, HANDLE cancel) {
  if (io.pending) {
    pollCancel(cancel);
    require(GetTickCount64() < deadline, "Setup bootstrap deadline");
    require(!peerExited(peer), "Setup peer exited");
    require(GetTickCount64() < deadline, "Setup I/O deadline");
    HANDLE waits[3] = {io.event.get(), nullptr, nullptr};
    DWORD count = 1;
    if (peer != nullptr) waits[count++] = peer;
    if (cancel != nullptr) waits[count++] = cancel;
    const DWORD timeout = static_cast<DWORD>(std::min<std::uint64_t>(remaining(deadline), kLongestWait));
    const DWORD result = WaitForMultipleObjects(count, waits, FALSE, timeout);
    pollCancel(cancel);
    require(result == WAIT_OBJECT_0, "Setup I/O cancelled, expired or peer exited");
    io.pending = false;
  }
  DWORD transferred = 0;
  if (!GetOverlappedResult(file, &io.overlapped, &transferred, FALSE)) {
    const DWORD error = GetLastError();
    fail("Complete Setup I/O", error);
  }
  return transferred;
}

namespace {
// The checks before an operation starts: cancellation, deadline, peer.
void beforeIo(HANDLE peer, std::uint64_t deadline, HANDLE cancel) {
  pollCancel(cancel);
  require(GetTickCount64() < deadline, "Setup bootstrap deadline");
  require(!peerExited(peer), "Setup peer exited");
}

void started(BOOL result, Io& io) {
  if (result) return;
  const DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING) fail("Setup I/O rejected", error);
  io.pending = true;
}
}  // namespace

void Channel::send(HANDLE pipe, const Frame& frame, HANDLE peer, std::uint64_t deadline, HANDLE cancel) {
  beforeIo(peer, deadline, cancel);
  const auto bytes = encode(frame);
  Io io(pipe);
  started(WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &io.overlapped), io);
  require(awaitIo(pipe, io, peer, deadline, cancel) == kFrameSize, "Incomplete Setup message");
}

Frame Channel::receive(HANDLE pipe, std::uint32_t type, const Nonce& nonce, HANDLE peer, std::uint64_t deadline,
                       HANDLE cancel, std::int32_t mode) {
  beforeIo(peer, deadline, cancel);
  // One byte more than a frame, so that a longer message cannot pass as one.
  std::array<std::uint8_t, kFrameSize + 1> buffer{};
  DWORD received = 0;
  {
    Io io(pipe);
    started(ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &io.overlapped), io);
    received = awaitIo(pipe, io, peer, deadline, cancel);
  }
  require(received == kFrameSize, "Invalid Setup message boundary");
  return decode(std::span<const std::uint8_t>(buffer.data(), kFrameSize), type, nonce, mode);
}

Channel::Channel(QuenfoldLauncher::Handle pipe, QuenfoldLauncher::Handle peerProcess,
                 QuenfoldLauncher::Handle pinnedPeerImage, const Nonce& nonce, bool original, std::uint64_t deadline,
                 std::int32_t mode)
    : pipe_(std::move(pipe)),
      peerProcess_(std::move(peerProcess)),
      pinnedPeerImage_(std::move(pinnedPeerImage)),
      nonce_(nonce),
      mode_(mode),
      original_(original),
      deadline_(deadline) {
  // The handles are members already, so a refusal here closes them.
  requireMode(mode);
}

Frame Channel::frame(std::uint32_t type, std::int32_t code) const {
  Frame f;
  f.type = type;
  f.mode = mode_;
  f.nonce = nonce_;
  f.cacheIdentity = cacheIdentity_;
  f.code = code;
  return f;
}

void Channel::requireNoMessage() const {
  DWORD available = 0;
  require(PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) != FALSE && available == 0,
          "Unexpected Setup message");
}

void Channel::requireLive() {
  require(state_ != 4 && state_ != 5 && pipe_.valid(), "Setup channel already completed");
  require(GetTickCount64() < deadline_, "Setup bootstrap deadline");
  require(!peerExited(peerProcess_.get()), "Setup peer exited");
  requirePeerProcess(pipe_.get(), peerProcess_.get(), original_);
  require(PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, nullptr, nullptr) != FALSE, "Setup peer channel closed");
}

CacheIdentity Channel::waitStaged(HANDLE cancel) {
  require(original_ && state_ == 0, "Setup Ready direction/state");
  requireLive();
  const Frame ready = receive(pipe_.get(), kReady, nonce_, peerProcess_.get(), deadline_, cancel, mode_);
  requireLive();
  requireNoMessage();
  state_ = 1;
  cacheIdentity_ = ready.cacheIdentity;
  return cacheIdentity_;
}

void Channel::ackStaged(const CacheIdentity& cache, HANDLE cancel) {
  require(original_ && state_ == 1 && cache == cacheIdentity_, "Setup acknowledgement direction/state");
  requireLive();
  send(pipe_.get(), frame(kAcknowledgement), peerProcess_.get(), deadline_, cancel);
  const Frame confirmation =
      receive(pipe_.get(), kStageConfirmation, nonce_, peerProcess_.get(), deadline_, cancel, mode_);
  require(confirmation.cacheIdentity == cacheIdentity_, "Setup stage confirmation identity");
  requireLive();
  requireNoMessage();
  state_ = 2;
  deadline_ = GetTickCount64() + kStagedWindow;
}

void Channel::provision() {
  require(original_ && state_ == 2, "Setup provision direction/state");
  requireLive();
  requireNoMessage();
  try {
    state_ = 3;
    deadline_ = GetTickCount64() + kProvisionWindow;
    send(pipe_.get(), frame(kProvisionRequest), peerProcess_.get(), deadline_, nullptr);
    const Frame answer = receive(pipe_.get(), kProvisioned, nonce_, peerProcess_.get(), deadline_, nullptr, mode_);
    require(answer.cacheIdentity == cacheIdentity_, "Setup provisioning confirmation identity");
    requireLive();
    requireNoMessage();
    if (answer.type == kFailure) {
      deadline_ = std::min(deadline_, GetTickCount64() + kFailureWindow);
      acknowledgeFailure(answer, peerProcess_.get(), deadline_);
    }
    send(pipe_.get(), frame(kCompletion), peerProcess_.get(), deadline_, nullptr);
    const std::uint64_t now = GetTickCount64();
    require(now < deadline_, "Setup completion deadline");
    const DWORD wait = static_cast<DWORD>(std::min(deadline_ - now, kExitWindow));
    require(WaitForSingleObject(peerProcess_.get(), wait) == WAIT_OBJECT_0, "Setup provisioning did not finish");
    DWORD exitCode = 1;
    require(GetExitCodeProcess(peerProcess_.get(), &exitCode) != FALSE && exitCode == 0,
            "Setup provisioning failed after acknowledgement");
    state_ = 4;
  } catch (...) {
    close();
    throw;
  }
}

void Channel::acknowledgeFailure(const Frame& failure, HANDLE peer, std::uint64_t deadline) {
  require(failure.type == kFailure, "Setup failure response");
  Frame acknowledgement = failure;
  acknowledgement.type = kFailureAcknowledgement;
  send(pipe_.get(), acknowledgement, peer, deadline, nullptr);
  fail("Authenticated Setup provisioning failed", static_cast<std::uint32_t>(failure.code));
}

void Channel::publishAndWaitAck(const CacheIdentity& cache) {
  require(!original_ && state_ == 0 && !allZero(cache), "Setup publication direction/state");
  requireLive();
  cacheIdentity_ = cache;
  send(pipe_.get(), frame(kReady), peerProcess_.get(), deadline_, nullptr);
  const Frame acknowledgement =
      receive(pipe_.get(), kAcknowledgement, nonce_, peerProcess_.get(), deadline_, nullptr, mode_);
  require(acknowledgement.cacheIdentity == cache, "Setup acknowledgement cache identity");
  requireLive();
  requireNoMessage();
  send(pipe_.get(), frame(kStageConfirmation), peerProcess_.get(), deadline_, nullptr);
  state_ = 2;
  deadline_ = GetTickCount64() + kStagedWindow;
}

void Channel::waitProvision() {
  require(!original_ && state_ == 2, "Setup waiting direction/state");
  requireLive();
  const Frame request = receive(pipe_.get(), kProvisionRequest, nonce_, peerProcess_.get(), deadline_, nullptr, mode_);
  require(request.cacheIdentity == cacheIdentity_, "Setup provisioning cache identity");
  requireLive();
  requireNoMessage();
  state_ = 3;
  deadline_ = GetTickCount64() + kProvisionWindow;
}

void Channel::completeProvision() {
  require(!original_ && state_ == 3, "Setup completion direction/state");
  requireLive();
  send(pipe_.get(), frame(kProvisioned), peerProcess_.get(), deadline_, nullptr);
  const Frame completion = receive(pipe_.get(), kCompletion, nonce_, peerProcess_.get(), deadline_, nullptr, mode_);
  require(completion.cacheIdentity == cacheIdentity_, "Setup terminal acknowledgement identity");
  state_ = 4;
}

void Channel::reportFailure(std::int32_t code) {
  require(!original_ && state_ == 3, "Setup failure direction/state");
  requireLive();
  requireNoMessage();
  deadline_ = std::min(deadline_, GetTickCount64() + kFailureWindow);
  try {
    send(pipe_.get(), frame(kFailure, code), peerProcess_.get(), deadline_, nullptr);
    const Frame acknowledgement =
        receive(pipe_.get(), kFailureAcknowledgement, nonce_, peerProcess_.get(), deadline_, nullptr, mode_);
    require(acknowledgement.cacheIdentity == cacheIdentity_ && acknowledgement.code == code,
            "Setup failure acknowledgement identity/code");
  } catch (...) {
    close();
    throw;
  }
  state_ = 5;
}

void Channel::close() {
  state_ = 5;
  pipe_.reset();
}

}  // namespace QuenfoldSetupBootstrap
