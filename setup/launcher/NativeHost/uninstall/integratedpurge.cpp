#include "launcher/NativeHost/uninstall/integratedpurge.h"

#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/pending.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/uninstall/purge_worker_service.h"
#include "src/client/launcherpublisher.h"

namespace QuenfoldIntegratedPurge {
namespace {
using QuenfoldSetupMaintenance::Detail::require;

constexpr std::array<std::wstring_view, 5> kClaimedWords = {L"--preflight-service", L"--purge-service", L"--uninstall",
                                                            L"--uninstall-elevated", L"--uninstall-controller"};
}  // namespace

std::optional<int> tryRun(std::span<const std::wstring_view> arguments) {
  if (arguments.size() < 2) return std::nullopt;
  const std::wstring_view word = arguments[1];
  bool claimed = false;
  for (auto candidate : kClaimedWords) claimed = claimed || word == candidate;
  if (!claimed) return std::nullopt;

  // Every road first pins its own signed image for as long as it runs.
  const std::wstring image = QuenfoldSetupMaintenance::Detail::imagePath();
  QuenfoldLauncher::Handle ownImage = QuenfoldLauncher::verifyPublisher(image, QuenfoldSetupPins::publisherPins());
  QuenfoldSetupMaintenance::Detail::role(image, L"Quenfold.Setup");

  if (word == L"--preflight-service" || word == L"--purge-service") {
    require(arguments.size() == 4, "Exact integrated worker arguments");
    std::vector<std::wstring> owned(arguments.begin(), arguments.end());
    std::vector<wchar_t*> argv;
    for (auto& argument : owned) argv.push_back(argument.data());
    return integratedWorkerMain(static_cast<int>(argv.size()), argv.data());
  }
  if (word == L"--uninstall") {
    require(arguments.size() == 2, "Fixed uninstall command");
    throw QuenfoldPending::NotBuilt("uninstall elevation request");
  }
  throw QuenfoldPending::NotBuilt("elevated uninstall roads");
}

}  // namespace QuenfoldIntegratedPurge
