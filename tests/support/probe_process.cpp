#include "support/probe_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/paths.h"

namespace quenfold::testing {

QuenfoldLauncher::Handle sleepingProcess(std::uint32_t milliseconds) {
  const std::wstring image =
      standin::windowsPathOf(std::filesystem::path(QUENFOLD_BUILD_DIR) / "process_probe").text();
  std::wstring line = L"\"" + image + L"\" sleep " + std::to_wstring(milliseconds);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "process_probe did not start: " << GetLastError();
    return {};
  }
  CloseHandle(info.hThread);
  return QuenfoldLauncher::Handle{info.hProcess};
}

}  // namespace quenfold::testing
