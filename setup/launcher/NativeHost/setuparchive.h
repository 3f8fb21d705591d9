// The payload archive that Quenfold.Setup.exe carries in its own resource (RCDATA 201,
// "QFHOST01"): the managed Setup with its runtime at the root and the first installation
// under "installation/". `inspect` checks the archive completely (layout, bounds, names,
// digests, the files the managed Setup needs) before anything uses it; the result is the
// only way the rest of the host sees the payload.
//
// Ownership: the Archive owns its names and vectors; every Entry's data is a view into the
// bytes handed to `inspect`, which for the host are its own image's resource and so stay
// valid for the life of the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/client/launcherrelease.h"

namespace QuenfoldSetupArchive {

using Bytes = std::span<const std::uint8_t>;

struct Entry {
  std::string name;  // as stored, letter case included
  Bytes data;        // the entry's bytes inside the inspected view
};

struct Archive {
  // The archive as a release: entrypoint "Quenfold.Setup.dll", build "embedded-setup",
  // sequence 1, one critical file per entry with its size and digest, in archive order.
  QuenfoldLauncher::VerifiedRelease release;
  std::vector<Entry> entries;  // parallel to release.files
};

inline constexpr std::size_t kMinimumBytes = 12;
inline constexpr std::size_t kMaximumBytes = 1073741824;
inline constexpr std::uint32_t kMaximumEntries = 100000;
inline constexpr std::uint32_t kMaximumNameBytes = 240;

// Parses and checks an archive; every refusal is a ReleasePredicateFailure with a site of
// its own in this unit. Reads each byte once and copies no entry data.
Archive inspect(Bytes bytes);

}  // namespace QuenfoldSetupArchive
