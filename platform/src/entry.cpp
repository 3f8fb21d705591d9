// Process entry glue of a product executable: the stand-in's process start, then the
// product's wWinMain. Exit codes are 32 bits on Windows; the full code goes to the
// machine's process table, the low byte to Linux.
#include <windows.h>

#include <csignal>
#include <cstdio>

#include "internal/machine.h"
#include "internal/process_table.h"

int main(int, char**) {
  std::signal(SIGPIPE, SIG_IGN);  // Windows has no signals: a broken pipe is an error code
  standin::machineRoot();         // stops with a clear message outside a machine
  standin::updateProcessRecord(standin::selfKey(), [](nlohmann::json& record) { record["started"] = true; });
  int code = wWinMain(reinterpret_cast<HINSTANCE>(0x140000000), nullptr, GetCommandLineW(), SW_SHOWDEFAULT);
  std::fflush(nullptr);
  standin::recordExitCode(static_cast<std::uint32_t>(code));
  return code;
}
