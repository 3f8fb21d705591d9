// Both ends of the uninstall hand-off in one small signed program, for the bootstrap tests: the
// tests stamp and sign a copy of it like Quenfold.Setup.exe, so that the bootstrap's staged copy
// and the controller it starts are this program too.
//   uninstall_handoff_probe --uninstall-elevated
//       the bootstrap after the player's Yes (QuenfoldIntegratedPurge::handOff on its own image);
//       exit 0, or 1 with "<file>:<line> <code>" of the failure on standard error
//   uninstall_handoff_probe --uninstall-controller <pid>
//       the controller's side, as the machine setting "handoff-probe" says:
//       "ack" (or unset)  QuenfoldIntegratedPurge::awaitBootstrap on its own image
//       "exit"            leaves at once without acknowledging
//       "line-end"        acknowledges with the id followed by a line end, waits for the bootstrap
//       "hold <ms>"       writes the right acknowledgement but keeps it open for <ms> first
//       "silent"          sleeps 60 s and acknowledges nothing
//   uninstall_handoff_probe sleep <ms>
//       a bootstrap that only stays alive
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <system_error>

#include "internal/settings.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/integratedbootstrap.h"
#include "launcher/NativeHost/uninstall/integratedcontroller.h"
#include "launcher/NativeHost/uninstall/integratedpurge.h"
#include "src/client/launchertext.h"

namespace {
using QuenfoldLauncher::Handle;

void acknowledge(std::uint32_t bootstrap, const std::string& digits, DWORD hold) {
  const std::wstring image = QuenfoldSetupMaintenance::Detail::imagePath();
  const Handle process{OpenProcess(SYNCHRONIZE, FALSE, bootstrap)};
  {
    const Handle ack = QuenfoldFullPurgeNative::ControllerAckCreation::file(
        QuenfoldLauncher::joinPath(QuenfoldLauncher::parentPath(image), L"bootstrap.ack"));
    QuenfoldSetupMaintenance::Detail::write(ack.get(), {reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()});
    Sleep(hold);
  }
  WaitForSingleObject(process.get(), 20000);
}

int controller(const wchar_t* parent) {
  const std::uint32_t bootstrap = QuenfoldIntegratedPurge::parentId(parent);
  const std::string mode = standin::machineSetting("handoff-probe").value_or("ack");
  if (mode == "exit") return 0;
  if (mode == "silent") {
    Sleep(60000);
    return 0;
  }
  if (mode == "line-end") {
    acknowledge(bootstrap, std::to_string(bootstrap) + "\n", 0);
  } else if (mode.rfind("hold ", 0) == 0) {
    acknowledge(bootstrap, std::to_string(bootstrap), static_cast<DWORD>(std::stoul(mode.substr(5))));
  } else {
    QuenfoldIntegratedPurge::awaitBootstrap(bootstrap, QuenfoldSetupMaintenance::Detail::imagePath());
  }
  return 0;
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 64;
  const std::wstring verb = argv[1];
  if (verb == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  try {
    if (verb == L"--uninstall-elevated") {
      QuenfoldIntegratedPurge::handOff(QuenfoldSetupMaintenance::Detail::imagePath());
      return 0;
    }
    if (verb == L"--uninstall-controller" && argc == 3) return controller(argv[2]);
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
    std::fprintf(stderr, "%s:%d %d", failure.file.c_str(), failure.line, failure.code().value());
    return 1;
  } catch (const QuenfoldFullPurgeNative::PredicateFailure& failure) {
    std::fprintf(stderr, "%s:%d %d", failure.file.c_str(), failure.line, failure.code().value());
    return 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s", failure.what());
    return 1;
  }
  return 64;
}
