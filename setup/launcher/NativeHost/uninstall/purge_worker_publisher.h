// The publisher proof of cached maintenance workers: every Quenfold.Setup.exe that the
// maintenance-workers root holds must be a signed product image, by the host's own publisher
// or by the one further signer that cached workers may carry. A refusal keeps which worker it
// was and why its publisher check failed, so that the preflight report can say so.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldFullPurgeNative {

class WorkerPublisherFailure : public PredicateFailure {
 public:
  WorkerPublisherFailure(std::uint32_t workerOrdinal, std::int32_t publisherFailureKind, std::uint32_t publisherErrorDomain,
                         std::uint32_t publisherOriginalError,
                         const std::source_location& location = std::source_location::current());
  std::uint32_t workerOrdinal;
  std::int32_t publisherFailureKind;
  std::uint32_t publisherErrorDomain;
  std::uint32_t publisherOriginalError;
};

// The signer of cached workers besides the host's own pins, as a publisher pin (SHA-256 of the
// signing certificate, 64 upper-case hex digits). A cached worker signed by it passes; the host
// itself never trusts it. Changing it makes the purge refuse every worker cached under the old
// signer. The development build signs nothing with it.
extern const std::string_view kCachedWorkerPin;

// 1 to 6 for the six refusals of the publisher check, by their exact message; 7 for any other.
std::int32_t workerPublisherKind(std::string_view message);

// verifyPublisher with a trace; its std::exception becomes WorkerPublisherFailure.
QuenfoldLauncher::Handle verifyWorkerPublisher(const std::wstring& path, std::span<const std::string_view> pins,
                                               std::uint32_t ordinal);

// A worker at exactly <ProgramFiles>\QuenfoldMaintenanceWorkers\{GUID}\Quenfold.Setup.exe,
// proved against the pins and the cached-worker pin.
QuenfoldLauncher::Handle verifyCachedWorkerPublisher(const std::wstring& path, std::span<const std::string_view> pins,
                                                     std::uint32_t ordinal);

}  // namespace QuenfoldFullPurgeNative
