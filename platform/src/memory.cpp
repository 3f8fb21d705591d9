// Memory figures: the host's physical memory and swap as /proc/meminfo gives them. A machine
// setting ("memory-available-bytes") fixes the available physical memory the machine reports,
// so tests can run a machine that is short of memory, or has exactly a chosen amount.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/settings.h"

namespace {

// The figures of /proc/meminfo, in bytes, by name.
std::map<std::string, ULONGLONG> meminfo() {
  std::map<std::string, ULONGLONG> figures;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    ULONGLONG amount = 0;
    std::string unit;
    value >> amount >> unit;
    figures[line.substr(0, colon)] = unit == "kB" ? amount * 1024 : amount;
  }
  return figures;
}

// The user-mode address space of a 64-bit process.
constexpr ULONGLONG kTotalVirtual = 0x7FFFFFFE0000ULL;

}  // namespace

extern "C" BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer) {
  if (lpBuffer == nullptr || lpBuffer->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto figures = meminfo();
  ULONGLONG total = figures["MemTotal"];
  ULONGLONG available = figures.contains("MemAvailable") ? figures["MemAvailable"] : figures["MemFree"];
  if (total == 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (auto fixed = standin::machineSetting("memory-available-bytes"); fixed && !fixed->empty()) {
    available = std::strtoull(fixed->c_str(), nullptr, 10);
    total = std::max(total, available);
  }
  available = std::min(available, total);
  lpBuffer->dwMemoryLoad = static_cast<DWORD>(((total - available) * 100) / total);
  lpBuffer->ullTotalPhys = total;
  lpBuffer->ullAvailPhys = available;
  lpBuffer->ullTotalPageFile = total + figures["SwapTotal"];
  lpBuffer->ullAvailPageFile = available + figures["SwapFree"];
  lpBuffer->ullTotalVirtual = kTotalVirtual;
  lpBuffer->ullAvailVirtual = kTotalVirtual;
  lpBuffer->ullAvailExtendedVirtual = 0;
  return TRUE;
}
