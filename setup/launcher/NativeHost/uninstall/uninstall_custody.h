// What every process of the integrated uninstall holds while it works: proof that its caller
// is an elevated administrator, and custody of the uninstall staging folder and the staged
// program image. The leases share no delete access (and, for the image, no write access), so
// the folders cannot be moved or deleted and the image cannot be replaced while they are held;
// one worker run at a time also holds the staging folder's exclusive controller.lock.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "src/client/launcherhandle.h"

namespace PrivateProbe {
// Fails unless the process token is elevated and Administrators is one of its enabled groups.
void controllerToken();
}  // namespace PrivateProbe

namespace PurgeWorkerCustody {

inline constexpr const wchar_t* kStagedImageName = L"Quenfold.Setup.exe";
inline constexpr const wchar_t* kStagingPrefix = L"QuenfoldUninstall-";
inline constexpr const wchar_t* kControllerLockFile = L"controller.lock";
inline constexpr const wchar_t* kControllerLockSddl = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Program Files, the staging folder, the staged image and, when asked for, controller.lock,
// in that order; released together.
using Leases = std::vector<QuenfoldLauncher::Handle>;

// The folder of the running image, refused unless the image is Quenfold.Setup.exe in a
// canonical QuenfoldUninstall-{GUID} folder directly under Program Files.
std::wstring stagingFolder();

Leases acquire(bool controllerLock);

// The private custody rule; the same proof and check names as the purge's own custody.
void privateAcl(HANDLE object);

}  // namespace PurgeWorkerCustody
