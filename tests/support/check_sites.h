// Which source line a named check raises its failure from, so that a refusal test names the
// check it expects by its text rather than by a line number.
#pragma once

#include <string>

namespace quenfold::testing {
// The line of the require/fail call that carries `check` (a quoted text, unique in the
// file) in the product source file named `unit` (its base name, e.g. "lot1phase.cpp").
int checkLine(const std::string& unit, const std::string& check);
}  // namespace quenfold::testing
