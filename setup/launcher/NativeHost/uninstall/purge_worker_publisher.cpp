#include "launcher/NativeHost/uninstall/purge_worker_publisher.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {

const std::string_view kCachedWorkerPin = "5F0C7A2E9B3D41C68E7A0B5D2C9F3E61A4B8D07C3E5F19A2B6D4C8E0F7A3B5C1";

WorkerPublisherFailure::WorkerPublisherFailure(std::uint32_t workerOrdinal, std::int32_t publisherFailureKind,
                                               std::uint32_t publisherErrorDomain, std::uint32_t publisherOriginalError,
                                               const std::source_location& location)
    : PredicateFailure(13, location),
      workerOrdinal(workerOrdinal),
      publisherFailureKind(publisherFailureKind),
      publisherErrorDomain(publisherErrorDomain),
      publisherOriginalError(publisherOriginalError) {}

std::int32_t workerPublisherKind(std::string_view message) {
  static constexpr std::array<std::string_view, 6> kMessages = {
      "Launcher publisher policy is not configured.", "Invalid launcher publisher policy.",
      "Cannot pin launcher executable.",              "Launcher code signature is not trusted.",
      "Launcher signing evidence is incomplete.",     "Launcher publisher is not authorized."};
  for (std::size_t i = 0; i < kMessages.size(); ++i)
    if (message == kMessages[i]) return static_cast<std::int32_t>(i + 1);
  return 7;
}

QuenfoldLauncher::Handle verifyWorkerPublisher(const std::wstring& path, std::span<const std::string_view> pins,
                                               std::uint32_t ordinal) {
  QuenfoldLauncher::PublisherTrace trace;
  trace.startTick = GetTickCount64();
  try {
    return QuenfoldLauncher::verifyPublisher(path, pins, &trace);
  } catch (const std::exception& failure) {
    const auto domain = static_cast<std::uint32_t>(trace.errorDomain);
    const auto error = static_cast<std::uint32_t>(trace.errorCode);
    throw WorkerPublisherFailure(ordinal, workerPublisherKind(failure.what()), domain, error);
  }
}

QuenfoldLauncher::Handle verifyCachedWorkerPublisher(const std::wstring& path, std::span<const std::string_view> pins,
                                                     std::uint32_t ordinal) {
  namespace Detail = QuenfoldSetupMaintenance::Detail;
  auto fileName = [](const std::wstring& text) { return text.substr(text.find_last_of(L"\\/") + 1); };
  const std::wstring folder = QuenfoldLauncher::parentPath(path);
  const std::wstring workers = QuenfoldLauncher::joinPath(Detail::programFiles(), L"QuenfoldMaintenanceWorkers");
  require(QuenfoldSetupStorage::equalPath(QuenfoldLauncher::parentPath(folder), workers) &&
              Detail::canonicalGuid(fileName(folder)) && fileName(path) == L"Quenfold.Setup.exe",
          "Cached worker lies at its fixed path");
  std::vector<std::string_view> accepted(pins.begin(), pins.end());
  accepted.push_back(kCachedWorkerPin);
  return verifyWorkerPublisher(path, accepted, ordinal);
}

}  // namespace QuenfoldFullPurgeNative
