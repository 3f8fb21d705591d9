// Names a failure site by its check: the line of the call that raises the check whose text
// is given, read from the product source. A test that compares a failure's line with it
// fails when that check is removed or when another check refuses first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenfold::testing {

// `source` is relative to the repository (e.g. "setup/launcher/NativeHost/main.cpp");
// `occurrence` picks among sites that share one text, counted from the top of the file.
// Fails the test and answers 0 when the text is not there.
std::int32_t checkLine(const std::string& source, std::string_view check, int occurrence = 0);

}  // namespace quenfold::testing
