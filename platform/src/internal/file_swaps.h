// Another writer between a copy and its check: a machine setting makes the stand-in replace
// the bytes of a newly created file the moment the handle that created it closes, as a
// process with write access to the file could on Windows between that close and the next
// open. Tests use it to show that a copy is proved by its own bytes, not by its making.
//
// Setting (M/machine/settings/<name>), read at each creation:
//   swap-created-file  two lines: a pattern of the created file's Windows path ('*' and '?',
//                      case ignored, e.g. "C:\Program Files\QuenfoldUninstall-*\Quenfold.Setup.exe"),
//                      then the host path of the file whose bytes replace the created file's
//                      contents. Every process of the machine obeys it; the file keeps its
//                      identity, descriptor and attributes. Named streams are never swapped.
#pragma once

#include <optional>
#include <string>

#include "internal/paths.h"

namespace standin {
// The host path of the replacement for a file created at `created`; none when no swap is set
// for it.
std::optional<std::string> swapSourceFor(const WindowsPath& created);
// Replaces the contents of the open file `fd` with the bytes of the host file `source`.
void swapContents(int fd, const std::string& source);
}  // namespace standin
