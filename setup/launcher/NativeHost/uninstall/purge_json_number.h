// Numbers of the purge's stored JSON records are read with the JSON library's typed conversion
// (a fraction is cut towards zero; for 32-bit targets a boolean reads as 0 or 1). The one
// conversion the library leaves undefined, a floating-point value whose truncation the target
// cannot hold, is refused here instead, and each caller reports it as a break of the member's
// own rule.
#pragma once

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <type_traits>

namespace QuenfoldFullPurge {

// No value for a floating-point number out of T's range (NaN included); the library's own
// type error for a value that is no number (or, for 64-bit T, a boolean).
template <class T>
std::optional<T> readNumber(const nlohmann::json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value.is_number_float()) {
    // Both bounds are exact doubles: the next integers outside T's range.
    constexpr double below = std::is_signed_v<T> ? static_cast<double>(std::numeric_limits<T>::min()) - 1.0 : -1.0;
    constexpr double above = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    const double number = value.get<double>();
    if (!(number > below && number < above)) return std::nullopt;
  }
  return value.get<T>();
}

}  // namespace QuenfoldFullPurge
