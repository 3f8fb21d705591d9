// The descriptors of a fresh machine's folders, written when the machine is made.
#pragma once
#include <filesystem>

namespace standin {
// Gives C:\, Program Files, Windows, System32, ProgramData, Users and the player's profile
// (those of them that exist) and the system's files in System32 the owners and DACLs a
// fresh Windows gives them.
void secureFreshMachine(const std::filesystem::path& root);
}  // namespace standin
