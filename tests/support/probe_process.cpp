/*
 * Launches the built probe program in the simulated machine and hands its process handle to the
 * caller, either running or already finished.
 */
#include "support/probe_process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/paths.h"

namespace quenfold::testing {

HANDLE startProbe(const std::wstring& arguments) {
  const auto image = std::filesystem::path(QUENFOLD_BUILD_DIR) / "process_probe";
  // CreateProcessW may write to its command line, hence a mutable string. The quotes keep a path
  // with spaces in one argument.
  std::wstring line = L"\"" + standin::windowsPathOf(image).text() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
  EXPECT_TRUE(started) << "process_probe did not start: " << GetLastError();
  if (!started) return nullptr;
  CloseHandle(info.hThread);
  return info.hProcess;
}

HANDLE exitedProbe() {
  HANDLE process = startProbe(L"exit 0");
  // After ten seconds the wait counts as a test failure, but the handle is still returned.
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  return process;
}

QuenfoldLauncher::Handle sleepingProcess(std::uint32_t milliseconds) {
  HANDLE process = startProbe(L"sleep " + std::to_wstring(milliseconds));
  return process ? QuenfoldLauncher::Handle{process} : QuenfoldLauncher::Handle{};
}

}  // namespace quenfold::testing
