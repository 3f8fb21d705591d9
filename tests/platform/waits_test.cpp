// Events, waits and the machine clock.
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "support/machine_fixture.h"

namespace {
class Waits : public quenfold::testing::MachineTest {};

struct OwnedHandle {
  HANDLE value;
  ~OwnedHandle() {
    if (value != nullptr) CloseHandle(value);
  }
};

TEST_F(Waits, EventResetKinds) {
  struct Case {
    BOOL manual;
    DWORD secondWait;  // after one successful wait, without a reset
  };
  const Case cases[] = {{TRUE, WAIT_OBJECT_0}, {FALSE, WAIT_TIMEOUT}};
  for (const auto& c : cases) {
    OwnedHandle event{CreateEventW(nullptr, c.manual, FALSE, nullptr)};
    ASSERT_NE(event.value, nullptr);
    EXPECT_EQ(WaitForSingleObject(event.value, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(event.value));
    ASSERT_TRUE(SetEvent(event.value));  // setting twice is still one signal
    EXPECT_EQ(WaitForSingleObject(event.value, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(event.value, 0), c.secondWait) << c.manual;
    ASSERT_TRUE(ResetEvent(event.value));
    EXPECT_EQ(WaitForSingleObject(event.value, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  OwnedHandle initially{CreateEventW(nullptr, TRUE, TRUE, nullptr)};
  EXPECT_EQ(WaitForSingleObject(initially.value, 0), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(Waits, LowestSignalledIndexWins) {
  OwnedHandle a{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OwnedHandle b{CreateEventW(nullptr, TRUE, TRUE, nullptr)};
  OwnedHandle c{CreateEventW(nullptr, TRUE, TRUE, nullptr)};
  HANDLE all[] = {a.value, b.value, c.value};
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  SetEvent(a.value);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(Waits, WakesWhenAnotherThreadSignals) {
  OwnedHandle a{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  OwnedHandle b{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(b.value);
  });
  HANDLE both[] = {a.value, b.value};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0 + 1));
  signaller.join();
  EXPECT_EQ(WaitForSingleObject(b.value, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // auto reset took it
}

TEST_F(Waits, Failures) {
  OwnedHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff0));
  struct Case {
    DWORD count;
    HANDLE handle;
    BOOL all;
    DWORD error;
  };
  const Case cases[] = {
      {1, bogus, FALSE, ERROR_INVALID_HANDLE},
      {0, event.value, FALSE, ERROR_INVALID_PARAMETER},
      {MAXIMUM_WAIT_OBJECTS + 1, event.value, FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    std::vector<HANDLE> handles(c.count == 0 ? 1 : c.count, c.handle);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, handles.data(), c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(SetEvent(bogus));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A closed event handle is no longer waitable.
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Waits, TimeoutsRunOnTheMachineClock) {
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "1000");
  OwnedHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  const auto hostStart = std::chrono::steady_clock::now();
  const ULONGLONG machineStart = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(event.value, 900000), static_cast<DWORD>(WAIT_TIMEOUT));  // 15 machine minutes
  const ULONGLONG machineElapsed = GetTickCount64() - machineStart;
  EXPECT_GE(machineElapsed, 900000u);
  EXPECT_LT(std::chrono::steady_clock::now() - hostStart, std::chrono::seconds(5));
  const ULONGLONG beforeSleep = GetTickCount64();
  Sleep(60000);
  EXPECT_GE(GetTickCount64() - beforeSleep, 60000u);
}

// A process keeps the settings it read and asks only whether their file changed since; a
// value it keeps must still give way to a rewrite by another process of the same length.
TEST_F(Waits, ClockSettingChangedByAnotherProcessIsSeenAtOnce) {
  const auto frozen = machine() / "machine" / "settings" / "clock-frozen";
  quenfold::testing::setMachineSetting(machine(), "clock-frozen", "1000");
  // A value is kept only once its file was last written well before the read: date the
  // write back, as if the setting had stood for a minute.
  struct timespec stamps[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, frozen.c_str(), stamps, 0), 0);
  EXPECT_EQ(GetTickCount64(), 1000u);
  EXPECT_EQ(GetTickCount64(), 1000u);

  ASSERT_EQ(std::system(("printf 2000 > '" + frozen.string() + "'").c_str()), 0);
  EXPECT_EQ(GetTickCount64(), 2000u);
  ASSERT_EQ(std::system(("rm '" + frozen.string() + "'").c_str()), 0);
  const ULONGLONG running = GetTickCount64();
  EXPECT_NE(running, 2000u);
  EXPECT_LE(running, GetTickCount64());
}

// A slower clock gives a deadline more real time: 200 machine milliseconds at a quarter of the
// host's rate last at least 800 real ones, for a wait and for Sleep.
TEST_F(Waits, ASlowerClockStretchesTimeouts) {
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "1/4");
  OwnedHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  auto hostStart = std::chrono::steady_clock::now();
  const ULONGLONG machineStart = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(event.value, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GE(GetTickCount64() - machineStart, 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - hostStart, std::chrono::milliseconds(800));
  hostStart = std::chrono::steady_clock::now();
  Sleep(200);
  EXPECT_GE(std::chrono::steady_clock::now() - hostStart, std::chrono::milliseconds(800));
}
}  // namespace
