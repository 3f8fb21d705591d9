// The approved LOT1 phase of the maintenance engine (maintenance modes 6 and 7). No compiled
// LOT1 operation ships with this host, so the phase proves that it runs as the machine writer
// and then always refuses.
#pragma once

#include <windows.h>

#include <span>
#include <string_view>

#include "launcher/NativeHost/setupmaintenance.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldLot1Phase {
[[noreturn]] QuenfoldSetupMaintenance::Result runApproved(QuenfoldSetupMaintenance::Mode mode,
                                                          const QuenfoldLauncher::ReleasePolicy& setupPolicy,
                                                          std::span<const std::string_view> pins, HANDLE parent);
}
