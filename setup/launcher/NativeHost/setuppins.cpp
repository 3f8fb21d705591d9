#include "launcher/NativeHost/setuppins.h"

#include <array>

// The build generates publisher_pin.h from its signing certificate. A compilation without it
// (a syntax check of the sources alone) pins an empty value, which no verification accepts.
#if __has_include("publisher_pin.h")
#include "publisher_pin.h"
#else
#define QUENFOLD_PUBLISHER_PIN ""
#endif

namespace QuenfoldSetupPins {
std::span<const std::string_view> publisherPins() {
  static constexpr std::array<std::string_view, 1> pins = {QUENFOLD_PUBLISHER_PIN};
  return pins;
}
}  // namespace QuenfoldSetupPins
