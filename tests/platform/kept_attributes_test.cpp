// The read-only attribute is looked up only once some object of the machine was given one;
// the first one given, by any process, reaches every look of every other at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <sys/wait.h>
#include <unistd.h>

#include "file_fixture.h"

namespace {
using filetest::FileTest;
using filetest::openPath;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using KeptAttributes = FileTest;

DWORD openError(const wchar_t* path, DWORD access) {
  HANDLE file = openPath(path, access, kShareAll);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(file);
  return ERROR_SUCCESS;
}

TEST_F(KeptAttributes, TheFirstReadOnlyMarkOfAnotherProcessReachesTheNextLook) {
  put("Notes/first.txt");
  // Held open before the mark: a handle's information is read at each call.
  HANDLE held = openPath(L"C:\\Notes\\first.txt", GENERIC_READ, kShareAll);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileAttributesW(L"C:\\Notes\\first.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(openError(L"C:\\Notes\\first.txt", GENERIC_WRITE), static_cast<DWORD>(ERROR_SUCCESS));

  const pid_t child = fork();
  if (child == 0) _exit(SetFileAttributesW(L"C:\\Notes\\first.txt", FILE_ATTRIBUTE_READONLY) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const DWORD readOnly = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  EXPECT_EQ(GetFileAttributesW(L"C:\\Notes\\first.txt"), readOnly);
  EXPECT_EQ(GetFileAttributesW(L"C:\\NOTES\\First.TXT"), readOnly);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(held, &info));
  EXPECT_EQ(info.dwFileAttributes, readOnly);
  CloseHandle(held);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(L"C:\\Notes\\*.txt", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(found.dwFileAttributes, readOnly);
  FindClose(search);
  EXPECT_EQ(openError(L"C:\\Notes\\first.txt", GENERIC_WRITE), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(openError(L"C:\\notes\\FIRST.txt", GENERIC_WRITE), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
