// The broker's start pipe, from the original Setup's side. Before a single byte goes to
// \\.\pipe\QuenfoldBroker.Start.v1 the server end is proven to be the product's broker: the
// SCM entry QuenfoldBroker, LocalSystem in its own process in session zero, running the
// pinned and signed image <ProgramFiles>\Quenfold\broker\QuenfoldBroker.exe whose every
// ancestor folder is physical and machine-owned. Every object tested stays open (pinned) for
// as long as the connection lives. Then one resolve request goes out, one resolution comes
// back, and the connection stays open as a lease until it is confirmed or dropped.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/machinestorage.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldBrokerStart {

using RequestId = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;
using Pins = std::span<const std::string_view>;

inline constexpr std::size_t kRequestSize = 72;
inline constexpr std::size_t kResolutionSize = 104;
using RequestBytes = std::array<std::uint8_t, kRequestSize>;
using ResolutionBytes = std::array<std::uint8_t, kResolutionSize>;

inline constexpr const wchar_t* kStartPipe = L"\\\\.\\pipe\\QuenfoldBroker.Start.v1";
inline constexpr const wchar_t* kServiceName = L"QuenfoldBroker";
inline constexpr const wchar_t* kImageName = L"QuenfoldBroker.exe";

// Kinds 1, 2 and 4 belong to other clients of the broker; this one sends only kind 3.
inline constexpr std::uint16_t kResolveKind = 3;

// Resolution statuses: 1 ready; 3 busy (answered 170); 2 and 4 refusals (answered 5).
inline constexpr std::uint16_t kReady = 1;

struct StartRequest {
  RequestId requestId{};
  std::int64_t value = 0;
  Digest digest{};
  std::uint16_t kind = 0;
};

struct Resolution {
  std::uint16_t status = 0;
  RequestId requestId{};
  std::string versionId;
  std::int64_t releaseSequence = 0;
  Digest manifestDigest{};
};

bool validRequest(const StartRequest& request);
bool validResolution(const Resolution& resolution);

// Writes the low `width` bytes of `value` little-endian at `offset`; the range must fit.
void storeLittleEndian(std::span<std::uint8_t> buffer, std::size_t offset, std::size_t width, std::uint64_t value);
// Empty when the request is not valid.
std::optional<RequestBytes> encodeRequest(const StartRequest& request);
// Empty when the resolution is not valid, or when the acknowledgement form is asked for a
// status other than ready.
std::optional<ResolutionBytes> encodeResolution(const Resolution& resolution, bool acknowledgement);
// Empty unless the bytes are exactly one well-formed, valid "QFBLRES1" record.
std::optional<Resolution> decodeResolution(std::span<const std::uint8_t> bytes);

// Raises std::system_error (system category) with the message and the code, 5 for code 0.
[[noreturn]] void fail(const char* message, DWORD code);

// The proven SCM entry and the pinned ancestry of the broker image. Everything it holds
// closes with it.
struct AdmittedBroker {
  explicit AdmittedBroker(DWORD serverProcessId);
  AdmittedBroker(const AdmittedBroker&) = delete;
  AdmittedBroker& operator=(const AdmittedBroker&) = delete;

  std::wstring root;
  std::wstring image;
  // From the drive's root directory down to the image itself.
  std::vector<QuenfoldLauncher::Handle> pinned;
  std::vector<QuenfoldMachineStorage::ObjectRole> roles;
  QuenfoldLauncher::ServiceHandle manager;
  QuenfoldLauncher::ServiceHandle service;
};

struct VerifiedPeer {
  QuenfoldLauncher::Handle process;
  QuenfoldLauncher::Handle imageFile;
  std::uint32_t processId = 0;
};

struct AuthenticatedBroker {
  QuenfoldLauncher::Handle process;
  QuenfoldLauncher::Handle imageFile;
  std::uint32_t processId = 0;
  std::unique_ptr<AdmittedBroker> broker;
};

// <ProgramFiles>\Quenfold, canonical and drive-absolute. Refusals here and in every
// authentication step below are std::runtime_error with the check's text.
std::wstring brokerRoot();
void requireBrokerService(const AdmittedBroker& broker, DWORD expectedProcessId);
void requireAncestry(AdmittedBroker& broker);
void requireFinalPath(HANDLE object, const std::wstring& expected);
std::wstring processImage(HANDLE process);
VerifiedPeer verifyPeerProcess(HANDLE pipe, std::wstring_view expectedName, Pins pins);
AuthenticatedBroker authenticateBroker(HANDLE pipe, Pins pins);

// One connection to the broker and what was learnt about it. Fields are meaningful in the
// order of the exchange: the broker's identity once `admitted`, the resolution once received.
struct LeaseState {
  QuenfoldLauncher::Handle pipe;
  QuenfoldLauncher::Handle cancel;  // SYNCHRONIZE-only duplicate of the caller's event
  bool admitted = false;
  QuenfoldLauncher::Handle process;
  QuenfoldLauncher::Handle imageFile;
  std::uint32_t processId = 0;
  std::unique_ptr<AdmittedBroker> broker;
  std::uint32_t serverProcessId = 0;
  std::uint32_t serverSessionId = 0;
  std::uint64_t deadline = 0;  // GetTickCount64 value after which no I/O may start or finish
  Resolution resolution;
  bool acknowledged = false;
};

// Move-only owner of one lease state; releasing it closes the connection.
class ResolutionLease {
 public:
  ResolutionLease() noexcept = default;
  explicit ResolutionLease(std::unique_ptr<LeaseState> state) noexcept;
  ResolutionLease(ResolutionLease&& other) noexcept;
  ResolutionLease& operator=(ResolutionLease&& other) noexcept;
  ResolutionLease(const ResolutionLease&) = delete;
  ResolutionLease& operator=(const ResolutionLease&) = delete;
  ~ResolutionLease();

  const Resolution& resolution() const;
  HANDLE peer() const;
  // Drops the resolution, the broker's pins and process, the cancellation duplicate and,
  // last, the pipe.
  void release() noexcept;
  LeaseState* state() const noexcept { return state_.get(); }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  std::unique_ptr<LeaseState> state_;
};

// One overlapped operation on `file`. Destroyed while still pending, it cancels the
// operation and waits for it to finish, so the buffer outlives the I/O.
class Io {
 public:
  Io(HANDLE file, QuenfoldLauncher::Handle event) noexcept;
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;
  ~Io();

  OVERLAPPED overlapped{};
  HANDLE file;
  QuenfoldLauncher::Handle event;
  bool pending = false;
};

ResolutionLease resolve(const RequestId& requestId, Pins pins, HANDLE cancel);
void transact(LeaseState& state, const RequestId& requestId);
void acknowledge(ResolutionLease& lease);
void requireSameConnection(HANDLE pipe, DWORD processId, DWORD sessionId, HANDLE process);

}  // namespace QuenfoldBrokerStart
