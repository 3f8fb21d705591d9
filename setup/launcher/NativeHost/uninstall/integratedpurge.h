// The integrated uninstall's claim on the command line: the first dispatch of the host.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace QuenfoldIntegratedPurge {

// No value unless argv[1] is one of the five uninstall words; a claimed command line is
// run here (or fails here) and never reaches another parser.
std::optional<int> tryRun(std::span<const std::wstring_view> arguments);

// The bootstrap's process id as `--uninstall-controller` carries it: canonical decimal, not 0
// and not this process's own id.
std::uint32_t parentId(std::wstring_view text);

}  // namespace QuenfoldIntegratedPurge
