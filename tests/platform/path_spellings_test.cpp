// Calls by path answer alike for every spelling of an object: the exact one (which the
// stand-in opens in one call), another case and a way through a junction (which it looks up
// part by part). Attributes, stream listings and their access check, and the descriptor of an
// open object, also once the object is gone.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "file_fixture.h"
#include "support/identity.h"

namespace {
using filetest::FileTest;
using filetest::openPath;
using quenfold::testing::assumeIdentity;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class PathSpellings : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // Kept.txt: read-only with a named stream; Locked.txt: only SYSTEM may look at it.
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Data", nullptr)) << GetLastError();
    HANDLE stream = openPath(L"C:\\Data\\Kept.txt:Zone", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(stream, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(stream);
    ASSERT_TRUE(SetFileAttributesW(L"C:\\Data\\Kept.txt", FILE_ATTRIBUTE_READONLY)) << GetLastError();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)", SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE locked = CreateFileW(L"C:\\Data\\Locked.txt", GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
    LocalFree(descriptor);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(locked);
    std::filesystem::create_directory_symlink("C:\\Data", drive() / "Junction");
  }
};

std::vector<std::wstring> streamsOf(const std::wstring& path, DWORD& error) {
  std::vector<std::wstring> names;
  WIN32_FIND_STREAM_DATA data{};
  HANDLE search = FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &data, 0);
  if (search == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return names;
  }
  do names.push_back(data.cStreamName);
  while (FindNextStreamW(search, &data));
  error = GetLastError();
  FindClose(search);
  return names;
}

TEST_F(PathSpellings, EverySpellingAnswersAlike) {
  const std::vector<std::wstring> spellings[] = {
      {L"C:\\Data\\Kept.txt", L"c:\\DATA\\kept.TXT", L"C:\\Junction\\Kept.txt", L"\\\\?\\C:\\Data\\Kept.txt"},
      {L"C:\\Data", L"C:\\Data\\", L"C:\\data\\"},
      {L"C:\\Data\\Locked.txt", L"C:\\DATA\\LOCKED.TXT", L"C:\\Junction\\Locked.txt"},
      {L"C:\\Data\\Absent.txt", L"C:\\data\\absent.txt", L"C:\\Junction\\Absent.txt"},
  };
  struct Expected {
    DWORD attributes;  // INVALID_FILE_ATTRIBUTES: refused with attributesError
    DWORD attributesError;
    std::vector<std::wstring> streams;
    DWORD streamsError;  // what the listing ends with
  };
  const Expected asSystem[] = {
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, 0, {L"::$DATA", L":Zone:$DATA"}, ERROR_HANDLE_EOF},
      {FILE_ATTRIBUTE_DIRECTORY, 0, {}, ERROR_HANDLE_EOF},
      {FILE_ATTRIBUTE_ARCHIVE, 0, {L"::$DATA"}, ERROR_HANDLE_EOF},
      {INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND, {}, ERROR_FILE_NOT_FOUND},
  };
  for (const char* identity : {"system", "elevated-player"}) {
    assumeIdentity(identity);
    for (std::size_t object = 0; object < std::size(spellings); ++object) {
      Expected expected = asSystem[object];
      // Listing streams needs FILE_READ_ATTRIBUTES, which the locked file gives SYSTEM only.
      if (object == 2 && std::string(identity) != "system") expected.streams = {}, expected.streamsError = ERROR_ACCESS_DENIED;
      for (const auto& path : spellings[object]) {
        SCOPED_TRACE(std::string(identity) + " " + std::string(path.begin(), path.end()));
        const DWORD attributes = GetFileAttributesW(path.c_str());
        EXPECT_EQ(attributes, expected.attributes);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
          EXPECT_EQ(GetLastError(), expected.attributesError);
        }
        DWORD error = 0;
        EXPECT_EQ(streamsOf(path, error), expected.streams);
        EXPECT_EQ(error, expected.streamsError);
      }
    }
  }
}

std::wstring daclOf(HANDLE handle, DWORD& error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  error = GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return {};
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  std::wstring out = text != nullptr ? text : L"";
  LocalFree(text);
  LocalFree(descriptor);
  return out;
}

// A handle's descriptor is its object's as it is where the object is now: one without a
// descriptor of its own inherits from the folder it was moved to, and once its last name
// is gone the call answers 2, with or without a descriptor of its own.
TEST_F(PathSpellings, DescriptorOfAnOpenObjectFollowsItUntilItIsGone) {
  PSECURITY_DESCRIPTOR given = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FR;;;WD)",
                                                                   SDDL_REVISION_1, &given, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, given, FALSE};
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Other", &attributes)) << GetLastError();
  LocalFree(given);
  put("Data/Plain.txt");  // made on the host: no descriptor of its own
  put("Other/Witness.txt");
  DWORD error = 0;
  HANDLE witness = openPath(L"C:\\Other\\Witness.txt", READ_CONTROL, kShareAll);
  ASSERT_NE(witness, INVALID_HANDLE_VALUE) << GetLastError();
  const std::wstring inOther = daclOf(witness, error);
  CloseHandle(witness);

  struct Case {
    const wchar_t* path;
    const char* host;
    bool ownDescriptor;
  };
  const Case cases[] = {{L"C:\\data\\plain.TXT", "Data/Plain.txt", false}, {L"C:\\Data\\Kept.txt", "Data/Kept.txt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HANDLE file = openPath(c.path, READ_CONTROL, kShareAll);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    const std::wstring before = daclOf(file, error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    std::filesystem::rename(drive() / c.host, drive() / "Other" / "Moved.txt");
    const std::wstring moved = daclOf(file, error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(moved, c.ownDescriptor ? before : inOther);
    if (!c.ownDescriptor) {
      EXPECT_NE(moved, before);
    }
    std::filesystem::remove(drive() / "Other" / "Moved.txt");
    EXPECT_EQ(daclOf(file, error), L"");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(file);
  }
}

}  // namespace
