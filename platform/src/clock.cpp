// GetTickCount64, GetTickCount and Sleep on the machine clock; GetSystemTimeAsFileTime on the wall clock.
#include "internal/clock.h"

#include <windows.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <sched.h>
#include <unistd.h>

#include "internal/settings.h"

namespace standin {

namespace {
// A whole number of at least 1 and at most 1000000, or none.
std::optional<std::uint64_t> wholeRate(std::string_view text) {
  std::uint64_t rate = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (error != std::errc{} || end != text.data() + text.size() || rate == 0 || rate > 1000000) return std::nullopt;
  return rate;
}

// The rate as a fraction: "N" runs the clock N times faster than the host, "1/N" N times slower.
std::pair<std::uint64_t, std::uint64_t> clockFraction() {
  auto text = machineSetting("clock-rate");
  if (!text) return {1, 1};
  const std::string_view value = *text;
  if (value.starts_with("1/")) {
    if (auto slower = wholeRate(value.substr(2))) return {1, *slower};
    return {1, 1};
  }
  return {wholeRate(value).value_or(1), 1};
}
}  // namespace

std::uint64_t clockRate() { return clockFraction().first; }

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
  const auto [faster, slower] = clockFraction();
  return ms * faster / slower;
}

std::uint64_t hostMillisecondsFor(std::uint64_t machineMs) {
  const auto [faster, slower] = clockFraction();
  const std::uint64_t scaled = machineMs * slower;
  return scaled / faster + (scaled % faster != 0 ? 1 : 0);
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
