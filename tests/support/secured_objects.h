// Files and folders born with a chosen security descriptor, for the tests of owner and DACL
// checks on open handles.
#pragma once

#include <windows.h>

#include <string>

#include "src/client/launcherhandle.h"

namespace quenfold::testing {

// Creates a new file or folder at `path` with the descriptor of `sddl` (whatever its owner:
// SeRestorePrivilege is enabled for the creation) and opens it with `access`, sharing read and
// delete. An invalid handle when any step fails. The caller's identity must be allowed to
// assign the owner and open the object (LocalSystem is).
QuenfoldLauncher::Handle createSecured(const std::wstring& path, const std::wstring& sddl, bool directory,
                                       DWORD access = READ_CONTROL);

// The object's owner, group and DACL as SDDL (the object itself, not a link's target); empty
// when it cannot be opened or read.
std::wstring sddlOf(const std::wstring& path, bool directory);

}  // namespace quenfold::testing
