// Reparse points (symbolic links standing for file links and directory junctions) and
// named streams.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "file_fixture.h"

namespace {
using filetest::FileTest;
using filetest::openError;
using filetest::openPath;
namespace fs = std::filesystem;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring finalPath(HANDLE handle) {
  wchar_t buffer[1024];
  DWORD n = GetFinalPathNameByHandleW(handle, buffer, 1024, 0);
  return n == 0 || n >= 1024 ? L"<error>" : std::wstring(buffer, n);
}

DWORD attributesOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(GetFileInformationByHandle(handle, &info));
  return info.dwFileAttributes;
}

class Links : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    put("Real/target.txt", "target");
    // Link targets in the three forms a link may carry: a drive path, a relative path
    // and a host path.
    fs::create_symlink("C:\\Real\\target.txt", drive() / "file-link.txt");
    fs::create_symlink("Real", drive() / "Junction");
    fs::create_symlink(drive() / "Real", drive() / "HostLink");
  }
};

TEST_F(Links, FollowedWithoutTheFlag) {
  struct Case {
    const wchar_t* path;
    DWORD flags;
    const wchar_t* final;
  };
  const Case cases[] = {
      {L"C:\\file-link.txt", 0, L"\\\\?\\C:\\Real\\target.txt"},
      {L"C:\\junction\\TARGET.txt", 0, L"\\\\?\\C:\\Real\\target.txt"},
      {L"C:\\HostLink\\target.txt", 0, L"\\\\?\\C:\\Real\\target.txt"},
      {L"C:\\Junction", FILE_FLAG_BACKUP_SEMANTICS, L"\\\\?\\C:\\Real"},
  };
  for (const auto& c : cases) {
    HANDLE handle = openPath(c.path, GENERIC_READ, kShareAll, OPEN_EXISTING, c.flags);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(finalPath(handle), c.final) << c.path;
    EXPECT_EQ(attributesOf(handle) & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << c.path;
    CloseHandle(handle);
  }
}

TEST_F(Links, OpenedThemselvesWithTheFlag) {
  HANDLE link = openPath(L"C:\\file-link.txt", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(link, INVALID_HANDLE_VALUE);
  EXPECT_EQ(attributesOf(link) & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(finalPath(link), L"\\\\?\\C:\\file-link.txt");
  CloseHandle(link);

  // A junction is a directory: it needs backup semantics like any folder.
  EXPECT_EQ(openError(L"C:\\Junction", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT),
            ERROR_ACCESS_DENIED);
  HANDLE junction = openPath(L"C:\\Junction", GENERIC_READ, kShareAll, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(junction, INVALID_HANDLE_VALUE);
  EXPECT_EQ(attributesOf(junction) & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  CloseHandle(junction);

  // Links above the last part are always followed, so the final path tells them apart.
  HANDLE through = openPath(L"C:\\Junction\\target.txt", GENERIC_READ, kShareAll, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(through, INVALID_HANDLE_VALUE);
  EXPECT_EQ(finalPath(through), L"\\\\?\\C:\\Real\\target.txt");
  CloseHandle(through);
}

TEST_F(Links, AttributesSearchesAndDeletesSeeTheLink) {
  EXPECT_EQ(GetFileAttributesW(L"C:\\Junction"),
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  WIN32_FIND_DATAW data{};
  HANDLE search = FindFirstFileW(L"C:\\file-link.txt", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(data.dwReserved0, static_cast<DWORD>(IO_REPARSE_TAG_SYMLINK));
  FindClose(search);
  search = FindFirstFileW(L"C:\\Junction", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwReserved0, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
  FindClose(search);

  // Removing a link removes the link, never what it points to.
  EXPECT_TRUE(DeleteFileW(L"C:\\file-link.txt"));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\Junction"));
  EXPECT_FALSE(onDisk("file-link.txt"));
  EXPECT_FALSE(onDisk("Junction"));
  EXPECT_TRUE(onDisk("Real/target.txt"));
}

TEST_F(Links, LinkLoopsEndInAnError) {
  fs::create_symlink("C:\\LoopB", drive() / "LoopA");
  fs::create_symlink("C:\\LoopA", drive() / "LoopB");
  EXPECT_EQ(openError(L"C:\\LoopA\\x", GENERIC_READ, kShareAll), ERROR_CANT_RESOLVE_FILENAME);
}

class Streams : public FileTest {};

std::vector<std::wstring> streamsOf(const wchar_t* path, DWORD* error = nullptr) {
  std::vector<std::wstring> names;
  WIN32_FIND_STREAM_DATA data{};
  HANDLE search = FindFirstStreamW(path, FindStreamInfoStandard, &data, 0);
  if (search == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return names;
  }
  do names.push_back(data.cStreamName);
  while (FindNextStreamW(search, &data));
  if (error != nullptr) *error = GetLastError();
  FindClose(search);
  return names;
}

TEST_F(Streams, WriteReadAndEnumerate) {
  put("host.txt", "main data");
  fs::create_directories(drive() / "Folder");
  DWORD error = 0;
  EXPECT_EQ(streamsOf(L"C:\\host.txt", &error), std::vector<std::wstring>{L"::$DATA"});
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(streamsOf(L"C:\\Folder", &error), std::vector<std::wstring>{});
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_HANDLE_EOF));

  HANDLE stream = openPath(L"C:\\host.txt:Zone", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(stream, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(stream, "hidden", 6, &done, nullptr));
  CloseHandle(stream);
  EXPECT_EQ(streamsOf(L"C:\\host.txt"), (std::vector<std::wstring>{L"::$DATA", L":Zone:$DATA"}));

  // Stream names ignore case; the main data is untouched.
  stream = openPath(L"C:\\HOST.txt:zone:$DATA", GENERIC_READ, kShareAll);
  ASSERT_NE(stream, INVALID_HANDLE_VALUE);
  EXPECT_EQ(filetest::readAll(stream), "hidden");
  CloseHandle(stream);
  HANDLE main = openPath(L"C:\\host.txt::$DATA", GENERIC_READ, kShareAll);
  ASSERT_NE(main, INVALID_HANDLE_VALUE);
  EXPECT_EQ(filetest::readAll(main), "main data");
  CloseHandle(main);

  EXPECT_EQ(openError(L"C:\\host.txt:absent", GENERIC_READ, kShareAll), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(openError(L"C:\\host.txt:Zone", GENERIC_WRITE, 0, CREATE_NEW), ERROR_FILE_EXISTS);
  EXPECT_EQ(openError(L"C:\\host.txt:bad:$OTHER", GENERIC_READ, kShareAll), ERROR_INVALID_NAME);

  // A folder carries streams too, and then lists only them.
  stream = openPath(L"C:\\Folder:meta", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(stream, INVALID_HANDLE_VALUE);
  CloseHandle(stream);
  EXPECT_EQ(streamsOf(L"C:\\Folder"), std::vector<std::wstring>{L":meta:$DATA"});
}

TEST_F(Streams, ShareModesArePerStream) {
  put("host.txt");
  HANDLE first = openPath(L"C:\\host.txt:a", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(openError(L"C:\\host.txt:A", GENERIC_READ, kShareAll), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(openError(L"C:\\host.txt", GENERIC_READ, kShareAll), ERROR_SUCCESS);
  CloseHandle(first);
}
}  // namespace
