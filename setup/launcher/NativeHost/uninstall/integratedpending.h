// What the uninstall's dispatch and controller call of the custody, worker supervision, worker
// service and retirement units, declared as those units export it. Until a unit lands its
// entries are kept in integratedpending.cpp; the unit's own header then replaces its lines here.
#pragma once

#include <string>
#include <vector>

#include "launcher/NativeHost/uninstall/purge_retirement.h"
#include "src/client/launcherhandle.h"

// The `--preflight-service` and `--purge-service` roads: the worker's exit code, or 2 when it
// failed before its service ran.
int integratedWorkerMain(int argc, wchar_t** argv);

namespace PrivateProbe {
// Which worker a run asks for: false the preflight, true the purge.
extern bool purgeMode;
// Raises a failure unless the process token is elevated and Administrators is enabled in it.
void controllerToken();
// One worker run (preflight or purge by purgeMode): 0 when it passed.
int controller();
}  // namespace PrivateProbe

namespace PurgeWorkerCustody {
// Program Files, the staging folder, the staged image and, when asked, controller.lock.
using Leases = std::vector<QuenfoldLauncher::Handle>;
Leases acquire(bool controllerLock);
}  // namespace PurgeWorkerCustody
