// The Setup channel: the one message pipe between the original Setup and its elevated
// staging copy, carrying fixed 64-byte "QFS3" frames. Each side holds a Channel that
// moves through a fixed order of steps; every read and write is overlapped and waited for
// together with the peer process, the caller's cancel event and the step's deadline, and
// every step first proves that the peer is still the process this side authenticated.
// Refusals are system errors of the system category (13 unless a Windows call gave its
// own code).
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "src/client/launcherhandle.h"

namespace QuenfoldSetupBootstrap {

using Nonce = std::array<std::uint8_t, 32>;
// A GUID's 16 bytes in its in-memory layout (Data1, Data2, Data3 little-endian, then Data4).
using CacheIdentity = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kFrameSize = 64;

enum FrameType : std::uint32_t {
  kHello = 1,
  kReady = 2,
  kAcknowledgement = 3,
  kStageConfirmation = 4,
  kProvisionRequest = 5,
  kProvisioned = 6,
  kCompletion = 7,
  kFailure = 8,
  kFailureAcknowledgement = 9,
};

struct Frame {
  std::uint32_t type = 0;
  std::int32_t mode = 0;
  Nonce nonce{};
  CacheIdentity cacheIdentity{};
  std::int32_t code = 0;
};

// Deadlines, in milliseconds of GetTickCount64.
inline constexpr std::uint64_t kConnectWindow = 600000;
inline constexpr std::uint64_t kStagedWindow = 900000;
inline constexpr std::uint64_t kProvisionWindow = 2700000;
inline constexpr std::uint64_t kFailureWindow = 10000;
inline constexpr std::uint64_t kExitWindow = 30000;

[[noreturn]] void fail(const char* message, std::uint32_t code);
void require(bool condition, const char* message);

std::array<std::uint8_t, kFrameSize> encode(const Frame& frame);
// Correlation (type, nonce, mode) is checked before the value rules; a failure frame
// passes where a provisioned frame is expected.
Frame decode(std::span<const std::uint8_t> bytes, std::uint32_t expectedType, const Nonce& expectedNonce,
             std::int32_t expectedMode);

// Lower-case hexadecimal, two characters per byte, high nibble first.
std::wstring hex(std::span<const std::uint8_t> bytes);
std::wstring pipeName(const Nonce& nonce, std::int32_t mode);
// The cache folder's name: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::wstring cacheGuid(const CacheIdentity& cache);

// The process at the other end of the pipe is `peer`, runs in this process's (interactive)
// session and still runs. clientSide: this process is the server asking for its client.
void requirePeerProcess(HANDLE pipe, HANDLE peer, bool clientSide);

// Polls a cancel event: signalled raises "Setup cancelled" (1223), an unusable handle
// "Setup cancellation handle" (6). A null handle is no cancel event.
void pollCancel(HANDLE cancel);

// One overlapped operation. A destroyed Io whose operation is still pending cancels it
// and waits for it to drain before its OVERLAPPED and the caller's buffer go away.
class Io {
 public:
  explicit Io(HANDLE file);
  ~Io();
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  OVERLAPPED overlapped{};
  QuenfoldLauncher::Handle event;
  bool pending = false;

 private:
  HANDLE file_;
};

// Waits for a pending operation of `io` under the channel's rules: cancel event, deadline
// and peer, then completes it; answers the bytes transferred.
DWORD awaitIo(HANDLE file, Io& io, HANDLE peer, std::uint64_t deadline, HANDLE cancel);

// The code a staging copy's failure frame carries for a failure: a positive code of a
// system-category error as it is, anything else 31.
std::int32_t frameCode(const std::exception& failure);

class Channel {
 public:
  Channel(QuenfoldLauncher::Handle pipe, QuenfoldLauncher::Handle peerProcess, QuenfoldLauncher::Handle pinnedPeerImage,
          const Nonce& nonce, bool original, std::uint64_t deadline, std::int32_t mode);
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  static void send(HANDLE pipe, const Frame& frame, HANDLE peer, std::uint64_t deadline, HANDLE cancel);
  static Frame receive(HANDLE pipe, std::uint32_t type, const Nonce& nonce, HANDLE peer, std::uint64_t deadline,
                       HANDLE cancel, std::int32_t mode);

  // Original Setup.
  CacheIdentity waitStaged(HANDLE cancel);
  void ackStaged(const CacheIdentity& cache, HANDLE cancel);
  void provision();
  [[noreturn]] void acknowledgeFailure(const Frame& failure, HANDLE peer, std::uint64_t deadline);
  // Staging copy.
  void publishAndWaitAck(const CacheIdentity& cache);
  void waitProvision();
  void completeProvision();
  void reportFailure(std::int32_t code);
  // Both.
  void close();
  void requireLive();

  HANDLE peerProcess() const { return peerProcess_.get(); }
  std::int32_t state() const { return state_; }
  std::uint64_t deadline() const { return deadline_; }
  const CacheIdentity& cacheIdentity() const { return cacheIdentity_; }

 private:
  Frame frame(std::uint32_t type, std::int32_t code = 0) const;
  void requireNoMessage() const;

  QuenfoldLauncher::Handle pipe_;
  QuenfoldLauncher::Handle peerProcess_;
  QuenfoldLauncher::Handle pinnedPeerImage_;
  Nonce nonce_{};
  std::int32_t mode_ = 0;
  bool original_ = false;
  std::int32_t state_ = 0;
  std::uint64_t deadline_ = 0;
  CacheIdentity cacheIdentity_{};
};

}  // namespace QuenfoldSetupBootstrap
