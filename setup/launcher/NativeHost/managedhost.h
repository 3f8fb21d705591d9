// Hosting of the managed Setup: the runtime's hosting library is loaded from the verified
// cache directory, never from the system, and runs Quenfold.Setup.dll with the process's
// own arguments.
#pragma once

#include <cstddef>
#include <string>

namespace QuenfoldManagedHost {
// The record the hosting library's initialisation takes: its own size, then the host path
// and the runtime root.
struct Parameters {
  std::size_t size;
  const wchar_t* hostPath;
  const wchar_t* dotnetRoot;
};
}  // namespace QuenfoldManagedHost

// Runs the managed Setup of the runtime root and returns its exit code unchanged. `stage`
// names the step in progress and stays at the step that failed. Failures:
// QuenfoldLauncher::ReleasePredicateFailure, or QuenfoldDiagnosticV3::HResultError for a
// refused runtime initialisation.
int runManaged(const std::wstring& image, const std::wstring& cacheDirectory, int argc, wchar_t** argv,
               const wchar_t*& stage);
