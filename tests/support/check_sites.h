// Naming a refusal by its exact check: the site (source base name and line) of the one call
// in a product source file that carries the check's text, so a test fails when that check is
// removed or another one refuses instead.
#pragma once

#include <string>

#include "support/release_sites.h"

namespace quenfold::testing {
// `source` is relative to the repository ("setup/launcher/..."); `check` is the check's text as
// it stands quoted at its call site. Fails the test unless exactly one line carries it.
ReleaseSite checkSite(const std::string& source, const std::string& check);
}  // namespace quenfold::testing
