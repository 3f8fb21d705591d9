// The records the writers of an installation root leave behind, read strictly: the plain
// journal of the current step, the protected first-install marker and the protected staging
// intents that carry a bundle's signed manifest before its bytes arrive. From them maintenance
// decides which partially written bundles belong to an authenticated attempt. Everything here
// only reads the inventory; every refusal ends the admission.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/NativeHost/setupmaintenancebundles.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupMaintenance {

inline constexpr std::uint64_t kJournalBound = 4096;
inline constexpr std::uint64_t kProtectedRecordBound = 16384;    // current.json, initial-install.json
inline constexpr std::uint64_t kIntentFileBound = 37748736;      // one staging intent file
inline constexpr std::uint64_t kIntentRecordBound = 25165824;    // its decoded record
inline constexpr std::uint64_t kIntentAggregateBound = 67108864;  // all intent files of a root
inline constexpr std::size_t kIntentObjects = 128;

// A flat JSON record: one value whose members hold no nested value, each key once.
nlohmann::json metadata(std::span<const std::uint8_t> bytes, std::uint64_t bound);

struct InstallationJournal {
  std::string operation;
  std::string versionId;
};

// {"operation": string, "versionId": version id}, exactly; the operation is not judged here.
InstallationJournal updateJournal(std::span<const std::uint8_t> bytes);

// The protected first-install marker at `path`, bound to the installation root `root` (the full
// path the writers bound it to).
InstallationJournal initialJournal(const Tree& tree, const std::wstring& root, const std::string& path);

// Canonical Base64: padded, no '=' but the padding, at most `bound` bytes once decoded.
std::vector<std::uint8_t> intentBase64(const std::string& text, std::uint64_t bound);

// The installation root of `name` under the product root, as its protected files bind it.
std::wstring installationRoot(const std::wstring& productRoot, const std::string& name);

// Admits the staging intents of the root `name` and the stages and moved bundles they own;
// returns the ids of the published intents.
std::set<std::string> pendingInstallations(const Tree& tree, const std::wstring& productRoot, const std::string& name,
                                           const QuenfoldLauncher::ReleasePolicy& policy, AdmittedSet& admitted);

// Admits a partially written bundle under `stage` (no trailing '/') that agrees with the
// authenticated manifest and signature: only listed objects, none longer than listed, and
// metadata files that are prefixes of the authenticated ones. Payload bytes may be incomplete.
void partialEnvelope(const Tree& tree, const std::string& stage, const QuenfoldLauncher::VerifiedRelease& release,
                     std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> signature,
                     AdmittedSet& admitted);

// partialEnvelope against the installed launcher seed's own manifest and signature.
void partialBootstrap(const Tree& tree, const std::string& stage, const QuenfoldLauncher::VerifiedRelease& seed,
                      AdmittedSet& admitted);

}  // namespace QuenfoldSetupMaintenance
