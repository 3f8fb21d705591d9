// CreateFileW dispositions, I/O on file handles, identities, final paths, renames and
// deletes by handle, directories and searches.
#include <gtest/gtest.h>
#include <windows.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <cstring>
#include <cwchar>
#include <set>
#include <vector>

#include "file_fixture.h"

namespace {
using filetest::FileTest;
namespace fs = std::filesystem;
using filetest::openError;
using filetest::openPath;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

BY_HANDLE_FILE_INFORMATION infoOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(GetFileInformationByHandle(handle, &info));
  return info;
}

bool sameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::wstring finalPath(HANDLE handle) {
  wchar_t buffer[1024];
  DWORD n = GetFinalPathNameByHandleW(handle, buffer, 1024, 0);
  return n == 0 || n >= 1024 ? L"<error>" : std::wstring(buffer, n);
}

// Renames by handle with a FILE_RENAME_INFO sized the way Windows code sizes it.
BOOL renameTo(HANDLE handle, const std::wstring& target, bool replace) {
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(WCHAR));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(WCHAR));
  return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
}

BOOL markDeleted(HANDLE handle, bool remove = true) {
  FILE_DISPOSITION_INFO info{static_cast<BOOLEAN>(remove ? TRUE : FALSE)};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
}

class Files : public FileTest {};

