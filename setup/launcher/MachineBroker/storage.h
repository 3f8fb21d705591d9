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
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/machinestorage.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherrelease.h"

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

// The SHA-256 digest of the bytes (entropies, manifests).
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// The text of a Windows path as "\\?\" + the path with '/' turned into '\'; the path must
// begin with a drive letter, ':' and '\'.
std::wstring extendedMachinePath(const std::wstring& path);

}  // namespace Detail

namespace Windows {

struct MachinePaths {
  std::wstring root;  // <ProgramFiles>\Quenfold
};

// From the known Program Files folder; "Machine known folder" when it is unavailable.
MachinePaths machinePaths();

}  // namespace Windows

using Pins = std::span<const std::string_view>;

struct ReleaseIdentity {
  std::int64_t releaseSequence = 0;
  std::array<std::uint8_t, 32> manifestSha256{};  // of the manifest bytes exactly as read
  std::string buildId;
};

struct InstalledRelease {
  std::string versionId;
  std::int64_t releaseSequence = 0;
  std::array<std::uint8_t, 32> manifestSha256{};
  std::string buildId;
};

// One pinned release bundle. Every object it opened stays open in `handles` with read sharing
// only, so nothing it proved can be replaced, moved or deleted until it is destroyed.
struct PinnedInstallation {
  std::wstring payloadDirectory;
  std::string activeVersionId;  // empty for the seed
  ReleaseIdentity release;
  std::vector<std::uint8_t> manifest;
  std::vector<std::uint8_t> signature;
  std::vector<QuenfoldLauncher::Handle> handles;  // in the order opened
  std::set<std::wstring> pinnedDirectories;
  std::optional<std::wstring> authorityRoot;  // every object is judged against it

  PinnedInstallation() = default;
  PinnedInstallation(const PinnedInstallation&) = delete;
  PinnedInstallation& operator=(const PinnedInstallation&) = delete;
  PinnedInstallation(PinnedInstallation&&) = default;
  PinnedInstallation& operator=(PinnedInstallation&&) = default;

  // Opens the object without following a reparse point, proves it is exactly `path` and
  // that its owner and DACL pass the machine authority for `role`, and keeps it.
  HANDLE pin(const std::wstring& path, bool directory, QuenfoldMachineStorage::ObjectRole role);
  // A sealed directory is pinned again at every visit; any other only once.
  void pinDirectory(const std::wstring& path, QuenfoldMachineStorage::ObjectRole role, bool streams);
  // The path and every folder above it up to its volume root, judged against the authority root.
  void pinAncestors(const std::wstring& path);
  // Pins the file and its folders, then reads at most `bound` bytes of it.
  std::vector<std::uint8_t> readFile(const std::wstring& path, std::uint64_t bound);
};

// The launcher seed of the installation, pinned until the owner is destroyed.
class PinnedSeed {
 public:
  explicit PinnedSeed(std::unique_ptr<PinnedInstallation> bundle) : bundle_(std::move(bundle)) {}
  const std::wstring& payloadDirectory() const { return bundle_->payloadDirectory; }
  const ReleaseIdentity& release() const { return bundle_->release; }

 private:
  std::unique_ptr<PinnedInstallation> bundle_;
};

// Only the unnamed data stream may exist on the object.
void refuseStreams(const std::wstring& path);
// The whole file, at most `bound` bytes, read in pieces of 128 KiB.
std::vector<std::uint8_t> read(HANDLE file, std::uint64_t bound);
// The file's size and SHA-256 equal the manifest entry's.
void hash(HANDLE file, const QuenfoldLauncher::ReleaseFile& entry);

// Verifies both signed pairs and the rules between them; the identity of the current release.
ReleaseIdentity verifyInstalledRelease(std::span<const std::uint8_t> currentManifest,
                                       std::span<const std::uint8_t> currentSignature,
                                       std::span<const std::uint8_t> highWaterManifest,
                                       std::span<const std::uint8_t> highWaterSignature,
                                       const QuenfoldLauncher::ReleasePolicy& policy);
// Pins and proves <bundleFolder>\payload against the bundle's loaded manifest: every file
// hashed, every executable's publisher pinned, nothing else present.
void pinPayload(PinnedInstallation& bundle, const std::wstring& bundleFolder, const QuenfoldLauncher::ReleasePolicy& policy,
                Pins pins);
// The active launcher bundle named by <root>\launcher\current.json, pinned into `bundle`.
PinnedInstallation pinInstallation(PinnedInstallation bundle, const Windows::MachinePaths& paths,
                                   const QuenfoldLauncher::ReleasePolicy& policy, Pins pins);

// The machine writer only, while `parent` still runs.
PinnedSeed pinSetupSeed(const QuenfoldLauncher::ReleasePolicy& policy, Pins pins, HANDLE parent);
// The installed launcher's active release; pinned only while the call runs.
InstalledRelease readBackLauncher(const QuenfoldLauncher::ReleasePolicy& policy, Pins pins, HANDLE parent);

}  // namespace QuenfoldBroker
