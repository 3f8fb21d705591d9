// The broker's protected installation state and the pinned release bundles of the machine
// updater.
//
// State: the broker service, the launcher and its update helper keep the state of each
// installation root in small DPAPI-protected files (current.json, initial-install.json and
// the staging intents); this system only reads them. A file is a plain JSON envelope whose
// Base64 payload is a DPAPI blob made under an entropy that binds it to its installation
// root and file name; inside is a fixed header and the record. Every refusal is a
// ReleasePredicateFailure; DPAPI, path and casing failures are system errors.
//
// Bundles: a release bundle (the launcher seed, an installed launcher version) is opened
// object by object without following reparse points, each object held open with read
// sharing only, its owner and DACL tested, its manifest verified and its payload hashed and
// compared with the manifest exactly; it stays pinned until its owner is destroyed.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace QuenfoldBroker {

struct MachineInstallState {
  std::string active;
  std::string highest;
  std::optional<std::string> previous;
};

// The payload of a protected state file (the plaintext after its header). `name` is
// "current.json", "initial-install.json" or "staging-intent.json" (every staging intent,
// whatever its own file name); `root` is the installation root that holds the file.
std::vector<std::uint8_t> decodeMachineProtectedState(std::span<const std::uint8_t> envelope, const std::wstring& root,
                                                      std::string_view name);
MachineInstallState parseMachineInstallState(std::span<const std::uint8_t> payload);
// decodeMachineProtectedState under "current.json", then parseMachineInstallState.
MachineInstallState decodeMachineInstallState(std::span<const std::uint8_t> envelope, const std::wstring& root);

namespace Detail {

inline constexpr std::size_t kInstallationStateLabelBytes = 25;
inline constexpr std::uint8_t kInstallationStateLabelMask = 0xA5;

consteval std::array<std::uint8_t, kInstallationStateLabelBytes> maskInstallationStateLabel(
    const char (&text)[kInstallationStateLabelBytes]) {
  std::array<std::uint8_t, kInstallationStateLabelBytes> masked{};
  for (std::size_t i = 0; i < masked.size(); ++i)
    masked[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^ kInstallationStateLabelMask);
  return masked;
}

// The domain label that opens the entropy of every protected state file: 24 printable ASCII
// characters and a zero byte, the same for the three file kinds. The programs that write these
// files (the broker service, the launcher, its update helper, and the state writer of the
// tests) must use exactly these bytes: changing them makes every state file already written
// unreadable. The image keeps the label only masked; installationStateLabel() builds it.
inline constexpr auto kInstallationStateLabel = maskInstallationStateLabel("Quenfold.InstallState.v1");

inline std::array<std::uint8_t, kInstallationStateLabelBytes> installationStateLabel() {
  std::array<std::uint8_t, kInstallationStateLabelBytes> label{};
  volatile std::uint8_t mask = kInstallationStateLabelMask;  // keeps the label from being folded back into one literal
  for (std::size_t i = 0; i < label.size(); ++i) label[i] = static_cast<std::uint8_t>(kInstallationStateLabel[i] ^ mask);
  return label;
}

// SHA-256 of the label, the canonical root upper-cased in UTF-8, a zero byte and the name.
std::array<std::uint8_t, 32> installationStateEntropy(const std::wstring& root, std::string_view name);

// The text upper-cased code point by code point with icu.dll's u_toupper (U+0131 kept), each
// code point keeping its width; an unpaired surrogate refuses the text.
std::wstring invariantUpper(std::wstring text);

}  // namespace Detail
}  // namespace QuenfoldBroker
