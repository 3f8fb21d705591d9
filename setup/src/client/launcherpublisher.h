// Publisher pinning: an executable is trusted only through a handle that keeps it from
// changing, and only when the bytes read through that handle carry a valid, timestamped
// Authenticode signature whose signing certificate is one of the pinned publishers. The
// caller keeps the returned handle for as long as the proof must hold.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/client/launcherhandle.h"

namespace QuenfoldLauncher {

// Where and why a publisher check failed, for callers that report it. errorDomain: 0 none,
// 1 the executable could not be opened or examined (errorCode: the Win32 error), 2 the
// signature is not trusted (errorCode: the WinVerifyTrust result).
struct PublisherTrace {
  std::int32_t phase = 0;
  std::int32_t errorDomain = 0;
  std::int32_t errorCode = 0;
  std::uint64_t startTick = 0;
  std::uint64_t lastTick = 0;
  std::uint64_t elapsed[6] = {};
};

// The open verification state of one WinVerifyTrust call; released exactly once, by close()
// or else by the destructor.
class TrustState {
 public:
  TrustState(WINTRUST_DATA& data, GUID& action) noexcept : data_(data), action_(action) {}
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
  ~TrustState() { close(); }
  void close() noexcept;

 private:
  WINTRUST_DATA& data_;
  GUID& action_;
  bool closed_ = false;
};

// The pin form of a certificate: its SHA-256 as 64 upper-case hexadecimal characters.
std::string certificateHash(PCCERT_CONTEXT certificate);

// Pins `path` (read access, read sharing only, reparse points not followed) and proves its
// publisher against `pins`. Throws std::runtime_error; the file is closed on every failure.
Handle verifyPublisher(const std::wstring& path, std::span<const std::string_view> pins, PublisherTrace* trace = nullptr);

}  // namespace QuenfoldLauncher
