// The purge roots: the seven folders a full purge removes and nothing outside them, in the
// order of every per-root step, and the known folders that place the three personal roots.
// A personal root exists only for a profile that lies directly in the machine's user-profiles
// folder with its three folders in their default places; a redirected folder refuses them all,
// so a purge never follows a redirection out of the player's own profile.
#pragma once

#include <windows.h>

#include <array>
#include <string>

namespace QuenfoldFullPurgeNative {

class Backend;

struct RootName {
  const char* alias;
  const wchar_t* folder;  // below Program Files
};

// The machine roots, in purge order.
inline constexpr std::array<RootName, 4> kMachineRoots = {{
    {"product", L"Quenfold"},
    {"setup-cache", L"QuenfoldSetup"},
    {"maintenance", L"QuenfoldMaintenance"},
    {"maintenance-workers", L"QuenfoldMaintenanceWorkers"},
}};
// The personal roots, in purge order, each the folder "Quenfold" in one known folder.
inline constexpr std::array<const char*, 3> kPersonalRoots = {"local-profile", "roaming-profile", "start-menu"};

// A known folder of the user of `token` (null: the calling context), absolute and lexically
// normal; anything else fails.
std::wstring known(const GUID& folder, HANDLE token);

// The three personal root folders of the user of `token`, in kPersonalRoots order, once the
// profile is proven to lie in the user-profiles folder with its folders in default places.
std::array<std::wstring, 3> personalRootFolders(HANDLE token);

// What an OriginalUserContext of the backend takes: the held session token of the original
// user (a backend without one fails) and the user's SID.
HANDLE originalToken(const Backend& backend);
PSID originalSid(Backend& backend);

}  // namespace QuenfoldFullPurgeNative
