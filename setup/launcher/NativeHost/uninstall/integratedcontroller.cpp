#include "launcher/NativeHost/uninstall/integratedcontroller.h"

#include <windows.h>

#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/uninstall/integratedbootstrap.h"
#include "launcher/NativeHost/uninstall/purge_retirement.h"
#include "launcher/NativeHost/uninstall/uninstall_custody.h"
#include "launcher/NativeHost/uninstall/worker_report.h"
#include "launcher/NativeHost/uninstall/worker_supervision.h"
#include "launcher/NativeHost/uninstall/integratedpurge.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldIntegratedPurge {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Detail::fail;
using Detail::require;
using QuenfoldLauncher::Handle;

constexpr DWORD kImagePathLimit = 32768;
constexpr DWORD kBootstrapExitWindow = 20000;

constexpr const wchar_t* kPreservedText = L"Uninstallation could not be completed. Your installation has been preserved.";
constexpr const wchar_t* kSupportText = L"Uninstallation could not be completed. Please contact support.";
constexpr const wchar_t* kUninstalledText = L"Quenfold was uninstalled.";

void tell(const wchar_t* text, UINT icon) { MessageBoxW(nullptr, text, L"Quenfold", icon); }

bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
}  // namespace

void awaitBootstrap(std::uint32_t bootstrap, const std::wstring& ownImage) {
  // Held until the bootstrap is gone, so that its id cannot name another process meanwhile.
  const Handle process{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, bootstrap)};
  if (!process.valid()) fail("Retain original uninstall bootstrap", GetLastError());
  std::vector<wchar_t> buffer(kImagePathLimit);
  DWORD size = kImagePathLimit;
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size))
    fail("Authenticate bootstrap image", GetLastError());
  const std::wstring bootstrapImage(buffer.data(), size);
  const Handle bootstrapPin = QuenfoldLauncher::verifyPublisher(bootstrapImage, QuenfoldSetupPins::publisherPins());
  const Handle ownPin = QuenfoldLauncher::verifyPublisher(ownImage, QuenfoldSetupPins::publisherPins());
  Detail::role(bootstrapImage, L"Quenfold.Setup");
  require(Detail::hash(bootstrapPin.get()) == Detail::hash(ownPin.get()), "Same signed bootstrap package");

  {
    const Handle ack = QuenfoldFullPurgeNative::ControllerAckCreation::file(
        QuenfoldLauncher::joinPath(QuenfoldLauncher::parentPath(ownImage), L"bootstrap.ack"));
    const std::string digits = std::to_string(bootstrap);
    Detail::write(ack.get(), {reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()});
    if (!FlushFileBuffers(ack.get())) fail("Acknowledge retained bootstrap", GetLastError());
  }  // only the close lets the bootstrap read it
  require(WaitForSingleObject(process.get(), kBootstrapExitWindow) == WAIT_OBJECT_0,
          "Bootstrap exited before its anchor/cache can be removed");
}

int runController(std::wstring_view parent) {
  const auto leases = PurgeWorkerCustody::acquire(false);
  awaitBootstrap(parentId(parent), Detail::imagePath());
  // Started before any worker: from here on the staging folder always has its clean-up waiting.
  // The custody proved that the running image is the staged one: its folder is the staging folder.
  const std::wstring staging = QuenfoldLauncher::parentPath(Detail::imagePath());
  const Handle retirement = QuenfoldIntegratedPurgeRetirement::start(staging);

  require(running(retirement.get()), "Retirement remains live before preflight");
  PrivateProbe::purgeMode = false;
  if (PrivateProbe::controller() != 0) {
    tell(kPreservedText, MB_ICONERROR);
    return 1;
  }
  require(running(retirement.get()), "Retirement remains live before product mutation");
  PrivateProbe::purgeMode = true;
  if (PrivateProbe::controller() != 0) {
    tell(kSupportText, MB_ICONERROR);
    return 1;
  }
  require(running(retirement.get()), "Retirement remains live before completion");
  QuenfoldIntegratedPurgeRetirement::commitSuccess(staging);
  tell(kUninstalledText, MB_ICONINFORMATION);
  return 0;
}

}  // namespace QuenfoldIntegratedPurge
