// The machine cache: the folder under <ProgramFiles>\QuenfoldSetup\runtime into which the
// elevated staging copy writes and seals the payload, and the lease that keeps a cache and
// every folder above it open. While a lease holds a cache, nothing in it can be written,
// moved, deleted or added to a pinned folder's set of checked names unnoticed: pinned
// objects are opened without delete sharing and (except Program Files itself) without write
// sharing. Both the staging copy and the original check a cache through a lease of their
// own. Every refusal here is a release predicate failure with its own site; a folder that
// cannot be listed is a std::filesystem::filesystem_error with the listing's code.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupchannel.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherrelease.h"

struct Extraction {
  std::wstring directory;
  QuenfoldSetupBootstrap::CacheIdentity cache{};
};

class Lease {
 public:
  Lease() = default;
  explicit Lease(std::wstring programFiles) : root(std::move(programFiles)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Pins one directory (nothing when that exact path text is pinned already).
  void pin(const std::wstring& path, bool checkStreams);
  // Pins the path and every folder above it, from the volume root down; streams are
  // checked on the path itself only.
  void pinAncestors(const std::wstring& path);
  // The cache holds exactly the release's files with their sizes and digests; extra
  // folders are pinned (and later held to the sealed test), anything else is refused.
  void payload(const std::wstring& cache, const QuenfoldLauncher::VerifiedRelease& release);
  // Every pinned object is owned and protected as its role under this cache demands.
  void requireMachineAuthority(const std::wstring& cache);

  std::vector<QuenfoldLauncher::Handle> handles;
  std::map<std::wstring, std::size_t> index;  // directories only, by exact path text
  std::wstring root;                          // Program Files: the one object pinned with write sharing
};

namespace QuenfoldMachineCache {
// SHA-256 as 64 lower-case hexadecimal characters.
std::string digest(std::span<const std::uint8_t> bytes);
// The cache's folder name of a GUID, in the channel's byte layout.
QuenfoldSetupBootstrap::CacheIdentity identityOf(const GUID& guid);
// The extraction with its liveness check given as a call (the channel's requireLive on
// the road), so that the stages can be run without a peer.
Extraction extract(Lease& lease, const QuenfoldSetupArchive::Archive& archive, const std::function<void()>& requireLive,
                   const wchar_t*& stage);
}  // namespace QuenfoldMachineCache

// Creates, writes, seals and re-verifies a new cache folder; names each step in `stage`.
Extraction extract(Lease& lease, const QuenfoldSetupArchive::Archive& archive, QuenfoldSetupBootstrap::Channel& channel,
                   const wchar_t*& stage);
