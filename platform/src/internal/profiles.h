// The users' profiles: which accounts have one under C:\Users, the folders a new profile
// has, and where a token's profile is.
#pragma once
#include <filesystem>
#include <string>

#include "internal/tokens.h"

namespace standin {

// The accounts that sign in interactively, each with a profile C:\Users\<account> and the
// identity its sessions run as.
struct ProfileAccount {
  const char* account;
  const char* identity;
};
inline constexpr ProfileAccount kProfileAccounts[] = {{"player", "player"}, {"standard", "standard-user"}};

// The folders of a new profile, relative to the profile, parents first.
inline constexpr const char* kProfileFolders[] = {
    "AppData", "AppData/Local", "AppData/Roaming", "AppData/Roaming/Microsoft", "AppData/Roaming/Microsoft/Windows",
    "AppData/Roaming/Microsoft/Windows/Start Menu", "AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
    "Downloads"};

// Makes the profiles' folders on a new machine's drive C: (host path of the drive).
void createProfileFolders(const std::filesystem::path& drive, std::error_code& error);
// Gives each profile the owner and DACL Windows gives it; what lies inside is the user's,
// inheriting from the profile. Needs the account database.
void secureProfiles(const std::filesystem::path& drive);

// The profile folder of the token's user ("C:\Users\player", the system profile, ...).
std::wstring profileOf(const Token& token);

}  // namespace standin
