// Calls of the entry into subsystems that are not built yet. Each fails with NotBuilt
// naming what is missing; a subsystem's own unit replaces its entries here when it lands.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "launcher/NativeHost/machinecache.h"
#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupchannel.h"
#include "launcher/NativeHost/setupcommandline.h"
#include "launcher/NativeHost/setupinstallation.h"
#include "launcher/NativeHost/setupmaintenance.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldPending {
class NotBuilt : public std::runtime_error {
 public:
  explicit NotBuilt(const char* what) : std::runtime_error(std::string("Not built yet: ") + what) {}
};
using Pins = std::span<const std::string_view>;
}  // namespace QuenfoldPending
