// Runs a call on a thread whose stack is the size Windows gives a thread by default (1 MiB),
// so that a test shows a reader stays within it whatever the input. std::thread cannot choose
// its stack size, so this uses a POSIX thread. An exception the call raises is raised again on
// the caller's thread.
#pragma once

#include <cstddef>
#include <functional>

namespace quenfold::testing {

inline constexpr std::size_t kWindowsThreadStack = 1024 * 1024;

void onWindowsStack(const std::function<void()>& call);

}  // namespace quenfold::testing
