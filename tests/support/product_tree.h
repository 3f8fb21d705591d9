// Installed product trees on the current stand-in machine, from a few lines of test code: the
// sealed product root with its broker image, launcher seed, broker reservations, local world
// and tools, and the launcher and game installation roots in each state their writers leave
// (signed bundles by the build tree's development release key, protected state files made by
// the state writer). Then the hostile changes an inventory or an admission must refuse.
//
// Everything is written through the stand-in as the product's writers would write it, except
// the hostile changes that no Windows caller could make, which go through the host file
// system. The process must run as LocalSystem (the writers' account: the protected files are
// DPAPI blobs of that account).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/client/launcherhandle.h"
#include "src/client/launcherrelease.h"
#include "support/release_manifest.h"
#include "support/sealed_tree.h"

namespace quenfold::testing {

// The bytes of an image of the product signed by the pinned publisher, made once per process.
// "QuenfoldBroker.exe" (with the product name "QuenfoldBroker"), "Quenfold.Launcher.exe",
// "Quenfold.UpdateHelper.exe" and "roveradavodur.exe" are the built stand-ins of these programs;
// any other name (such as "Quenfold.exe", "Quenfold.Lot1.Provisioner.exe") is a few bytes.
const std::string& signedImage(const std::string& name);

// A signed bundle: the manifest with its signature and the listed files.
struct Bundle {
  SignedManifest manifest;
  std::map<std::string, std::string> files;  // listed path -> bytes
  QuenfoldLauncher::VerifiedRelease release() const;
};

// A launcher bundle ("launcher-closed-pilot", entrypoint "Quenfold.Launcher.exe" and the update
// helper) and a game bundle ("closed-pilot", entrypoint "Quenfold.exe") of a release sequence;
// `build` tells apart two bundles of one sequence.
Bundle launcherBundle(std::int64_t sequence, const std::string& build = "a");
Bundle gameBundle(std::int64_t sequence, const std::string& build = "a");
// The releases of the signed local world (the world server and one data file) and of the tools
// (the provisioner's four files), each of sequence 1 and deleting nothing.
Bundle worldRelease();
Bundle toolsRelease();
// The bundle with its manifest edited and signed again (the files stay as they are).
Bundle withManifest(const Bundle& bundle, const std::function<void(nlohmann::ordered_json&)>& edit);

// The bundle with one listed file put in (or replaced by) these bytes, marked critical or not.
Bundle withListed(Bundle bundle, const std::string& path, const std::string& bytes, bool critical = true);

// The bundle as a launcher seed below an installation root: "bootstrap/launcher/" with the
// manifest, its signature and the listed files under "payload/".
std::map<std::string, std::string> seedFiles(const Bundle& seed);

// The record of a staging intent for the bundle, as its writers make it.
nlohmann::ordered_json intentRecord(const std::string& id, const Bundle& bundle);

// The version id ProductTree::committed installs.
inline const std::string kCommittedVersion(32, '1');

// Relative paths of the installation roots ('/'-separated, as the inventory keys them).
std::string versionPath(const std::string& root, const std::string& id);
std::string stagePath(const std::string& root, const std::string& id);
std::string intentPath(const std::string& root, const std::string& id);

class ProductTree {
 public:
  static constexpr const wchar_t* kRoot = L"C:\\Program Files\\Quenfold";

  // Creates the sealed product root; `machine` is the host folder of the current machine.
  explicit ProductTree(std::filesystem::path machine);
  // The builder of a product root that exists already (as an install left it).
  static ProductTree existing(std::filesystem::path machine);

  // --- the base product ---
  // broker/QuenfoldBroker.exe, the launcher seed under bootstrap/launcher/ and one record in
  // each broker reservation folder, with the broker's exact descriptors.
  ProductTree& base(const Bundle& seed = launcherBundle(12));
  ProductTree& broker();
  ProductTree& seed(const Bundle& bundle);
  ProductTree& reservation(const std::string& folder, const std::string& record);
  // The signed local world under worlds/drune-local-test/ and the tools bundle under tools/.
  ProductTree& world(const Bundle& release = worldRelease());
  ProductTree& tools(const Bundle& release = toolsRelease());

