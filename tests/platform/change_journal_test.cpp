// Volumes and their change journals: mount points and volume names, opening a volume, the
// journal query with its states, and the USN record of a file, whose USN moves with every
// change of its data, name, descriptor or streams.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/volumes.h"
#include "platform/file_fixture.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using filetest::FileTest;
using quenfold::testing::assumeIdentity;

struct OwnedHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

class ChangeJournal : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    assumeIdentity("system");
  }
  static std::wstring volumeName(const wchar_t* mount) {
    wchar_t name[64] = {};
    EXPECT_TRUE(GetVolumeNameForVolumeMountPointW(mount, name, 64)) << GetLastError();
    return name;
  }
  static HANDLE openVolume() {
    std::wstring name = volumeName(L"C:\\");
    name.pop_back();
    return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // The journal query's error, or 0 with the data.
  static DWORD query(HANDLE volume, USN_JOURNAL_DATA_V0& data) {
    DWORD returned = 0;
    if (!DeviceIoControl(volume, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof data, &returned, nullptr))
      return GetLastError();
    EXPECT_EQ(returned, sizeof data);
    return 0;
  }
  static USN_RECORD_V2 record(HANDLE file, std::wstring* name = nullptr) {
    const READ_FILE_USN_DATA versions{2, 2};
    alignas(8) BYTE buffer[4096] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(file, FSCTL_READ_FILE_USN_DATA, const_cast<READ_FILE_USN_DATA*>(&versions),
                                sizeof versions, buffer, sizeof buffer, &returned, nullptr))
        << GetLastError();
    USN_RECORD_V2 header{};
    std::memcpy(&header, buffer, offsetof(USN_RECORD_V2, FileName));
    EXPECT_EQ(header.RecordLength, returned);
    if (name != nullptr)
      name->assign(reinterpret_cast<const WCHAR*>(buffer + header.FileNameOffset), header.FileNameLength / sizeof(WCHAR));
    return header;
  }
  static USN usnOf(const std::wstring& path) {
    OwnedHandle file{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr)};
    EXPECT_NE(file.h, INVALID_HANDLE_VALUE) << GetLastError();
    return record(file.h).Usn;
  }
};

