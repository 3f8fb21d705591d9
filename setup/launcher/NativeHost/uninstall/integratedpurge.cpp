// Dispatch of the integrated uninstall. Five first words belong to it: the unelevated request
// that Windows' uninstall entry starts, the elevated bootstrap, the staged controller and the
// controller's two one-shot worker services. A claimed command line is pinned to the own signed
// image, checked for its exact shape and run here; it never falls through to another parser.
#include "launcher/NativeHost/uninstall/integratedpurge.h"

#include <windows.h>
#include <shellapi.h>

#include <array>
#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/uninstall/integratedbootstrap.h"
#include "launcher/NativeHost/uninstall/integratedcontroller.h"
#include "launcher/NativeHost/uninstall/purge_worker_service.h"
#include "launcher/NativeHost/uninstall/uninstall_custody.h"
#include "src/client/launcherpublisher.h"

namespace QuenfoldIntegratedPurge {

namespace {
using QuenfoldSetupMaintenance::Detail::fail;
using QuenfoldSetupMaintenance::Detail::require;

constexpr std::array<std::wstring_view, 5> kClaimedWords = {L"--preflight-service", L"--purge-service", L"--uninstall",
                                                            L"--uninstall-elevated", L"--uninstall-controller"};

// The unelevated request: start the own image elevated as the bootstrap and leave at once. The
// request never waits for it, so nothing of the Windows uninstall entry stays in use.
int requestElevation(const std::wstring& image) {
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  execute.hwnd = nullptr;
  execute.lpVerb = L"runas";
  execute.lpFile = image.c_str();
  execute.lpParameters = L"--uninstall-elevated";
  execute.lpDirectory = nullptr;
  execute.nShow = SW_SHOWNORMAL;
  const BOOL started = ShellExecuteExW(&execute);
  const DWORD error = GetLastError();
  QuenfoldLauncher::Handle elevated{execute.hProcess};
  if (started) return 0;
  // The player said no at the elevation prompt: an answer, not a failure, and nothing to show.
  if (error == ERROR_CANCELLED) return static_cast<int>(ERROR_CANCELLED);
  fail("Elevate fixed uninstall bootstrap", error);
}

// The worker entry takes the classic argc/argv; it gets copies this road owns.
int runWorker(std::span<const std::wstring_view> arguments) {
  std::vector<std::wstring> owned(arguments.begin(), arguments.end());
  std::vector<wchar_t*> pointers;
  for (auto& argument : owned) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return integratedWorkerMain(static_cast<int>(owned.size()), pointers.data());
}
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
    return runWorker(arguments);
  }
  if (word == L"--uninstall") {
    require(arguments.size() == 2, "Fixed uninstall command");
    return requestElevation(image);
  }
  // Both remaining roads are elevated: who runs them is proved before their shape is looked at.
  PrivateProbe::controllerToken();
  if (word == L"--uninstall-elevated") {
    require(arguments.size() == 2, "Fixed elevated uninstall command");
    stage();
    return 0;
  }
  require(arguments.size() == 3, "Exact private controller arguments");
  return runController(arguments[2]);
}

std::uint32_t parentId(std::wstring_view text) {
  require(!text.empty() && text.size() <= 10 && text.front() != L'0', "Canonical uninstall parent PID");
  std::uint64_t value = 0;
  for (const wchar_t digit : text) {
    require(digit >= L'0' && digit <= L'9', "Uninstall parent digits");
    value = value * 10 + static_cast<std::uint64_t>(digit - L'0');
  }
  require(value >= 1 && value <= 0xFFFFFFFFull && value != GetCurrentProcessId(), "Separate uninstall bootstrap");
  return static_cast<std::uint32_t>(value);
}

}  // namespace QuenfoldIntegratedPurge
