// The retirement of the uninstall's staging folder. The controller runs from that folder and
// cannot delete its own image, so before any worker runs it starts the system's PowerShell,
// hidden, with a fixed script that proves the folder and the controller, answers "READY1" in
// gc.ready, waits for the controller to exit and then deletes exactly the files the controller
// listed in cleanup-manifest.json, and the folder. Without a manifest it deletes nothing: the
// controller writes one only after a successful uninstall.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>

#include "src/client/launcherhandle.h"

namespace QuenfoldIntegratedPurgeRetirement {

inline constexpr const wchar_t* kReadyFile = L"gc.ready";
inline constexpr const wchar_t* kManifestFile = L"cleanup-manifest.json";
// The script's own readiness file and the controller's manifest carry this descriptor; the
// script sets it (its text is in the fixed script) and both sides check it with privateAcl.
inline constexpr const wchar_t* kRetirementSddl = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr std::size_t kManifestEntries = 128;
// The longest -EncodedCommand text the start passes (Windows' command line holds 32767).
inline constexpr std::size_t kEncodedCommandLimit = 27999;

// Standard Base64 without line breaks.
std::wstring base64(std::span<const std::uint8_t> bytes);

// The whole script: the five header lines, then the fixed body.
std::wstring script(const std::wstring& stage, DWORD controllerId, std::uint64_t created, const std::string& imageHash);

// The PowerShell command line for a script; refused when the encoded script passes its bound.
std::wstring commandLine(const std::wstring& powershell, const std::wstring& script);

// Starts the retirement script for the staging folder the controller runs from (its proven
// folder) and returns its process once it has answered "READY1".
QuenfoldLauncher::Handle start(const std::wstring& staging);

// Writes the manifest of every file the staging folder holds now; called once, after the purge.
void commitSuccess(const std::wstring& staging);

}  // namespace QuenfoldIntegratedPurgeRetirement
