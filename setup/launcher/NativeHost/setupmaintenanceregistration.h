// The uninstall registration entry: the one machine-wide key through which Windows lists the
// product and runs its removal. It names the maintenance anchor and nothing else; only SYSTEM
// may change it, and a key that is present but not exactly what registerAnchor writes stops
// every maintenance transaction and every purge. A new entry is written complete under a
// pending sibling key, flushed and verified, and made visible by renaming it.
#pragma once

#include <windows.h>
#include <winreg.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace QuenfoldSetupMaintenance {

inline constexpr const wchar_t* kUninstallParent = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const wchar_t* kRegistrationName = L"Quenfold.Machine";
inline constexpr const wchar_t* kRegistrationKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quenfold.Machine";
inline constexpr const wchar_t* kPendingRegistrationPrefix = L"Quenfold.Machine.pending-";
// Owner SYSTEM, protected: SYSTEM full control, Administrators and Users read, all passed on
// to subkeys. registrationAuthority accepts any descriptor that leaves writing to SYSTEM
// alone, so an entry written by an earlier version with other read grants still verifies; a
// pending key is a leftover of this system only with exactly this one.
inline constexpr const wchar_t* kRegistrationSddl = L"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)(A;CI;KR;;;BU)";

// (major, minor, build, revision) of an executable's fixed file version.
using FileVersion = std::array<std::uint32_t, 4>;

// Writes the entry for `anchor`, replacing an existing valid entry.
void registerAnchor(const std::wstring& anchor, std::span<const std::string_view> pins);
namespace Detail {
// registerAnchor with a step that runs right before the pending key takes the entry's name:
// what another writer could do in that moment (tests only; the product passes none).
void registerAnchor(const std::wstring& anchor, std::span<const std::string_view> pins, void (*beforePublish)());
}  // namespace Detail
// Passes when the entry is absent or exactly valid.
void verifyRegistration(std::span<const std::string_view> pins);
// Whether the key at `path` (below HKEY_LOCAL_MACHINE) is everything the entry must be.
bool completeRegistration(const std::wstring& path, std::span<const std::string_view> pins);
// One bounded, canonical REG_SZ value, without its terminator.
std::wstring registryText(HKEY key, const std::wstring& valueName);
// Fails unless the key's owner and DACL are SYSTEM's alone to change.
void registrationAuthority(HKEY key);
FileVersion readVersion(const std::wstring& executable);
std::wstring formatVersion(const FileVersion& version);

}  // namespace QuenfoldSetupMaintenance
