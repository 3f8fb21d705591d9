#include "launcher/NativeHost/setuppins.h"

#include <array>

// The build passes the digest of its signing certificate; a source built without it pins nothing valid.
#ifndef QUENFOLD_PUBLISHER_PIN
#define QUENFOLD_PUBLISHER_PIN ""
#endif

namespace QuenfoldSetupPins {
std::span<const std::string_view> publisherPins() {
  static constexpr std::array<std::string_view, 1> pins = {QUENFOLD_PUBLISHER_PIN};
  return pins;
}
}  // namespace QuenfoldSetupPins
