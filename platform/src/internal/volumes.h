// Volumes of the machine and their change journals. Each drive is one volume with a volume
// GUID and a journal record {id, state}, kept in M/machine/volumes/<drive>.json and made on
// first use with an active journal. A file's USN is the kernel's change time in nanoseconds,
// which moves whenever its data, size, name, descriptor or streams change; the journal's
// NextUsn is the present time, above every USN handed out.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "internal/handles.h"
#include "internal/sharing.h"

namespace standin {

enum class JournalState { Absent, Active, Deleting };

struct VolumeRecord {
  std::wstring guid;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
  std::uint64_t journalId = 0;
  JournalState journal = JournalState::Active;
  std::int64_t firstUsn = 0;  // the journal's first USN: when it was created
};

// The volume of a drive the machine has (C: or H:), made on first use.
VolumeRecord volumeRecord(wchar_t drive);

// For tests: what the administrator's fsutil would do to a drive's journal. Deleting leaves
// it Deleting (the delete still running) or Absent; recreating gives it a new id.
void deleteJournal(wchar_t drive, bool finished);
std::uint64_t recreateJournal(wchar_t drive);

// What a handle opened on "\\?\Volume{GUID}" or "\\.\X:" names.
struct VolumeObject : Object {
  explicit VolumeObject(wchar_t d) : drive(d) {}
  ObjectKind kind() const override { return ObjectKind::Other; }
  wchar_t drive;
};

// CreateFileW of a volume name: `handled` is false for any other name.
HANDLE openVolume(const std::wstring& name, DWORD access, DWORD share, DWORD disposition,
                  const SECURITY_ATTRIBUTES* attributes, bool& handled);

// The file index GetFileInformationByHandle reports and a USN record's file reference holds.
inline ULONGLONG fileIndexOf(const ObjectKey& key) {
  return (static_cast<ULONGLONG>(key.generation) << 32) ^ static_cast<ULONGLONG>(key.inode);
}

struct FileObject;
// Whether the file may grow by `growth` bytes: 112 when drive C:'s volume has a capacity (the
// machine setting "disk-capacity-bytes") that its files would then pass.
DWORD roomToGrow(const FileObject& file, std::uint64_t growth);

// The present time in nanoseconds since 1970, the clock file change times are taken from.
std::int64_t presentUsn();

}  // namespace standin
