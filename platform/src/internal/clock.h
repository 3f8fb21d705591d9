// The machine clock. Machine time is the host's monotonic time since boot multiplied by
// the machine's rate (setting "clock-rate", a whole number of at least 1, default 1), so
// that every process of a machine reads the same time and a test can make long deadlines
// pass quickly; "1/N" runs it N times slower, so that a test on a loaded host can give a
// short deadline more real time. Set the rate before the processes that use it start. The setting
// "clock-frozen" (machine milliseconds) stops the clock at that time, for exact tests.
#pragma once
#include <cstdint>

namespace standin {
// Machine milliseconds.
std::uint64_t machineNow();
// The whole-number rate (1 for a slower clock).
std::uint64_t clockRate();
// Host milliseconds (rounded up) that pass while the machine clock runs `machineMs`.
std::uint64_t hostMillisecondsFor(std::uint64_t machineMs);
}  // namespace standin
