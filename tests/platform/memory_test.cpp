// Memory figures: the host's own by default, the available physical memory fixed by the
// machine setting, and the structure length checked as Windows checks it.
#include <gtest/gtest.h>
#include <windows.h>

#include "support/machine_fixture.h"

namespace {

class Memory : public quenfold::testing::MachineTest {};

TEST_F(Memory, HostFiguresUnlessTheSettingFixesThem) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_GT(status.ullTotalPhys, 0u);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);

  for (const ULONGLONG fixed : {536875007ULL, 1ULL << 50}) {
    quenfold::testing::setMachineSetting(machine(), "memory-available-bytes", std::to_string(fixed));
    status = MEMORYSTATUSEX{};
    status.dwLength = sizeof(status);
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(status.ullAvailPhys, fixed);
    EXPECT_GE(status.ullTotalPhys, fixed);
  }
}

TEST_F(Memory, WrongStructureLengthFails) {
  for (const DWORD length : {DWORD{0}, DWORD{sizeof(MEMORYSTATUSEX) - 1}, DWORD{sizeof(MEMORYSTATUSEX) + 8}}) {
    MEMORYSTATUSEX status{};
    status.dwLength = length;
    SetLastError(0);
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace
