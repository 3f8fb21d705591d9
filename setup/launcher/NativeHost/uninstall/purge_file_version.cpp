#include "launcher/NativeHost/uninstall/purge_file_version.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"

namespace PurgeFileVersion {
namespace {
using QuenfoldSetupMaintenance::Detail::fail;
using QuenfoldSetupMaintenance::Detail::require;

constexpr DWORD kPathBuffer = 32768;
constexpr DWORD kRecordBuffer = 4096;
constexpr std::size_t kRecordHead = offsetof(RecordHeader, FileName);
}  // namespace

QuenfoldLauncher::Handle volumeFor(const std::wstring& path) {
  std::vector<wchar_t> mount(kPathBuffer, L'\0');
  if (!GetVolumePathNameW(path.c_str(), mount.data(), kPathBuffer)) fail("Find local version volume", GetLastError());
  std::vector<wchar_t> name(kPathBuffer, L'\0');
  if (!GetVolumeNameForVolumeMountPointW(mount.data(), name.data(), kPathBuffer))
    fail("Resolve local version volume GUID", GetLastError());
  std::wstring volume(name.data());
  require(volume.size() > 1 && volume.back() == L'\\', "Canonical local volume GUID");
  volume.pop_back();
  QuenfoldLauncher::Handle handle{
      CreateFileW(volume.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)};
  if (!handle.valid()) fail("Open existing version volume query only", GetLastError());
  return handle;
}

JournalData journal(HANDLE volume) {
  JournalData data{};
  DWORD returned = 0;
  if (!DeviceIoControl(volume, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof data, &returned, nullptr))
    fail("Query existing volume change journal", GetLastError());
  require(returned >= sizeof data && data.UsnJournalID != 0, "Available existing volume journal only");
  return data;
}

Version record(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) fail("Version file identity", GetLastError());
  require((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
              info.nNumberOfLinks == 1,
          "Version only single-link regular files");

  const WORD versions[2] = {2, 2};  // READ_FILE_USN_DATA: version-2 records only
  std::array<std::uint64_t, kRecordBuffer / sizeof(std::uint64_t)> buffer{};
  DWORD returned = 0;
  if (!DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, const_cast<WORD*>(versions), sizeof versions, buffer.data(),
                       kRecordBuffer, &returned, nullptr))
    fail("Read retained file version", GetLastError());
  require(returned >= kRecordHead && returned <= kRecordBuffer, "Bounded file USN header");
  RecordHeader header{};
  std::memcpy(&header, buffer.data(), std::min<std::size_t>(returned, sizeof header));
  require(header.MajorVersion == 2 && header.RecordLength >= kRecordHead && header.RecordLength <= returned &&
              header.Usn >= 0,
          "Supported complete file USN record");
  require(header.FileNameOffset >= kRecordHead && header.FileNameOffset <= header.RecordLength &&
              header.FileNameLength <= header.RecordLength - header.FileNameOffset && header.FileNameLength % 2 == 0,
          "Bounded file USN name");
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  require(header.FileReferenceNumber == index, "File USN belongs to retained identity");
  return Version{info.dwVolumeSerialNumber,
                 info.nFileIndexHigh,
                 info.nFileIndexLow,
                 info.dwFileAttributes,
                 (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                 0,
                 header.Usn};
}

void generation(std::uint64_t journalId, const JournalData& current, std::int64_t highestUsn) {
  require(current.UsnJournalID == journalId && highestUsn < static_cast<std::int64_t>(current.NextUsn),
          "Stable journal generation covers every captured file version");
}

RootCapture::RootCapture(const std::wstring& root) : volume(volumeFor(root)), journal(PurgeFileVersion::journal(volume.get())) {
  DWORD serial = 0;
  if (!GetVolumeInformationByHandleW(volume.get(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
    fail("Retain inventory journal volume identity", GetLastError());
  volumeSerial = serial;
}

Version RootCapture::capture(HANDLE file) {
  require(!finished, "No version capture after terminal journal validation");
  Version version = record(file);
  require(version.volumeSerial == volumeSerial, "Every captured file belongs to retained journal volume");
  std::int64_t highest = highestUsn.load();
  while (version.usn > highest && !highestUsn.compare_exchange_weak(highest, version.usn)) {
  }
  version.journalId = journal.UsnJournalID;
  return version;
}

void RootCapture::finish() {
  require(!finished, "Single terminal journal validation");
  const std::int64_t highest = highestUsn.load();
  generation(journal.UsnJournalID, PurgeFileVersion::journal(volume.get()), highest);
  finished = true;
}

}  // namespace PurgeFileVersion
