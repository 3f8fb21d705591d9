// Naming a product check by its text: the line of the check's call in the product source, so
// that a refusal test asserts the exact check that refused, not only its code or unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenfold::testing {

// The line (1-based) of the one line of setup/<source> that holds `check` in double quotes;
// a test failure and 0 when there is no such line or more than one.
std::int32_t checkLine(const std::string& source, std::string_view check);

}  // namespace quenfold::testing
