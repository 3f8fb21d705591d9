// Share modes between two processes of a machine, pending deletes across processes, a
// crashed holder, and running images.
#include <gtest/gtest.h>
#include <windows.h>

#include <spawn.h>

#include "file_fixture.h"

extern char** environ;

namespace {
using filetest::FileTest;
namespace fs = std::filesystem;
using filetest::Holder;
using filetest::openError;
using filetest::openPath;
constexpr DWORD R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;

struct ShareCase {
  const char* name;
  DWORD firstAccess, firstShare, secondAccess, secondShare;
  DWORD expected;
};

const ShareCase kMatrix[] = {
    {"readers sharing read", GENERIC_READ, R, GENERIC_READ, R, ERROR_SUCCESS},
    {"writer not shared by reader", GENERIC_READ, R, GENERIC_WRITE, R | W, ERROR_SHARING_VIOLATION},
    {"writer shared by reader", GENERIC_READ, R | W, GENERIC_WRITE, R | W, ERROR_SUCCESS},
    {"reader refusing an existing writer", GENERIC_WRITE, R | W, GENERIC_READ, R, ERROR_SHARING_VIOLATION},
    {"delete shared", GENERIC_READ, R | W | D, DELETE, R | W | D, ERROR_SUCCESS},
    {"delete not shared", GENERIC_READ, R | W, DELETE, R | W | D, ERROR_SHARING_VIOLATION},
    {"reader refusing an existing deleter", DELETE, R | W | D, GENERIC_READ, R | W, ERROR_SHARING_VIOLATION},
    {"exclusive reader", GENERIC_READ, 0, GENERIC_READ, R | W | D, ERROR_SHARING_VIOLATION},
    {"attributes only is not counted", FILE_READ_ATTRIBUTES, 0, GENERIC_WRITE, 0, ERROR_SUCCESS},
    {"attributes only passes an exclusive holder", GENERIC_READ | GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, 0,
     ERROR_SUCCESS},
    {"execute counts as read", FILE_EXECUTE, R, GENERIC_WRITE, R | W, ERROR_SHARING_VIOLATION},
};

class Sharing : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    put("shared.bin", "content");
  }
};

TEST_F(Sharing, MatrixHoldsAcrossProcessesBothWays) {
  for (const auto& c : kMatrix) {
    SCOPED_TRACE(c.name);
    {
      // Another process holds the first open; this process asks for the second.
      Holder holder(L"C:\\shared.bin", c.firstAccess, c.firstShare);
      ASSERT_EQ(holder.openResult(), ERROR_SUCCESS);
      EXPECT_EQ(openError(L"C:\\shared.bin", c.secondAccess, c.secondShare), c.expected);
    }
    {
      // This process holds the first; the other process asks.
      HANDLE first = openPath(L"C:\\shared.bin", c.firstAccess, c.firstShare);
      ASSERT_NE(first, INVALID_HANDLE_VALUE);
      {
        Holder second(L"C:\\shared.bin", c.secondAccess, c.secondShare);
        EXPECT_EQ(second.openResult(), c.expected);
      }
      CloseHandle(first);
    }
  }
}

TEST_F(Sharing, WithinOneProcessToo) {
  HANDLE first = openPath(L"C:\\shared.bin", GENERIC_READ, R);
  EXPECT_EQ(openError(L"C:\\shared.bin", GENERIC_WRITE, R | W), ERROR_SHARING_VIOLATION);
  CloseHandle(first);
  EXPECT_EQ(openError(L"C:\\shared.bin", GENERIC_WRITE, R | W), ERROR_SUCCESS);
}

