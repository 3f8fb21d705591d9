// Setup elevation and peer authentication: the original Setup creates a private one-instance
// pipe, starts its own image elevated and accepts exactly that process as its client; the
// staging copy checks its own identity and accepts exactly the process that started it as
// its server. Each side then proves that the other end of the pipe is the process it holds,
// in its own interactive session, running the very same signed file, before the first frame.
// Refusals are system errors of the system category (13 unless a Windows call gave its own).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/machinecache.h"
#include "launcher/NativeHost/setupchannel.h"
#include "launcher/NativeHost/setupcommandline.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldSetupBootstrap {

using Pins = std::span<const std::string_view>;

// One elevation of a staging copy. Destroying it closes the channel's pipe first (so the
// staging copy's next pipe operation fails), then the staging process handle, then releases
// the cache lease; it never terminates the staging copy.
struct ProvisionAttempt {
  ProvisionAttempt() = default;
  ~ProvisionAttempt();
  ProvisionAttempt(const ProvisionAttempt&) = delete;
  ProvisionAttempt& operator=(const ProvisionAttempt&) = delete;

  std::unique_ptr<Channel> channel;
  std::shared_ptr<Lease> lease;
  QuenfoldLauncher::Handle stagingProcess;
};

// The scoped COM initialisation of the elevation. A thread already in another apartment is
// accepted and left as it was.
class Apartment {
 public:
  Apartment();
  ~Apartment();
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

 private:
  bool balance_ = false;
};

// The process token's logon SID as SID text.
std::wstring logonSid();
// The server end of a new pipe that admits only Administrators and this logon session.
QuenfoldLauncher::Handle createPipe(const Nonce& nonce, std::int32_t mode);
// The client end, in message read mode; identification only, never impersonation.
QuenfoldLauncher::Handle connectPipe(const Nonce& nonce, std::int32_t mode);
// Refuses unless this process is a properly elevated staging copy in an interactive session.
void requireStagingIdentity();
// The peer's image, pinned and publisher-checked, is the same file as this process's image.
QuenfoldLauncher::Handle requireSamePeerImage(HANDLE peer, HANDLE ownImage, Pins pins);

// Original Setup: elevates its own image and authenticates it; the hello has been sent.
Channel elevateAndConnect(const std::wstring& image, HANDLE ownImage, Pins pins, std::int32_t mode,
                          ProvisionAttempt& attempt, HANDLE cancel);
// Staging copy: connects to the original named on its command line; the hello has arrived.
Channel stagingConnect(const Invocation& invocation, HANDLE ownImage, Pins pins);

}  // namespace QuenfoldSetupBootstrap