TEST_F(ChangeJournal, EveryDriveIsOneVolumeMountedAtItsRoot) {
  wchar_t mount[16] = {};
  ASSERT_TRUE(GetVolumePathNameW(L"C:\\Program Files\\Missing\\x.bin", mount, 16));
  EXPECT_EQ(std::wstring(mount), L"C:\\");
  ASSERT_TRUE(GetVolumePathNameW(L"\\\\?\\C:\\Program Files", mount, 16));
  EXPECT_EQ(std::wstring(mount), L"\\\\?\\C:\\");
  EXPECT_FALSE(GetVolumePathNameW(L"C:\\Program Files", mount, 3));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  const std::wstring name = volumeName(L"C:\\");
  EXPECT_EQ(name.size(), 49u);
  EXPECT_EQ(name.substr(0, 11), L"\\\\?\\Volume{");
  EXPECT_EQ(name.back(), L'\\');
  EXPECT_EQ(volumeName(L"\\\\?\\C:\\"), name);
  EXPECT_EQ(volumeName(name.c_str()), name);
  EXPECT_NE(volumeName(L"H:\\"), name);

  wchar_t out[64];
  const struct {
    const wchar_t* mount;
    DWORD error;
  } refused[] = {{L"C:", ERROR_INVALID_NAME}, {L"C:\\Program Files\\", ERROR_NOT_A_REPARSE_POINT},
                 {L"C:\\Nowhere\\", ERROR_FILE_NOT_FOUND}};
  for (const auto& c : refused) {
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(c.mount, out, 64)) << c.mount;
    EXPECT_EQ(GetLastError(), c.error) << c.mount;
  }
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(L"C:\\", out, 49));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(ChangeJournal, VolumeOpensForReadingAreForAdministrators) {
  OwnedHandle volume{openVolume()};
  ASSERT_NE(volume.h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD volumeSerial = 0;
  ASSERT_TRUE(GetVolumeInformationByHandleW(volume.h, nullptr, 0, &volumeSerial, nullptr, nullptr, nullptr, 0));
  put("Program Files/a.bin");
  OwnedHandle file{filetest::openPath(L"C:\\Program Files\\a.bin", FILE_READ_ATTRIBUTES, FILE_SHARE_READ)};
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(file.h, &info));
  EXPECT_EQ(volumeSerial, info.dwVolumeSerialNumber);

  // The file system holds its volume open for reading and writing.
  std::wstring name = volumeName(L"C:\\");
  name.pop_back();
  EXPECT_EQ(filetest::openError(name, GENERIC_READ, FILE_SHARE_READ), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(filetest::openError(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  assumeIdentity("player");
  EXPECT_EQ(filetest::openError(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(filetest::openError(L"\\\\.\\C:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE),
            static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(ChangeJournal, QueryAnswersTheActiveJournalOnly) {
  put("Program Files/a.bin");
  const USN before = usnOf(L"C:\\Program Files\\a.bin");
  OwnedHandle volume{openVolume()};
  USN_JOURNAL_DATA_V0 data{};
  ASSERT_EQ(query(volume.h, data), 0u);
  EXPECT_NE(data.UsnJournalID, 0u);
  EXPECT_GT(data.NextUsn, before) << "the next USN lies above every USN handed out";
  EXPECT_LE(data.FirstUsn, data.NextUsn);

  // Only the 56-byte record is answered.
  BYTE small[sizeof(USN_JOURNAL_DATA_V0) - 1];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(volume.h, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, small, sizeof small, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  standin::deleteJournal(L'C', false);
  EXPECT_EQ(query(volume.h, data), static_cast<DWORD>(ERROR_JOURNAL_DELETE_IN_PROGRESS));
  standin::deleteJournal(L'C', true);
  EXPECT_EQ(query(volume.h, data), static_cast<DWORD>(ERROR_JOURNAL_NOT_ACTIVE));
  const auto id = standin::recreateJournal(L'C');
  USN_JOURNAL_DATA_V0 again{};
  ASSERT_EQ(query(volume.h, again), 0u);
  EXPECT_EQ(again.UsnJournalID, id);
  EXPECT_NE(again.UsnJournalID, data.UsnJournalID);

  // A file handle is no volume.
  OwnedHandle file{filetest::openPath(L"C:\\Program Files\\a.bin", FILE_READ_ATTRIBUTES, FILE_SHARE_READ)};
  EXPECT_EQ(query(file.h, data), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(ChangeJournal, FileRecordNamesTheFileAndItsIdentity) {
  put("Program Files/Quenfold/Setup.dll", "x");
  OwnedHandle file{filetest::openPath(L"C:\\Program Files\\Quenfold\\Setup.dll", FILE_READ_ATTRIBUTES, FILE_SHARE_READ)};
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(file.h, &info));
  std::wstring name;
  const USN_RECORD_V2 header = record(file.h, &name);
  EXPECT_EQ(header.MajorVersion, 2);
  EXPECT_EQ(header.FileReferenceNumber, (static_cast<DWORDLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  EXPECT_EQ(header.FileAttributes, info.dwFileAttributes);
  EXPECT_EQ(header.FileNameOffset, offsetof(USN_RECORD_V2, FileName));
  EXPECT_EQ(name, L"Setup.dll");
  EXPECT_GE(header.Usn, 0);
  OwnedHandle folder{filetest::openPath(L"C:\\Program Files\\Quenfold", FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)};
  BY_HANDLE_FILE_INFORMATION parent{};
  ASSERT_TRUE(GetFileInformationByHandle(folder.h, &parent));
  EXPECT_EQ(header.ParentFileReferenceNumber, (static_cast<DWORDLONG>(parent.nFileIndexHigh) << 32) | parent.nFileIndexLow);

  // Only version-2 records are written; a record needs room.
  const READ_FILE_USN_DATA newer{3, 4};
  BYTE buffer[4096];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(file.h, FSCTL_READ_FILE_USN_DATA, const_cast<READ_FILE_USN_DATA*>(&newer), sizeof newer,
                               buffer, sizeof buffer, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(DeviceIoControl(file.h, FSCTL_READ_FILE_USN_DATA, nullptr, 0, buffer, 60, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// The fault setting spoils exactly the field it names and leaves the rest of the answer as it was.
TEST_F(ChangeJournal, FaultSettingSpoilsOneFieldOfTheAnswer) {
  put("Program Files/Quenfold/Setup.dll", "x");
  OwnedHandle file{filetest::openPath(L"C:\\Program Files\\Quenfold\\Setup.dll", FILE_READ_ATTRIBUTES, FILE_SHARE_READ)};
  const USN_RECORD_V2 sound = record(file.h);
  const std::wstring soundVolume = volumeName(L"C:\\");
  const auto answer = [&](USN_RECORD_V2& header) {
    const READ_FILE_USN_DATA versions{2, 2};
    alignas(8) BYTE buffer[4096] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(file.h, FSCTL_READ_FILE_USN_DATA, const_cast<READ_FILE_USN_DATA*>(&versions),
                                sizeof versions, buffer, sizeof buffer, &returned, nullptr));
    std::memcpy(&header, buffer, offsetof(USN_RECORD_V2, FileName));
    return returned;
  };
  const struct {
    const char* fault;
    DWORD returned;
    WORD majorVersion;
    WORD nameLength;
    DWORDLONG reference;
    std::wstring volume;
  } cases[] = {
      {"short-record", offsetof(USN_RECORD_V2, FileName) - 1, 2, sound.FileNameLength, sound.FileReferenceNumber,
       soundVolume},
      {"record-version", sound.RecordLength, 3, sound.FileNameLength, sound.FileReferenceNumber, soundVolume},
      {"name-length", sound.RecordLength, 2, static_cast<WORD>(sound.RecordLength - sound.FileNameOffset + 2),
       sound.FileReferenceNumber, soundVolume},
      {"file-reference", sound.RecordLength, 2, sound.FileNameLength, sound.FileReferenceNumber ^ 1, soundVolume},
      {"volume-name", sound.RecordLength, 2, sound.FileNameLength, sound.FileReferenceNumber,
       soundVolume.substr(0, soundVolume.size() - 1)},
  };
  for (const auto& c : cases) {
    quenfold::testing::setMachineSetting(machine(), "change-journal-fault", c.fault);
    USN_RECORD_V2 header{};
    EXPECT_EQ(answer(header), c.returned) << c.fault;
    EXPECT_EQ(header.MajorVersion, c.majorVersion) << c.fault;
    EXPECT_EQ(header.FileNameLength, c.nameLength) << c.fault;
    EXPECT_EQ(header.FileReferenceNumber, c.reference) << c.fault;
    EXPECT_EQ(header.Usn, sound.Usn) << c.fault;
    EXPECT_EQ(volumeName(L"C:\\"), c.volume) << c.fault;
  }
}

TEST_F(ChangeJournal, UsnMovesWithEveryChangeOfTheFile) {
  const std::wstring path = L"C:\\Program Files\\a.bin";
  put("Program Files/a.bin", "alpha");
  USN last = usnOf(path);
  EXPECT_EQ(usnOf(path), last) << "reading changes nothing";
  const auto changed = [&](const char* what) {
    const USN now = usnOf(path);
    EXPECT_GT(now, last) << what;
    last = now;
  };
  {
    OwnedHandle file{filetest::openPath(path, GENERIC_WRITE, 0)};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.h, "beta", 4, &written, nullptr));
  }
  changed("data");
  {
    OwnedHandle file{filetest::openPath(path, WRITE_DAC, 0)};
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_EQ(SetSecurityInfo(file.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(descriptor);
  }
  changed("descriptor");
  {
    OwnedHandle stream{filetest::openPath(path + L":Zone.Identifier", GENERIC_WRITE, 0, CREATE_NEW)};
    ASSERT_NE(stream.h, INVALID_HANDLE_VALUE) << GetLastError();
  }
  changed("stream");
  {
    OwnedHandle file{filetest::openPath(path, DELETE, 0)};
    const std::wstring target = L"C:\\Program Files\\b.bin";
    std::vector<std::uint64_t> storage((offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(WCHAR)) / 8 + 1);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
    ASSERT_TRUE(SetFileInformationByHandle(file.h, FileRenameInfo, info, static_cast<DWORD>(storage.size() * 8)))
        << GetLastError();
  }
  EXPECT_GT(usnOf(L"C:\\Program Files\\b.bin"), last) << "name";
}

}  // namespace