TEST_F(Sharing, CrashedHolderReleasesItsShareModes) {
  Holder holder(L"C:\\shared.bin", GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_EQ(holder.openResult(), ERROR_SUCCESS);
  EXPECT_EQ(openError(L"C:\\shared.bin", GENERIC_READ, R | W | D), ERROR_SHARING_VIOLATION);
  holder.crash();
  EXPECT_EQ(openError(L"C:\\shared.bin", GENERIC_READ | GENERIC_WRITE, 0), ERROR_SUCCESS);
}

TEST_F(Sharing, DeletePendingAcrossProcesses) {
  Holder holder(L"C:\\shared.bin", GENERIC_READ | DELETE, R | W | D);
  ASSERT_EQ(holder.openResult(), ERROR_SUCCESS);
  HANDLE mine = openPath(L"C:\\shared.bin", GENERIC_READ, R | W | D);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  EXPECT_EQ(holder.command('d'), ERROR_SUCCESS);
  EXPECT_EQ(holder.command('c'), ERROR_SUCCESS);
  EXPECT_TRUE(onDisk("shared.bin"));  // this process still holds it
  EXPECT_EQ(openError(L"C:\\shared.bin", GENERIC_READ, R | W | D), ERROR_ACCESS_DENIED);
  CloseHandle(mine);
  EXPECT_FALSE(onDisk("shared.bin"));
}

TEST_F(Sharing, CrashedHoldersPendingDeleteIsCompletedByTheNextOpen) {
  Holder holder(L"C:\\shared.bin", DELETE, R | W | D);
  ASSERT_EQ(holder.command('d'), ERROR_SUCCESS);
  EXPECT_EQ(openError(L"C:\\shared.bin", GENERIC_READ, R | W | D), ERROR_ACCESS_DENIED);
  holder.crash();
  EXPECT_TRUE(onDisk("shared.bin"));
  EXPECT_EQ(openError(L"C:\\shared.bin", GENERIC_READ, R | W | D), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(onDisk("shared.bin"));
  // A creating open after it makes a fresh file.
  HANDLE fresh = openPath(L"C:\\shared.bin", GENERIC_WRITE, 0, OPEN_ALWAYS);
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  CloseHandle(fresh);
}

TEST_F(Sharing, DeleteFileRespectsShareModes) {
  Holder holder(L"C:\\shared.bin", GENERIC_READ, R | W);
  EXPECT_FALSE(DeleteFileW(L"C:\\shared.bin"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(holder.command('c'), ERROR_SUCCESS);
  EXPECT_TRUE(DeleteFileW(L"C:\\shared.bin"));
}

TEST_F(Sharing, RunningImageCannotBeWrittenOrDeletedButCanBeRenamed) {
  fs::create_directories(drive() / "Bin");
  fs::copy_file("/bin/sleep", drive() / "Bin" / "sleeper.exe");
  pid_t child = 0;
  std::string image = (drive() / "Bin" / "sleeper.exe").string();
  char* argv[] = {image.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&child, image.c_str(), nullptr, nullptr, argv, environ), 0);
  // Give the process time to map its image.
  for (int i = 0; i < 100 && fs::read_symlink("/proc/" + std::to_string(child) + "/exe") != image; ++i) usleep(10000);

  EXPECT_EQ(openError(L"C:\\Bin\\sleeper.exe", GENERIC_WRITE, R | W | D), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(openError(L"C:\\Bin\\sleeper.exe", GENERIC_READ, R | W | D, TRUNCATE_EXISTING), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(L"C:\\Bin\\sleeper.exe"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Its folder cannot move either while the image runs from it.
  HANDLE folder = openPath(L"C:\\Bin", DELETE, R | W | D, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  std::wstring target = L"C:\\Moved";
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + 64 * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::wmemcpy(info->FileName, target.c_str(), target.size() + 1);
  EXPECT_FALSE(SetFileInformationByHandle(folder, FileRenameInfo, info, static_cast<DWORD>(buffer.size())));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(folder);

  HANDLE reader = openPath(L"C:\\Bin\\sleeper.exe", GENERIC_READ | DELETE, R | D);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  target = L"C:\\Bin\\renamed.exe";
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::wmemcpy(info->FileName, target.c_str(), target.size() + 1);
  EXPECT_TRUE(SetFileInformationByHandle(reader, FileRenameInfo, info, static_cast<DWORD>(buffer.size())));
  CloseHandle(reader);

  ::kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  EXPECT_TRUE(DeleteFileW(L"C:\\Bin\\renamed.exe"));
}
}  // namespace
