// The maintenance anchor: the machine's own copy of the Setup image that installed or last
// maintained the product, kept under the maintenance root in a directory named by the
// SHA-256 of its content. The uninstall registration points Windows at it, so the command
// that removes the product always runs a publisher-pinned image whose bytes can be proven
// from its path alone. Anchors are only ever added; an existing one is verified, never
// repaired or replaced.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "src/client/launcherhandle.h"

namespace QuenfoldSetupMaintenance {

inline constexpr const wchar_t* kAnchorImage = L"Quenfold.Setup.exe";
inline constexpr const wchar_t* kAnchorVersions = L"versions";

// A Setup image whose publisher and role are proven, held open sharing only reading so that
// the image anchored is the image proven. Proving it only reads, so a run can refuse an image
// before it changes anything and anchor it later.
struct ProvenImage {
  QuenfoldLauncher::Handle pinned;
  std::wstring digest;  // lower-case hex SHA-256 of its bytes: the anchor directory's name
};
ProvenImage proveAnchorImage(const std::wstring& image, std::span<const std::string_view> pins);
// Anchors a proven image: copies it unless its anchor exists, then verifies the anchor.
std::wstring persistProvenAnchor(const ProvenImage& image, const std::wstring& maintenanceRoot,
                                 std::span<const std::string_view> pins);

// Makes sure the anchor of the running Setup image exists under `maintenanceRoot` and is
// valid; returns its path (root\versions\<sha256>\Quenfold.Setup.exe).
std::wstring persistAnchor(const std::wstring& maintenanceRoot, std::span<const std::string_view> pins);
// The same for the Setup image at `image`, proven then anchored; persistAnchor passes the
// running one.
std::wstring persistAnchorOf(const std::wstring& image, const std::wstring& maintenanceRoot,
                             std::span<const std::string_view> pins);
// Fails unless `anchor` names a valid anchor under <ProgramFiles>\QuenfoldMaintenance.
void verifyAnchor(const std::wstring& anchor, std::span<const std::string_view> pins);

}  // namespace QuenfoldSetupMaintenance
