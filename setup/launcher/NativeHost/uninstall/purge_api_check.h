// The purge's check after a system call whose failure ends the step: the failure carries the
// thread's last Win32 error and the caller's site; the call's name documents the site only.
#pragma once

#include <source_location>

namespace QuenfoldFullPurgeNative {

// Throws PredicateFailure with GetLastError() (13 when that is 0) unless `succeeded`.
void apiCheck(bool succeeded, const char* call, const std::source_location& location = std::source_location::current());

}  // namespace QuenfoldFullPurgeNative
