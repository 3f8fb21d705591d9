// Embedded evidence: objects of the maintenance-workers root that are preserved test-fixture
// evidence listed in a built-in table, each with an exact copy in the private V11 evidence
// folder. Such an object is no cached worker: it is accepted only when it still matches its
// row, and its copy is opened, proved and kept open for the rest of the purge. The row's
// identity matches only on the machine the evidence was made on, so on any other machine the
// table engages nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldFullPurgeNative {

struct EmbeddedEvidence {
  const char* path;  // relative to the workers root, lower case, '/' separators
  bool directory;
  std::uint64_t size;  // 0 for a directory
  const char* sha256;  // 64 lower-case hex digits; empty for a directory
  std::uint32_t volumeSerial;
  std::uint32_t fileIndexHigh;
  std::uint32_t fileIndexLow;
};

using EvidenceTable = std::span<const EmbeddedEvidence>;

// The seven built-in rows, in search order.
EvidenceTable builtInEvidence();

// The preserved copies of the built-in rows: <ProgramFiles>\QuenfoldPurgeEvidence20261019V11.
std::wstring embeddedEvidenceFolder();

// The object's row (its name compared with ASCII letters folded), null when it has none; a row
// that the object does not match raises.
const EmbeddedEvidence* embeddedEvidence(const QuenfoldSetupMaintenance::Object& object,
                                         EvidenceTable table = builtInEvidence());

// The proven copy of a tabled object in `folder`, open for reading with read sharing only.
QuenfoldLauncher::Handle preservedEvidenceCopy(const std::wstring& folder, const QuenfoldSetupMaintenance::Object& object,
                                               EvidenceTable table = builtInEvidence());

// The preserved copy of `object` under `folder` (same relative name), opened as the object's
// kind, proved sealed under the cache authority and free of alternate streams. Its content is
// for the caller to prove.
QuenfoldLauncher::Handle openPreservedCopy(const std::wstring& folder, const QuenfoldSetupMaintenance::Object& object);

}  // namespace QuenfoldFullPurgeNative
