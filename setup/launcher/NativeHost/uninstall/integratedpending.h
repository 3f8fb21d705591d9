// What the uninstall's dispatch and controller call of the custody, worker supervision, worker
// service and retirement units, declared as those units export it. Until a unit lands here its
// entries are kept in integratedpending.cpp; the unit's own header replaces its lines below.
#pragma once

#include <vector>

#include "src/client/launcherhandle.h"

// The `--preflight-service` and `--purge-service` roads: the worker's exit code, or 2 when it
// failed before its service ran.
int integratedWorkerMain(int argc, wchar_t** argv);

namespace PrivateProbe {
// Raises a failure unless the process token is elevated and Administrators is enabled in it.
void controllerToken();
// One worker run (preflight or purge by QuenfoldIntegratedPurge::purgeMode): 0 when it passed.
int controller();
}  // namespace PrivateProbe

namespace PurgeWorkerCustody {
// Program Files, the staging folder, the staged image and, when asked, controller.lock.
using Leases = std::vector<QuenfoldLauncher::Handle>;
Leases acquire(bool controllerLock);
}  // namespace PurgeWorkerCustody

namespace QuenfoldIntegratedPurgeRetirement {
// The running, ready retirement script.
QuenfoldLauncher::Handle start();
// Writes cleanup-manifest.json; once, after the purge worker passed.
void commitSuccess();
}  // namespace QuenfoldIntegratedPurgeRetirement
