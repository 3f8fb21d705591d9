// The full purge engine as the uninstall's worker services drive it, for the tests of its
// admission and its journaled run. The tests copy this program, signed by the publisher, into
// an uninstall staging folder as "Quenfold.Setup.exe" and start it there twice: once as the
// controller (elevated, in the player's session), once as the worker (LocalSystem, session 0).
//   purge_engine controller           waits until it is ended
//   purge_engine preflight <pid>      admits in preflight mode for the controller <pid>,
//                                     prints "report <limits document>"
//   purge_engine purge <pid>          admits in removal mode and runs the removal,
//                                     prints "outcome <n>"
// Every progress name is printed as "progress <name>" when it is reported. A failure prints
// "failure predicate|admission|release <file> <line> <code>", "failure model <check name>" or
// "failure other <text>" and exits with 1.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/machine.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "launcher/NativeHost/uninstall/purge_preflight_report.h"
#include "launcher/NativeHost/uninstall/purge_run.h"
#include "src/client/launcherfailure.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherrelease.h"

namespace {

// The mutating calls this process made so far, when the machine counts them for it.
std::string counted() {
  std::ifstream in(standin::machineState("crash-counts") / std::to_string(GetCurrentProcessId()));
  std::uint64_t calls = 0;
  in >> calls;
  return std::to_string(calls);
}

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int engine(bool preflight, DWORD controllerId) {
  QuenfoldLauncher::Handle controller{
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, controllerId)};
  if (!controller.valid()) {
    line("failure other controller " + std::to_string(GetLastError()));
    return 1;
  }
  QuenfoldFullPurgeNative::progressHook = [](const char* name) { line(std::string("progress ") + name + " " + counted()); };
  const auto launcherPolicy = ::launcherReleasePolicy();
  const auto setupPolicy = ::setupReleasePolicy();
  QuenfoldFullPurgeNative::Backend backend(controller.get(), true, launcherPolicy, setupPolicy,
                                           QuenfoldSetupPins::publisherPins(), preflight);
  if (preflight) {
    line("report " + backend.describeLimits().dump());
    return 0;
  }
  const auto outcome = QuenfoldFullPurge::run(backend.scope, backend);
  line("outcome " + std::to_string(static_cast<int>(outcome)));
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 64;
  const std::wstring verb = argv[1];
  if (verb == L"controller") {
    for (;;) Sleep(1000);
  }
  if (argc != 3 || (verb != L"preflight" && verb != L"purge")) return 64;
  try {
    return engine(verb == L"preflight", static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  } catch (const QuenfoldFullPurgeNative::PredicateFailure& failure) {
    line("failure predicate " + failure.file + " " + std::to_string(failure.line) + " " +
         std::to_string(failure.code().value()));
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
    line("failure admission " + failure.file + " " + std::to_string(failure.line) + " " +
         std::to_string(failure.code().value()));
  } catch (const QuenfoldLauncher::ReleasePredicateFailure& failure) {
    line("failure release " + failure.file + " " + std::to_string(failure.line) + " 0");
  } catch (const QuenfoldFullPurge::Failure& failure) {
    line(std::string("failure model ") + failure.what());
  } catch (const std::exception& failure) {
    line(std::string("failure other ") + failure.what());
  }
  return 1;
}
