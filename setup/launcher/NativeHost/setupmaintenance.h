// The maintenance transaction of the installed product: its operation codes and outcome.
#pragma once

#include <cstdint>

namespace QuenfoldSetupMaintenance {

// Unsigned 32-bit code of a maintenance operation.
enum class Mode : std::uint32_t { Install = 1, Uninstall = 2 };

struct Result {
  bool uninstalled = false;  // an uninstall-mode transaction completed
  bool recovered = false;    // an interrupted transaction was found in the journal and finished
};

}  // namespace QuenfoldSetupMaintenance