TEST_F(Files, DispositionsOnExistingAndMissingFiles) {
  struct Case {
    DWORD disposition;
    bool exists;
    DWORD error;      // of the open
    DWORD lastError;  // after a successful open
    std::string content;
  };
  const Case cases[] = {
      {CREATE_NEW, true, ERROR_FILE_EXISTS, 0, "old"},
      {CREATE_NEW, false, ERROR_SUCCESS, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, ERROR_SUCCESS, ERROR_ALREADY_EXISTS, ""},
      {CREATE_ALWAYS, false, ERROR_SUCCESS, ERROR_SUCCESS, ""},
      {OPEN_EXISTING, true, ERROR_SUCCESS, ERROR_SUCCESS, "old"},
      {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, ""},
      {OPEN_ALWAYS, true, ERROR_SUCCESS, ERROR_ALREADY_EXISTS, "old"},
      {OPEN_ALWAYS, false, ERROR_SUCCESS, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, true, ERROR_SUCCESS, ERROR_SUCCESS, ""},
      {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(drive() / "f.txt");
    if (c.exists) put("f.txt", "old");
    HANDLE handle = openPath(L"C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    SCOPED_TRACE(::testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.lastError);
    EXPECT_EQ(filetest::readAll(handle), c.content);
    CloseHandle(handle);
    EXPECT_TRUE(onDisk("f.txt"));
  }
}

TEST_F(Files, CaseAliasesAreTheExistingObject) {
  put("Data/Report.txt", "x");
  EXPECT_EQ(openError(L"C:\\data\\REPORT.TXT", GENERIC_WRITE, 0, CREATE_NEW), ERROR_FILE_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(L"C:\\DATA", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  HANDLE handle = openPath(L"C:\\DATA\\report.TXT", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  CloseHandle(handle);
  // No second spelling appeared on disk.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(drive() / "Data")) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"Report.txt"});
}

TEST_F(Files, ReadWritePositionAndSize) {
  HANDLE handle = openPath(L"C:\\io.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(handle, "hello world", 11, &done, nullptr));
  EXPECT_EQ(done, 11u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(handle, &size));
  EXPECT_EQ(size.QuadPart, 11);
  LARGE_INTEGER move{}, now{};
  move.QuadPart = 6;
  ASSERT_TRUE(SetFilePointerEx(handle, move, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 6);
  char buffer[32];
  ASSERT_TRUE(ReadFile(handle, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "world");  // a short count at the end
  ASSERT_TRUE(ReadFile(handle, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(done, 0u);  // and then 0, with success
  move.QuadPart = -12;
  EXPECT_FALSE(SetFilePointerEx(handle, move, &now, FILE_END));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_TRUE(FlushFileBuffers(handle));
  EXPECT_EQ(GetFileType(handle), static_cast<DWORD>(FILE_TYPE_DISK));
  CloseHandle(handle);

  // The handle's access decides what it may do.
  HANDLE reader = openPath(L"C:\\io.bin", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
}

TEST_F(Files, DirectoriesNeedBackupSemantics) {
  fs::create_directories(drive() / "Folder");
  EXPECT_EQ(openError(L"C:\\Folder", GENERIC_READ, kShareAll), ERROR_ACCESS_DENIED);
  HANDLE folder = openPath(L"C:\\Folder", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  auto info = infoOf(folder);
  EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  DWORD done;
  char byte;
  EXPECT_FALSE(ReadFile(folder, &byte, 1, &done, nullptr));
  CloseHandle(folder);
}

TEST_F(Files, IdentitySurvivesRenameAndChangesOnRecreate) {
  put("a.txt", "one");
  put("other.txt", "two");
  HANDLE first = openPath(L"C:\\a.txt", GENERIC_READ | DELETE, kShareAll);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  auto before = infoOf(first);
  EXPECT_EQ(before.nNumberOfLinks, 1u);
  EXPECT_EQ(before.nFileSizeLow, 3u);
  ASSERT_TRUE(renameTo(first, L"C:\\b.txt", false));
  EXPECT_EQ(finalPath(first), L"\\\\?\\C:\\b.txt");  // the handle follows its object
  HANDLE again = openPath(L"C:\\B.TXT", GENERIC_READ, kShareAll);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(sameIdentity(before, infoOf(again)));
  HANDLE other = openPath(L"C:\\other.txt", GENERIC_READ, kShareAll);
  EXPECT_FALSE(sameIdentity(before, infoOf(other)));
  CloseHandle(other);
  CloseHandle(again);
  ASSERT_TRUE(markDeleted(first));
  CloseHandle(first);
  EXPECT_FALSE(onDisk("b.txt"));

  // A new file under the same name is another object, even where the inode is reused.
  HANDLE recreated = openPath(L"C:\\b.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(recreated, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(sameIdentity(before, infoOf(recreated)));
  CloseHandle(recreated);
}

TEST_F(Files, HardLinksCountAndShareIdentity) {
  put("one.bin");
  fs::create_hard_link(drive() / "one.bin", drive() / "two.bin");
  HANDLE a = openPath(L"C:\\one.bin", GENERIC_READ, kShareAll);
  HANDLE b = openPath(L"C:\\two.bin", GENERIC_READ, kShareAll);
  EXPECT_EQ(infoOf(a).nNumberOfLinks, 2u);
  EXPECT_TRUE(sameIdentity(infoOf(a), infoOf(b)));
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(Files, RenameRules) {
  put("src.txt", "s");
  put("taken.txt", "t");
  fs::create_directories(drive() / "Dir");
  HANDLE src = openPath(L"C:\\src.txt", GENERIC_READ | DELETE, kShareAll);
  ASSERT_NE(src, INVALID_HANDLE_VALUE);
  struct Case {
    const wchar_t* target;
    bool replace;
    DWORD error;
  };
  const Case refused[] = {
      {L"C:\\taken.txt", false, ERROR_ALREADY_EXISTS},
      {L"C:\\TAKEN.TXT", false, ERROR_ALREADY_EXISTS},
      {L"C:\\Dir", true, ERROR_ACCESS_DENIED},
      {L"C:\\Missing\\x.txt", false, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(renameTo(src, c.target, c.replace)) << c.target;
    EXPECT_EQ(GetLastError(), c.error) << c.target;
  }
  // Replacing a target that some handle holds open is refused.
  HANDLE target = openPath(L"C:\\taken.txt", GENERIC_READ, kShareAll);
  EXPECT_FALSE(renameTo(src, L"C:\\taken.txt", true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(target);
  ASSERT_TRUE(renameTo(src, L"C:\\taken.txt", true));
  EXPECT_EQ(finalPath(src), L"\\\\?\\C:\\taken.txt");
  // A change of case only is a rename of the same object.
  ASSERT_TRUE(renameTo(src, L"C:\\TAKEN.txt", false));
  EXPECT_EQ(finalPath(src), L"\\\\?\\C:\\TAKEN.txt");
  CloseHandle(src);
  EXPECT_FALSE(onDisk("src.txt"));

  // Without DELETE access a handle cannot rename.
  HANDLE reader = openPath(L"C:\\TAKEN.txt", GENERIC_READ, kShareAll);
  EXPECT_FALSE(renameTo(reader, L"C:\\else.txt", false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
}

TEST_F(Files, DirectoryWithOpenChildCannotBeRenamed) {
  put("Tree/Inner/leaf.txt");
  HANDLE tree = openPath(L"C:\\Tree", DELETE | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(tree, INVALID_HANDLE_VALUE);
  HANDLE leaf = openPath(L"C:\\Tree\\Inner\\leaf.txt", GENERIC_READ, kShareAll);
  ASSERT_NE(leaf, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(renameTo(tree, L"C:\\Moved", false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(leaf);
  ASSERT_TRUE(renameTo(tree, L"C:\\Moved", false));
  EXPECT_EQ(finalPath(tree), L"\\\\?\\C:\\Moved");
  CloseHandle(tree);
  EXPECT_TRUE(onDisk("Moved/Inner/leaf.txt"));
}

TEST_F(Files, DeletePendingUntilTheLastHandleCloses) {
  put("doomed.txt");
  HANDLE reader = openPath(L"C:\\doomed.txt", GENERIC_READ, kShareAll);
  HANDLE deleter = openPath(L"C:\\doomed.txt", DELETE, kShareAll);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(deleter, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(markDeleted(deleter));
  CloseHandle(deleter);
  EXPECT_TRUE(onDisk("doomed.txt"));
  EXPECT_EQ(openError(L"C:\\doomed.txt", GENERIC_READ, kShareAll), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
  EXPECT_FALSE(onDisk("doomed.txt"));
  EXPECT_EQ(GetFileAttributesW(L"C:\\doomed.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// While a name waits for its delete, every open of it fails with 5 (also one that would
// create it), its attributes cannot be read, its link no longer counts, and a folder
// waiting for its delete takes no new names, so that it goes when its last handle closes.
TEST_F(Files, DeletePendingNamesRefuseEveryOpenAndNewChildren) {
  put("gone.txt");
  HANDLE file = openPath(L"C:\\gone.txt", DELETE | GENERIC_READ, kShareAll);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(markDeleted(file));
  EXPECT_EQ(infoOf(file).nNumberOfLinks, 0u);
  for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_NEW, CREATE_ALWAYS, TRUNCATE_EXISTING})
    EXPECT_EQ(openError(L"C:\\gone.txt", GENERIC_READ | GENERIC_WRITE, kShareAll, disposition),
              static_cast<DWORD>(ERROR_ACCESS_DENIED))
        << disposition;
  EXPECT_EQ(openError(L"C:\\gone.txt", FILE_READ_ATTRIBUTES, kShareAll), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetFileAttributesW(L"C:\\gone.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(markDeleted(file, false));
  EXPECT_EQ(infoOf(file).nNumberOfLinks, 1u);
  EXPECT_EQ(GetFileAttributesW(L"C:\\gone.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  CloseHandle(file);

  fs::create_directories(drive() / "Folder");
  put("loose.txt");
  HANDLE folder = openPath(L"C:\\Folder", DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(markDeleted(folder));
  EXPECT_EQ(infoOf(folder).nNumberOfLinks, 0u);
  EXPECT_EQ(openError(L"C:\\Folder\\new.txt", GENERIC_WRITE, 0, CREATE_NEW), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Folder\\Sub", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE loose = openPath(L"C:\\loose.txt", DELETE, kShareAll);
  EXPECT_FALSE(renameTo(loose, L"C:\\Folder\\moved.txt", false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(loose);
  CloseHandle(folder);
  EXPECT_FALSE(onDisk("Folder"));
  EXPECT_TRUE(onDisk("loose.txt"));
}

// A pending delete whose holder died is finished by the next look at the name, so the
// name is free again.
TEST_F(Files, AStalePendingDeleteFreesTheName) {
  put("stale.txt");
  filetest::Holder holder(L"C:\\stale.txt", DELETE, kShareAll);
  ASSERT_EQ(holder.openResult(), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(holder.command('d'), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(openError(L"C:\\stale.txt", GENERIC_WRITE, 0, CREATE_NEW), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  holder.crash();
  HANDLE fresh = openPath(L"C:\\stale.txt", GENERIC_WRITE, 0, CREATE_NEW);
  EXPECT_NE(fresh, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(fresh);
  EXPECT_TRUE(onDisk("stale.txt"));
}

// A read-only file keeps its attribute, reports it, and refuses whatever would change
// its data or delete it until the attribute is cleared; the handle that made it writes.
TEST_F(Files, ReadOnlyAttributeIsKeptAndRefusesWritesAndDeletes) {
  HANDLE made = openPath(L"C:\\ro.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(made, "abc", 3, &done, nullptr));
  CloseHandle(made);
  const DWORD readOnly = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  EXPECT_EQ(GetFileAttributesW(L"C:\\ro.txt"), readOnly);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(L"C:\\ro.txt", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(found.dwFileAttributes, readOnly);
  FindClose(search);

  struct Case {
    DWORD access;
    DWORD disposition;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {GENERIC_READ, OPEN_EXISTING, 0, ERROR_SUCCESS},
      {GENERIC_WRITE, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {FILE_APPEND_DATA, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {GENERIC_WRITE, OPEN_ALWAYS, 0, ERROR_ACCESS_DENIED},
      {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, 0, ERROR_ACCESS_DENIED},
      {GENERIC_WRITE, TRUNCATE_EXISTING, 0, ERROR_ACCESS_DENIED},
      {DELETE, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, ERROR_ACCESS_DENIED},
      {DELETE | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, 0, ERROR_SUCCESS},
  };
  for (const auto& c : cases)
    EXPECT_EQ(openError(L"C:\\ro.txt", c.access, kShareAll, c.disposition, c.flags), c.error)
        << std::hex << c.access << " " << c.disposition;
  HANDLE most = openPath(L"C:\\ro.txt", MAXIMUM_ALLOWED, kShareAll);
  ASSERT_NE(most, INVALID_HANDLE_VALUE);
  EXPECT_EQ(infoOf(most).dwFileAttributes, readOnly);
  EXPECT_FALSE(WriteFile(most, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(markDeleted(most));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(most);
  EXPECT_FALSE(DeleteFileW(L"C:\\ro.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  put("other.txt");
  HANDLE other = openPath(L"C:\\other.txt", DELETE, kShareAll);
  EXPECT_FALSE(renameTo(other, L"C:\\ro.txt", true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(other);
  EXPECT_TRUE(onDisk("ro.txt"));

  ASSERT_TRUE(SetFileAttributesW(L"C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(L"C:\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(openError(L"C:\\ro.txt", GENERIC_WRITE, kShareAll), static_cast<DWORD>(ERROR_SUCCESS));

  // By handle, which needs FILE_WRITE_ATTRIBUTES; a read-only folder cannot be removed.
  fs::create_directories(drive() / "Kept");
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
  HANDLE reader = openPath(L"C:\\Kept", GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_FALSE(SetFileInformationByHandle(reader, FileBasicInfo, &basic, sizeof basic));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
  HANDLE writer = openPath(L"C:\\Kept", FILE_WRITE_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_TRUE(SetFileInformationByHandle(writer, FileBasicInfo, &basic, sizeof basic));
  CloseHandle(writer);
  EXPECT_EQ(GetFileAttributesW(L"C:\\Kept"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\Kept"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeleteFileW(L"C:\\ro.txt"));
}

TEST_F(Files, DispositionCanBeWithdrawnAndNeedsDelete) {
  put("kept.txt");
  HANDLE handle = openPath(L"C:\\kept.txt", DELETE, kShareAll);
  ASSERT_TRUE(markDeleted(handle, true));
  ASSERT_TRUE(markDeleted(handle, false));
  CloseHandle(handle);
  EXPECT_TRUE(onDisk("kept.txt"));
  HANDLE reader = openPath(L"C:\\kept.txt", GENERIC_READ, kShareAll);
  EXPECT_FALSE(markDeleted(reader));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(reader);
}

TEST_F(Files, DeleteOnCloseFlag) {
  HANDLE handle = openPath(L"C:\\temp.bin", GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(onDisk("temp.bin"));
  CloseHandle(handle);
  EXPECT_FALSE(onDisk("temp.bin"));
  EXPECT_EQ(openError(L"C:\\temp.bin", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE),
            ERROR_INVALID_PARAMETER);
}

TEST_F(Files, NonEmptyDirectoryCannotBeDeleted) {
  put("Full/item.txt");
  fs::create_directories(drive() / "Empty");
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\Full"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\empty"));
  EXPECT_FALSE(onDisk("Empty"));
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\Full\\item.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(DeleteFileW(L"C:\\Full"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeleteFileW(L"C:\\Full\\ITEM.txt"));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\Full"));
}

// A process killed while a file was being born leaves nothing on Windows: the folder it was
// made in is empty and can be deleted. A file being born by a live process still counts.
TEST_F(Files, AFileWhoseCreatorDiedUnbornDoesNotKeepItsFolder) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  fs::create_directories(drive() / "Dead");
  std::ofstream(drive() / "Dead" / (std::string(":unborn-") + std::to_string(child) + "-0")) << "partial";
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\Dead")) << GetLastError();
  EXPECT_FALSE(onDisk("Dead"));
  fs::create_directories(drive() / "Live");
  std::ofstream(drive() / "Live" / (std::string(":unborn-") + std::to_string(getpid()) + "-0")) << "partial";
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\Live"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
}

TEST_F(Files, AttributesAndDirectoryCreation) {
  put("Some/file.txt");
  EXPECT_EQ(GetFileAttributesW(L"C:\\Some") & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(L"C:\\Some\\file.txt") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(GetFileAttributesW(L"C:\\Some\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(L"C:\\None\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  EXPECT_TRUE(CreateDirectoryW(L"C:\\Some\\New", nullptr));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Some\\New", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Some\\file.txt", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Absent\\New", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A name ending in a separator can only name a directory: opens for a file's data refuse
// it as an invalid name before looking, and backup semantics open it only when it is one.
TEST_F(Files, TrailingSeparatorNamesOnlyADirectory) {
  put("Some/file.txt");
  struct Case {
    const wchar_t* path;
    DWORD disposition;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {L"C:\\Some\\file.txt\\", OPEN_EXISTING, 0, ERROR_INVALID_NAME},
      {L"C:\\Some\\file.txt\\", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_INVALID_NAME},
      {L"C:/Some/file.txt/", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_INVALID_NAME},
      {L"\\\\?\\C:\\Some\\file.txt\\", OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, ERROR_INVALID_NAME},
      {L"C:\\Some\\new.txt\\", CREATE_NEW, 0, ERROR_INVALID_NAME},
      {L"C:\\Some\\new.txt\\", OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, ERROR_INVALID_NAME},
      {L"C:\\Some\\new.txt\\", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_FILE_NOT_FOUND},
      {L"C:\\Some\\", OPEN_EXISTING, 0, ERROR_INVALID_NAME},
      {L"C:\\Some\\", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_SUCCESS},
      {L"C:\\Some\\file.txt:side\\", OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openError(c.path, GENERIC_READ | GENERIC_WRITE, kShareAll, c.disposition, c.flags), c.error)
        << std::string(c.path, c.path + std::wcslen(c.path)) << " " << c.disposition;
  }
  EXPECT_FALSE(onDisk("Some/new.txt"));
  EXPECT_EQ(GetFileAttributesW(L"C:\\Some\\file.txt\\"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(GetFileAttributesW(L"C:\\Some\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(DeleteFileW(L"C:\\Some\\file.txt\\"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_TRUE(onDisk("Some/file.txt"));
  EXPECT_TRUE(CreateDirectoryW(L"C:\\Some\\Made\\", nullptr));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\Some\\Made\\"));
}

std::vector<std::wstring> listing(const wchar_t* pattern, DWORD* error = nullptr) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data{};
  HANDLE search = FindFirstFileW(pattern, &data);
  if (search == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return names;
  }
  do names.push_back(data.cFileName);
  while (FindNextFileW(search, &data));
  if (error != nullptr) *error = GetLastError();
  FindClose(search);
  return names;
}

TEST_F(Files, FindListsDotsFirstAndEndsWithNoMoreFiles) {
  put("List/b.txt");
  put("List/A.txt");
  put("List/c.log");
  fs::create_directories(drive() / "List" / "Sub");
  DWORD error = 0;
  EXPECT_EQ(listing(L"C:\\list\\*", &error),
            (std::vector<std::wstring>{L".", L"..", L"A.txt", L"b.txt", L"c.log", L"Sub"}));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_EQ(listing(L"C:\\List\\*.TXT"), (std::vector<std::wstring>{L"A.txt", L"b.txt"}));
  EXPECT_EQ(listing(L"C:\\List\\*.none", &error), std::vector<std::wstring>{});
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  listing(L"C:\\Nothing\\*", &error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // The drive's root lists no dot entries.
  auto root = listing(L"C:\\*");
  ASSERT_FALSE(root.empty());
  EXPECT_NE(root.front(), L".");

  WIN32_FIND_DATAW data{};
  HANDLE search = FindFirstFileW(L"C:\\List\\Sub", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(FindNextFileW(search, &data));
  EXPECT_TRUE(FindClose(search));
}

// A search whose pattern ends in a separator names the folder with an empty name: it opens
// the folder, as any search does, and finds nothing in it.
TEST_F(Files, FindOfAPatternEndingInASeparatorFindsNothing) {
  put("List/b.txt");
  fs::create_directories(drive() / "List" / "Sub");
  struct Case {
    const wchar_t* pattern;
    DWORD error;
  };
  const Case cases[] = {
      {L"C:\\List\\Sub\\", ERROR_FILE_NOT_FOUND},
      {L"C:\\List\\", ERROR_FILE_NOT_FOUND},
      {L"C:/List/Sub/", ERROR_FILE_NOT_FOUND},
      {L"\\\\?\\C:\\List\\Sub\\", ERROR_FILE_NOT_FOUND},
      {L"C:\\List\\b.txt\\", ERROR_DIRECTORY},
      {L"C:\\Nothing\\", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    const std::string shown(c.pattern, c.pattern + std::wcslen(c.pattern));
    EXPECT_EQ(listing(c.pattern, &error), std::vector<std::wstring>{}) << shown;
    EXPECT_EQ(error, c.error) << shown;
  }
}

TEST_F(Files, VolumeAndFreeSpace) {
  put("v.txt");
  HANDLE handle = openPath(L"C:\\v.txt", GENERIC_READ, kShareAll);
  DWORD serial = 0, flags = 0;
  wchar_t fsName[16];
  ASSERT_TRUE(GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr, &flags, fsName, 16));
  EXPECT_EQ(serial, infoOf(handle).dwVolumeSerialNumber);
  EXPECT_STREQ(fsName, L"NTFS");
  EXPECT_NE(flags & FILE_NAMED_STREAMS, 0u);
  CloseHandle(handle);

  ULARGE_INTEGER available{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &available, &total, &free));
  EXPECT_GT(available.QuadPart, 0u);
  std::ofstream(machine() / "machine" / "settings" / "disk-free-bytes") << "4096";
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\Users", &available, &total, &free));
  EXPECT_EQ(available.QuadPart, 4096u);
  // The setting fixes the figure, also above what the host has.
  std::ofstream(machine() / "machine" / "settings" / "disk-free-bytes") << "1125899906842624";
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &available, &total, &free));
  EXPECT_EQ(available.QuadPart, 1125899906842624u);
  EXPECT_EQ(free.QuadPart, 1125899906842624u);
  EXPECT_GE(total.QuadPart, free.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"C:\\Absent", &available, nullptr, nullptr));
}

// A volume of a given size: its free space is what its files leave, falling as a file grows and
// coming back when it goes; a write that would pass the size writes nothing and fails with 112,
// while rewriting bytes a file has takes nothing more, nor does a second name of a file.
TEST_F(Files, AVolumeWithACapacityHasTheRoomItsFilesLeave) {
  const auto setting = machine() / "machine" / "settings" / "disk-capacity-bytes";
  const auto freeBytes = [] {
    ULARGE_INTEGER available{}, total{}, free{};
    EXPECT_TRUE(GetDiskFreeSpaceExW(L"C:\\Users", &available, &total, &free));
    EXPECT_EQ(available.QuadPart, free.QuadPart);
    return free.QuadPart;
  };
  std::ofstream(setting) << "1099511627776";
  const std::uint64_t used = 1099511627776u - freeBytes();
  std::ofstream(setting) << used + 10;
  EXPECT_EQ(freeBytes(), 10u);

  HANDLE file = CreateFileW(L"C:\\grow.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "abcdef", 6, &written, nullptr));
  EXPECT_EQ(freeBytes(), 4u);
  EXPECT_FALSE(WriteFile(file, "ghijk", 5, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(written, 0u);
  ASSERT_TRUE(SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(file, "ABCDEF", 6, &written, nullptr)) << "rewriting takes no room";
  ASSERT_TRUE(WriteFile(file, "ghij", 4, &written, nullptr)) << "exactly the room left";
  EXPECT_EQ(freeBytes(), 0u);
  CloseHandle(file);
  EXPECT_EQ(fs::file_size(machine() / "c" / "grow.bin"), 10u);
  fs::create_hard_link(machine() / "c" / "grow.bin", machine() / "c" / "again.bin");
  EXPECT_EQ(freeBytes(), 0u);
  ASSERT_TRUE(DeleteFileW(L"C:\\again.bin"));
  ASSERT_TRUE(DeleteFileW(L"C:\\grow.bin"));
  EXPECT_EQ(freeBytes(), 10u);
}

TEST_F(Files, FreshMachineHasWindowsFolders) {
  for (const wchar_t* folder : {L"C:\\Program Files", L"C:\\Windows\\System32", L"C:\\ProgramData",
                                L"C:\\Users\\player\\Downloads", L"C:\\Users\\player\\AppData\\Local",
                                L"C:\\Users\\player\\AppData\\Roaming"})
    EXPECT_EQ(GetFileAttributesW(folder), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) << folder;
}
}  // namespace
