// The admission of a full removal: the bindings a purge backend proves before it may touch the
// machine (the controller's staging folder it runs from, the physical host it runs on) and the
// backend's constructor, which authenticates the controller and the staged program, binds the
// removal to one interactive user, and then either measures the machine and seals a plan
// (preflight) or reads a sealed plan back and proves it still belongs here (removal).
#pragma once

#include <string>
#include <string_view>

namespace QuenfoldIntegratedPurgeBinding {

// The fixed domain label of the host digest: 26 ASCII bytes hashed before the computer name,
// so that this digest never equals another SHA-256 of the program. Every sealed plan carries
// a digest made with it; changing it makes every plan sealed before the change unusable.
inline constexpr std::string_view kHostLabel = "Quenfold.UninstallHost.v1:";

// The staging directory of the running image: <ProgramFiles>\QuenfoldUninstall-{GUID}, holding
// the image as "Quenfold.Setup.exe"; anything else is refused.
std::wstring coordinator();

// SHA-256 (lower-case hex) of the label and the physical NetBIOS computer name in UTF-16LE.
std::string physicalHostDigest();

}  // namespace QuenfoldIntegratedPurgeBinding
