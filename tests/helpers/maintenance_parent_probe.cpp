// The maintenance worker's parent side, run from a copy of this program that the tests stamp
// and sign like Quenfold.Setup.exe, so that the parent's own-image rules hold for it:
//   maintenance_parent_probe
//       QuenfoldSetupMaintenanceWorker::run for an install, with the product's publisher pins and
//       a cancel event that is never set; exit 0, or 1 with "<file>:<line> <code>" of the failure
//       on standard error
#include <windows.h>

#include <cstdio>
#include <exception>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceworker.h"
#include "launcher/NativeHost/setuppins.h"
#include "src/client/launcherhandle.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  try {
    const QuenfoldLauncher::Handle cancel{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    QuenfoldSetupMaintenanceWorker::run(QuenfoldSetupMaintenance::Mode::Install, QuenfoldSetupPins::publisherPins(),
                                        cancel.get());
    return 0;
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
    std::fprintf(stderr, "%s:%d %d", failure.file.c_str(), failure.line, failure.code().value());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s", failure.what());
  }
  return 1;
}
