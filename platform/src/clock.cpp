// GetTickCount64, GetTickCount and Sleep on the machine clock; GetSystemTimeAsFileTime on the wall clock.
#include "internal/clock.h"

#include <windows.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <sched.h>
#include <unistd.h>

#include "internal/settings.h"

namespace standin {

std::uint64_t clockRate() {
  auto text = machineSetting("clock-rate");
  if (!text) return 1;
  std::uint64_t rate = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), rate);
  if (error != std::errc{} || end != text->data() + text->size() || rate == 0 || rate > 1000000) return 1;
  return rate;
}

std::uint64_t machineNow() {
  // A test can stop the clock at a machine time of its choosing ("clock-frozen").
  if (auto frozen = machineSetting("clock-frozen")) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(frozen->data(), frozen->data() + frozen->size(), value);
    if (error == std::errc{} && end == frozen->data() + frozen->size()) return value;
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  return ms * clockRate();
}

std::uint64_t hostMillisecondsFor(std::uint64_t machineMs) {
  std::uint64_t rate = clockRate();
  return machineMs / rate + (machineMs % rate != 0 ? 1 : 0);
}
}  // namespace standin

extern "C" ULONGLONG WINAPI GetTickCount64(void) { return standin::machineNow(); }

extern "C" DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(standin::machineNow()); }

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  const std::uint64_t until = standin::machineNow() + dwMilliseconds;
  for (;;) {
    std::uint64_t now = standin::machineNow();
    if (now >= until) return;
    std::uint64_t host = standin::hostMillisecondsFor(until - now);
    timespec delay{static_cast<time_t>(host / 1000), static_cast<long>((host % 1000) * 1000000)};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
  }
}

extern "C" void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  constexpr std::uint64_t kEpochDelta = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t value =
      kEpochDelta + static_cast<std::uint64_t>(now.tv_sec) * 10000000ull + static_cast<std::uint64_t>(now.tv_nsec) / 100;
  lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
}
