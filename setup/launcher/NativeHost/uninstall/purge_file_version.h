// NTFS file versions: what stands in for a content digest where a root is inventoried without
// reading any file (the setup cache). A file's version is its identity, attributes and size
// with the USN of its last change in the volume's change journal; any write, rename,
// attribute, descriptor or stream change gives it a new USN. A RootCapture binds one walk to
// one journal, so that a journal deleted and re-created while the walk ran is caught. The
// journal is only read, never created, enlarged or deleted.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "src/client/launcherhandle.h"

namespace PurgeFileVersion {

#ifdef __MINGW32__
// This toolchain's headers carry the version-0 journal data and the version-2 record under
// their first names.
using JournalData = USN_JOURNAL_DATA;
using RecordHeader = USN_RECORD;
#else
using JournalData = USN_JOURNAL_DATA_V0;
using RecordHeader = USN_RECORD_V2;
#endif

struct Version {
  std::uint32_t volumeSerial = 0;
  std::uint32_t fileIndexHigh = 0;
  std::uint32_t fileIndexLow = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint64_t journalId = 0;  // 0 in a version read outside a capture
  std::int64_t usn = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// The volume that holds `path`, opened by its volume GUID path for queries.
QuenfoldLauncher::Handle volumeFor(const std::wstring& path);
// The volume's active change journal; a volume without one fails.
JournalData journal(HANDLE volume);
// The version of a single-link regular file; the handle needs FILE_READ_ATTRIBUTES only.
Version record(HANDLE file);
// Raises unless the journal is still the one with `journalId` and every captured USN lies
// below its next USN.
void generation(std::uint64_t journalId, const JournalData& current, std::int64_t highestUsn);

class RootCapture {
 public:
  explicit RootCapture(const std::wstring& root);
  RootCapture(const RootCapture&) = delete;
  RootCapture& operator=(const RootCapture&) = delete;

  // Safe for concurrent calls from the walk's workers.
  Version capture(HANDLE file);
  // The terminal validation, once, after every capture.
  void finish();

  QuenfoldLauncher::Handle volume;
  JournalData journal{};
  std::uint32_t volumeSerial = 0;
  std::atomic<std::int64_t> highestUsn{0};
  bool finished = false;
};

}  // namespace PurgeFileVersion
