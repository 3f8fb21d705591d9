// What an installation consists of, and the proof that a folder holds exactly that. The
// inventory is every "installation/" file of a release with its size and digest, the
// directories those files imply and the total, after the fixed rules on which files may be
// there and which must. A pinned tree opens every ancestor, directory and file of a folder
// without following reparse points, tests owners and DACLs, hashes the files, enumerates
// every listed directory so that nothing unlisted is there, and keeps every handle open
// (read sharing only) so that what it proved cannot change while it lives.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "launcher/NativeHost/machinestorage.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupInstallation {

struct Inventory {
  std::vector<QuenfoldLauncher::ReleaseFile> files;  // paths relative to the installation root
  std::set<std::string> paths;                       // file paths, ASCII letters lowered
  std::set<std::string> directories{std::string()};  // implied directories, lowered; "" is the root
  std::int64_t total = 0;

  // The bootstrap files equal the signed launcher release exactly.
  void requireLauncherBootstrap(const QuenfoldLauncher::VerifiedRelease& launcher) const;
};

Inventory inventory(const QuenfoldLauncher::VerifiedRelease& release);

class PinnedTree {
 public:
  PinnedTree(const std::wstring& root, const Inventory& inventory, const std::wstring& sealedBase, bool installed,
             DWORD rootSharing, const std::wstring& sharedAncestor);
  PinnedTree(const PinnedTree&) = delete;
  PinnedTree& operator=(const PinnedTree&) = delete;

  // The pinned handle of an inventory file; std::out_of_range for any other path.
  HANDLE at(const std::string& path) const { return files_.at(index_.at(path)).get(); }
  const std::wstring& root() const { return root_; }
  const BY_HANDLE_FILE_INFORMATION& identity() const { return identity_; }
  void keepPublisher(QuenfoldLauncher::Handle handle) { publishers_.push_back(std::move(handle)); }

 private:
  std::wstring root_;
  std::vector<QuenfoldLauncher::Handle> directories_;
  std::vector<QuenfoldLauncher::Handle> files_;
  std::vector<QuenfoldLauncher::Handle> publishers_;
  std::map<std::string, std::size_t> index_;
  BY_HANDLE_FILE_INFORMATION identity_{};
};

// The tag that ties the broker's service entry to one installation folder, one broker
// image and one launcher manifest: 64 lower-case hexadecimal digits.
std::wstring correlationTag(const BY_HANDLE_FILE_INFORMATION& identity, const Inventory& inventory);
// The domain label of the tag (32 printable ASCII bytes); the maintenance engine computes
// the same tag and must use the same label.
inline constexpr char kCorrelationLabel[33] = "Quenfold SCM correlation tag v1.";

// "\\?\" + the path with '/' turned into '\'; the path must be local, absolute and normal.
std::wstring canonical(const std::wstring& path);
QuenfoldLauncher::Handle open(const std::wstring& path, bool directory, DWORD access, DWORD sharing);
BY_HANDLE_FILE_INFORMATION identity(HANDLE handle);
void requireAuthority(HANDLE handle, QuenfoldMachineStorage::ObjectRole role);
std::string hash(HANDLE file, std::int64_t size);
void streams(const std::wstring& path);
std::vector<std::uint8_t> readMetadata(HANDLE file, std::int64_t maximum);
std::string digest(std::span<const std::uint8_t> bytes);
void require(bool condition, const char* message);

// Joins a relative path of the inventory ('/'-separated narrow text) to a root.
std::wstring joinRelative(const std::wstring& root, const std::string& relative);

}  // namespace QuenfoldSetupInstallation