  // --- installation roots (root "launcher" or "game") ---
  // The root with its lock and its three containers.
  ProductTree& root(const std::string& root);
  // A complete bundle directory (a trailing '/' is not given).
  ProductTree& bundle(const std::string& directory, const Bundle& bundle);
  // A bundle being written: the first `manifestBytes` of the manifest (none when 0, the whole
  // signature when complete) and each listed file cut to `payloadBytes` at most.
  ProductTree& partial(const std::string& directory, const Bundle& bundle, std::size_t manifestBytes,
                       std::size_t payloadBytes);
  // current.json of the root.
  ProductTree& state(const std::string& root, const std::string& active, const std::string& highest,
                     const std::optional<std::string>& previous = std::nullopt);
  // initial-install.json and journal.json of the root (each replaces one already there).
  ProductTree& marker(const std::string& root, const std::string& id, const std::string& operation = "initial");
  ProductTree& journal(const std::string& root, const std::string& operation, const std::string& id);
  // A published staging intent of the root for the bundle, or with the record given.
  ProductTree& intent(const std::string& root, const std::string& id, const Bundle& bundle);
  ProductTree& intent(const std::string& root, const std::string& id, const nlohmann::ordered_json& record);
  // "<base>.<token>.tmp" of `bytes` in the root (base "current.json", "journal.json", ...).
  ProductTree& temporary(const std::string& root, const std::string& base, const std::string& token,
                         std::size_t bytes = 16);

  // --- the writer states of an installation root ---
  // Committed: `active` installed as kCommittedVersion and current.
  ProductTree& committed(const std::string& root, const Bundle& active);
  // The first launcher installation before its marker is published: the lock, the empty
  // containers and the marker being written.
  ProductTree& firstLauncherUnpublished();
  // The first launcher installation with its marker for the seed's id: the seed staged
  // (journal "preparing") or already moved to versions/ (journal "prepared").
  ProductTree& firstLauncherStaged(const Bundle& seed, const std::string& id);
  ProductTree& firstLauncherMoved(const Bundle& seed, const std::string& id);
  // The first game installation: a published intent and marker, the bundle moved to versions/
  // under journal "prepared".
  ProductTree& firstGame(const Bundle& bundle, const std::string& id);
  // Interrupted work in a committed root: a published intent with its bundle partly staged
  // under journal "preparing", and a temporary of current.json.
  ProductTree& interrupted(const std::string& root, const Bundle& bundle, const std::string& id);

  // --- hostile changes ---
  ProductTree& stray(const std::string& path, const std::string& bytes = "stray");
  // Deletes a file or an empty folder.
  ProductTree& remove(const std::string& path);
  ProductTree& hardLink(const std::string& path, const std::string& link);
  ProductTree& symbolicLink(const std::string& link, const std::string& target);
  // A directory reparse point at `link` to the directory `target`.
  ProductTree& junction(const std::string& link, const std::string& target);
  ProductTree& namedStream(const std::string& path, const std::string& stream = "extra");
  // A second name of the file at `path` that differs only in letter case, with the same bytes.
  ProductTree& caseAlias(const std::string& path);
  // The same bytes and descriptor under a new file identity.
  ProductTree& newIdentity(const std::string& path);
  ProductTree& descriptor(const std::string& path, const std::wstring& sddl);
  // Rewrites the file's bytes in place (same identity and descriptor).
  ProductTree& rewrite(const std::string& path, const std::string& bytes);
  // A writer holding the file open for writing, and a delete pending on it: both last as long
  // as the returned handle.
  QuenfoldLauncher::Handle holdOpen(const std::string& path) const;
  QuenfoldLauncher::Handle pendingDelete(const std::string& path) const;

  SealedTree& files() { return tree_; }
  std::wstring path(const std::string& relative) const { return tree_.path(relative); }
  std::filesystem::path host(const std::string& relative = {}) const;

 private:
  ProductTree(std::filesystem::path machine, SealedTree tree) : machine_(std::move(machine)), tree_(std::move(tree)) {}
  // A component's release: its manifest, signature and files directly in the folder.
  ProductTree& component(const std::string& folder, const Bundle& release);

  std::filesystem::path machine_;
  SealedTree tree_;
};

}  // namespace quenfold::testing
