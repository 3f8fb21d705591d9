// New files the uninstall controller writes into its private staging folder for another
// process to read (the bootstrap's acknowledgement, the hand-off acknowledgement, the clean-up
// manifest): owned by Administrators, private to LocalSystem and Administrators, and never an
// object that existed before.
#pragma once

#include <string>

#include "src/client/launcherhandle.h"

namespace QuenfoldFullPurgeNative {

inline constexpr const wchar_t* kControllerAckSddl = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

struct ControllerAckCreation {
  // Open for reading, writing and delete; fails (80) when the file exists.
  static QuenfoldLauncher::Handle file(const std::wstring& path);
};

}  // namespace QuenfoldFullPurgeNative
