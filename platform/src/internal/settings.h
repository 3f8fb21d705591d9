// Machine settings that tests use to steer the stand-in (a capped free space, a failing
// event source, ...): one file per setting under M/machine/settings/, its content the value.
#pragma once
#include <optional>
#include <string>

namespace standin {
// The setting's value with surrounding blanks and line ends removed; none when unset.
std::optional<std::string> machineSetting(const std::string& name);
// Whether a setting's process selector names this process: "pid:<decimal pid>",
// "image:<file name of the process's image>" (ASCII case ignored) or "command:<text>" (the
// process's command line contains the text).
bool selectsThisProcess(const std::string& selector);
}  // namespace standin
