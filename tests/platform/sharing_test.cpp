// Share modes between two processes of a machine, pending deletes across processes, a
// crashed holder, and running images.
#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "file_fixture.h"
#include "internal/files.h"
#include "internal/holds.h"
#include "internal/sharing.h"

extern char** environ;

namespace {
using filetest::FileTest;
namespace fs = std::filesystem;
using filetest::Holder;
using filetest::openError;
using filetest::openPath;
using filetest::readAll;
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

// Starts the host image at `image` (a copy of sleep) and returns once the kernel shows it
// running, or 0 when it never does.
pid_t startImage(const std::string& image) {
  pid_t child = 0;
  std::string path = image;
  char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
  if (posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
  std::error_code error;
  for (int i = 0; i < 1000 && fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) != image; ++i)
    usleep(10000);
  return child;
}

void stopImage(pid_t child) {
  ::kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
}

DWORD setDeleteDisposition(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove ? TRUE : FALSE)};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) ? ERROR_SUCCESS
                                                                                                    : GetLastError();
}

DWORD renameOver(HANDLE handle, const std::wstring& target) {
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::wmemcpy(info->FileName, target.c_str(), target.size() + 1);
  return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) ? ERROR_SUCCESS
                                                                                                     : GetLastError();
}

TEST_F(Sharing, RunningImageCannotBeWrittenOrDeletedButCanBeRenamed) {
  fs::create_directories(drive() / "Bin");
  fs::copy_file("/bin/sleep", drive() / "Bin" / "sleeper.exe");
  std::string image = (drive() / "Bin" / "sleeper.exe").string();
  const pid_t child = startImage(image);
  ASSERT_NE(child, 0);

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

  stopImage(child);
  EXPECT_TRUE(DeleteFileW(L"C:\\Bin\\renamed.exe"));
}

// The in-use answer is asked anew each time: an image that starts after a delete or a
// replacement was allowed blocks the next, from a handle opened before it started, and an
// image that ended blocks nothing.
TEST_F(Sharing, ImageStartedAfterAnAllowedDeleteBlocksTheNext) {
  fs::create_directories(drive() / "Bin");
  fs::copy_file("/bin/sleep", drive() / "Bin" / "sleeper.exe");
  put("Bin/other.exe", "other");
  EXPECT_EQ(openError(L"C:\\Bin\\sleeper.exe", GENERIC_WRITE, R | W | D), ERROR_SUCCESS);
  HANDLE held = openPath(L"C:\\Bin\\sleeper.exe", GENERIC_READ | DELETE, R | D);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(setDeleteDisposition(held, true), ERROR_SUCCESS);
  EXPECT_EQ(setDeleteDisposition(held, false), ERROR_SUCCESS);

  const pid_t child = startImage((drive() / "Bin" / "sleeper.exe").string());
  ASSERT_NE(child, 0);
  EXPECT_EQ(setDeleteDisposition(held, true), ERROR_ACCESS_DENIED);
  CloseHandle(held);
  HANDLE other = openPath(L"C:\\Bin\\other.exe", GENERIC_READ | DELETE, R | D);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  // Nothing of the machine holds the image open: only its running refuses the replacement.
  EXPECT_EQ(renameOver(other, L"C:\\Bin\\sleeper.exe"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(openError(L"C:\\Bin\\sleeper.exe", GENERIC_WRITE, R | W | D), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(onDisk("Bin/other.exe"));

  stopImage(child);
  EXPECT_EQ(renameOver(other, L"C:\\Bin\\sleeper.exe"), ERROR_SUCCESS);
  CloseHandle(other);
  EXPECT_FALSE(onDisk("Bin/other.exe"));
  held = openPath(L"C:\\Bin\\sleeper.exe", GENERIC_READ | DELETE, R | D);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(readAll(held), "other");
  EXPECT_EQ(setDeleteDisposition(held, true), ERROR_SUCCESS);
  CloseHandle(held);
  EXPECT_FALSE(onDisk("Bin/sleeper.exe"));
}
}  // namespace

// An open that reached a file before a rename replaced it, and records its share mode only
// after: the file has no name left, so the open does not stand on it but looks again (the
// caller retries by path and meets the replacement), whether or not the replace is still under
// way. On Windows the replace and the open are one step each: the open meets either file.
namespace replaced {
TEST_F(FileTest, AnOpenThatMeetsAFileRenamedAwayLooksAgain) {
  const fs::path target = drive() / "report.json";
  const fs::path replacement = drive() / "report.tmp";
  std::ofstream(target) << "old";
  std::ofstream(replacement) << "new";
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  fs::rename(replacement, target);
  const standin::ObjectKey key = standin::identityOf(fd, info);
  for (const bool duringReplace : {false, true}) {
    SCOPED_TRACE(duringReplace ? "while a replace holds the file" : "after the replace");
    std::optional<standin::ReplaceHold> hold;
    if (duringReplace) {
      hold.emplace(key, fd);
      // The opener is held on its guarded way until the replace has finished.
      quenfold::testing::setMachineSetting(machine(), "hold-at-call", "pid:" + std::to_string(::getpid()) + " guarded-open");
    }
    std::unique_ptr<standin::ObjectLock> lock;
    bool again = false;
    std::thread opener([&] {
      EXPECT_EQ(standin::ObjectLock::acquire(key, fd, false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                             target.string(), false, lock, again),
                static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    });
    if (duringReplace) {
      EXPECT_TRUE(standin::awaitHeld("guarded-open", 60000)) << "the open took the guarded way";
    }
    hold.reset();
    if (duringReplace) standin::releaseHold("guarded-open");
    opener.join();
    EXPECT_TRUE(again);
    EXPECT_EQ(lock, nullptr);
  }
  ::close(fd);
}
}  // namespace replaced
