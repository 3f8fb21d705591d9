// The swap of a new file's bytes at the close of the handle that created it: only a file the
// pattern names, only a creation, and only once its last handle is gone.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "file_fixture.h"

namespace {
using filetest::openPath;
using filetest::readAll;

class FileSwaps : public filetest::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    put("swap/replacement.bin", "other bytes");
    put("work/keep/.placeholder");
    quenfold::testing::setMachineSetting(machine(), "swap-created-file",
                                         "C:\\WORK\\*\\copy.bin\n" + (drive() / "swap" / "replacement.bin").string());
  }
  // Creates `path` with `disposition`, writes "own bytes" and closes it.
  static void writeNew(const std::wstring& path, DWORD disposition = CREATE_NEW) {
    HANDLE file = openPath(path, GENERIC_WRITE, 0, disposition);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "own bytes", 9, &done, nullptr));
    ASSERT_TRUE(CloseHandle(file));
  }
  static std::string contents(const std::wstring& path) {
    HANDLE file = openPath(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    std::string bytes = readAll(file);
    CloseHandle(file);
    return bytes;
  }
};

TEST_F(FileSwaps, OnlyANewFileThePatternNamesTakesTheOtherBytes) {
  writeNew(L"C:\\work\\keep\\Copy.bin");
  EXPECT_EQ(contents(L"C:\\work\\keep\\copy.bin"), "other bytes") << "case is ignored";
  writeNew(L"C:\\work\\keep\\copy.txt");
  EXPECT_EQ(contents(L"C:\\work\\keep\\copy.txt"), "own bytes") << "another name";
  writeNew(L"C:\\work\\copy.bin");
  EXPECT_EQ(contents(L"C:\\work\\copy.bin"), "own bytes") << "another folder";
  // An existing file the pattern names is overwritten, not created: it keeps what was written.
  put("work/keep/copy.bin", "");
  writeNew(L"C:\\work\\keep\\copy.bin", CREATE_ALWAYS);
  EXPECT_EQ(contents(L"C:\\work\\keep\\copy.bin"), "own bytes");
}

// The bytes change at the last close, not at the creator's: until then a reader sees what was
// written; the file keeps its identity.
TEST_F(FileSwaps, TheSwapHappensWhenTheLastHandleCloses) {
  HANDLE file = openPath(L"C:\\work\\keep\\copy.bin", GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "own bytes", 9, &done, nullptr));
  HANDLE second = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS));
  BY_HANDLE_FILE_INFORMATION before{};
  ASSERT_TRUE(GetFileInformationByHandle(file, &before));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(contents(L"C:\\work\\keep\\copy.bin"), "own bytes");
  ASSERT_TRUE(CloseHandle(second));
  HANDLE reopened = openPath(L"C:\\work\\keep\\copy.bin", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(reopened, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION after{};
  ASSERT_TRUE(GetFileInformationByHandle(reopened, &after));
  EXPECT_EQ(readAll(reopened), "other bytes");
  CloseHandle(reopened);
  EXPECT_EQ(after.nFileIndexLow, before.nFileIndexLow);
  EXPECT_EQ(after.nFileIndexHigh, before.nFileIndexHigh);
}

}  // namespace
