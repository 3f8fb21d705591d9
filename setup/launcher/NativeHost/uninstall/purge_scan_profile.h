// The inventory of a personal root ("local-profile", "roaming-profile", "start-menu"), taken
// as the original user inside an OriginalUserContext: every object must be the user's own
// and of a plain shape (no streams, reparse points, hard links or case aliases, names within
// the release path rules), within 500000 objects and 64 GiB, and each file is read in full for
// its content digest. The tree also pins every ancestor of the root up to the volume's root
// folder, so that nothing above the root can be moved while the tree lives.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "launcher/NativeHost/setupmaintenancetree.h"

namespace QuenfoldFullPurgeNative {

// The bounds of one profile tree: objects, and bytes per file and in all. Only tests of the
// bounds themselves choose others.
struct ProfileLimits {
  std::uint64_t objects = 500000;
  std::uint64_t bytes = 68719476736ull;  // 64 GiB
};

// `root` is a drive-absolute, lexically normal path; `sid` the original user, whom the calling
// thread must impersonate. With deleteAccess the objects' handles carry DELETE. A failure
// leaves no handle open.
QuenfoldSetupMaintenance::Tree scanProfile(const std::wstring& root, PSID sid, bool deleteAccess,
                                           const ProfileLimits& limits = {});

}  // namespace QuenfoldFullPurgeNative
