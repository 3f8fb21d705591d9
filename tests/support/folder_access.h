// Changing who may do what to a folder, the way the folder's owner would.
#pragma once

#include <string>

namespace quenfold::testing {
// Appends one ACE in SDDL form (e.g. "(A;;0x40;;;BU)") to the folder's DACL as the calling
// identity; false when the folder cannot be opened or a security call fails.
bool appendAce(const std::wstring& folder, const std::wstring& ace);
}  // namespace quenfold::testing
