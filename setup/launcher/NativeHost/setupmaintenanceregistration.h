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

// (major, minor, build, revision) of an executable's fixed file version.
using FileVersion = std::array<std::uint32_t, 4>;

// Writes the entry for `anchor`, replacing an existing valid entry.
void registerAnchor(const std::wstring& anchor, std::span<const std::string_view> pins);
// Passes when the entry is absent or exactly valid.
void verifyRegistration(std::span<const std::string_view> pins);
// One bounded, canonical REG_SZ value, without its terminator.
std::wstring registryText(HKEY key, const std::wstring& valueName);
// Fails unless the key's owner and DACL are SYSTEM's alone to change.
void registrationAuthority(HKEY key);
FileVersion readVersion(const std::wstring& executable);
std::wstring formatVersion(const FileVersion& version);

}  // namespace QuenfoldSetupMaintenance
