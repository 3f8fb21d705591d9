#include "launcher/NativeHost/uninstall/uninstall_custody.h"

#include <windows.h>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/purge_admission.h"
#include "launcher/NativeHost/uninstall/purge_private_acl.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace PrivateProbe {
namespace {
using QuenfoldSetupMaintenance::Detail::fail;
using QuenfoldSetupMaintenance::Detail::require;
}  // namespace

void controllerToken() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) fail("Probe controller token", GetLastError());
  const QuenfoldLauncher::Handle token{raw};
  DWORD elevation = 0;
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned))
    fail("Probe elevation", GetLastError());
  alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  DWORD size = sizeof administrators;
  BOOL member = FALSE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) ||
      !CheckTokenMembership(nullptr, administrators, &member))
    fail("Probe administrator membership", GetLastError());
  require(returned == sizeof elevation && elevation != 0 && member != FALSE, "Probe elevated administrator required");
}

}  // namespace PrivateProbe

namespace PurgeWorkerCustody {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Detail::fail;
using Detail::require;
using QuenfoldLauncher::Handle;

Handle controllerLock(const std::wstring& staging) {
  const QuenfoldSetupStorage::Descriptor descriptor(kControllerLockSddl);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  const std::wstring path = QuenfoldLauncher::joinPath(staging, kControllerLockFile);
  // No sharing at all: a second controller's open is the sharing violation 32.
  Handle lock{CreateFileW(Detail::native(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_ALWAYS,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!lock.valid()) fail("Only one diagnostic controller", GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(lock.get(), &info)) fail("Diagnostic lock identity", GetLastError());
  require((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && info.nNumberOfLinks == 1 &&
              info.nFileSizeHigh == 0 && info.nFileSizeLow == 0,
          "Physical empty own diagnostic lock");
  privateAcl(lock.get());
  Detail::streams(path);
  return lock;
}
}  // namespace

Leases acquire(bool withControllerLock) {
  const std::wstring programFiles = Detail::programFiles();
  const std::wstring staging = QuenfoldIntegratedPurgeBinding::coordinator();
  const std::wstring image = Detail::imagePath();
  const std::wstring staged = QuenfoldLauncher::joinPath(staging, kStagedImageName);
  // No image path reaches this: coordinator() has already refused any image that is not
  // Quenfold.Setup.exe directly inside a canonical staging folder of Program Files.
  require(QuenfoldSetupStorage::equalPath(image, staged), "Fixed diagnostic staging path only");

  Leases leases;
  leases.push_back(Detail::open(programFiles, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE));
  Detail::authority(leases.back().get(), QuenfoldMachineStorage::ObjectRole::Administered);

  leases.push_back(Detail::open(staging, true, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE));
  privateAcl(leases.back().get());

  // Read sharing only: nothing may write, rename or delete the staged image while it is held.
  leases.push_back(Detail::open(staged, false, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ));
  privateAcl(leases.back().get());
  Detail::streams(staged);

  {
    const Handle pin = QuenfoldLauncher::verifyPublisher(staged, QuenfoldSetupPins::publisherPins());
    // Nothing reaches this while the leases stand: the image's lease shares reading only and the
    // folder's shares no deletion, so no rename, replacement or deletion can put another object
    // under the name between the two opens, and both opens refuse a link or a second name.
    require(Detail::identity(pin.get()) == Detail::identity(leases.back().get()), "Signed diagnostic held image identity");
  }

  if (withControllerLock) leases.push_back(controllerLock(staging));
  return leases;
}

void privateAcl(HANDLE object) { PurgeCustody::privateAcl(object); }

}  // namespace PurgeWorkerCustody
