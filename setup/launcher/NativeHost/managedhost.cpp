#include "launcher/NativeHost/managedhost.h"

#include <windows.h>

#include <cstdint>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupcommandline.h"
#include "src/client/launcherfailure.h"
#include "src/client/launchertext.h"

namespace {
using InitializeForCommandLine = std::int32_t (*)(int argc, const wchar_t** argv,
                                                  const QuenfoldManagedHost::Parameters* parameters, void** handle);
using RunApp = std::int32_t (*)(void* handle);
using Close = std::int32_t (*)(void* handle);

template <typename Function>
Function entryPoint(HMODULE library, const char* name) {
  FARPROC address = GetProcAddress(library, name);
  QuenfoldLauncher::require(address != nullptr);
  return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}
}  // namespace

int runManaged(const std::wstring& image, const std::wstring& cacheDirectory, int argc, wchar_t** argv,
               const wchar_t*& stage) {
  stage = L"runtime-environment";
  sanitizeEnvironment();
  QuenfoldLauncher::require(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE);

  stage = L"runtime-load";
  // The library's own folder and System32 only; it stays loaded until the process ends.
  const std::wstring libraryPath = QuenfoldLauncher::joinPath(cacheDirectory, L"hostfxr.dll");
  HMODULE library =
      LoadLibraryExW(libraryPath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  QuenfoldLauncher::require(library != nullptr);

  stage = L"runtime-exports";
  auto initialize = entryPoint<InitializeForCommandLine>(library, "hostfxr_initialize_for_dotnet_command_line");
  auto runApp = entryPoint<RunApp>(library, "hostfxr_run_app");
  auto close = entryPoint<Close>(library, "hostfxr_close");

  // The arguments go on as a vector, never joined again, so none is re-split or re-quoted.
  const std::wstring application = QuenfoldLauncher::joinPath(cacheDirectory, L"Quenfold.Setup.dll");
  std::vector<const wchar_t*> arguments{application.c_str()};
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);

  stage = L"runtime-initialize";
  const QuenfoldManagedHost::Parameters parameters{sizeof(QuenfoldManagedHost::Parameters), image.c_str(),
                                                   cacheDirectory.c_str()};
  void* handle = nullptr;
  const std::int32_t result =
      initialize(static_cast<int>(arguments.size()), arguments.data(), &parameters, &handle);
  if (result < 0) throw QuenfoldDiagnosticV3::HResultError(result);
  QuenfoldLauncher::require(handle != nullptr);

  stage = L"runtime-run";
  const std::int32_t exitCode = runApp(handle);
  close(handle);
  return exitCode;
}
