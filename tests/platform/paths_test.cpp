// Windows path forms, GetFullPathNameW, the current directory and case-insensitive lookup.
#include <gtest/gtest.h>
#include <windows.h>

#include "file_fixture.h"
#include "internal/paths.h"
#include "internal/unicode.h"

#include <cstdio>
#include <cstdlib>

namespace {
using filetest::FileTest;
namespace fs = std::filesystem;

std::wstring fullPath(const wchar_t* input) {
  wchar_t buffer[512];
  DWORD n = GetFullPathNameW(input, 512, buffer, nullptr);
  if (n == 0 || n >= 512) return L"<error " + std::to_wstring(GetLastError()) + L">";
  return std::wstring(buffer, n);
}

class Paths : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    put("Work/Sub/file.txt");
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Work"));
  }
};

TEST_F(Paths, FullPathForms) {
  struct Case {
    const wchar_t* input;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"C:\\a\\b", L"C:\\a\\b"},
      {L"c:/a/b", L"C:\\a\\b"},
      {L"C:\\a\\.\\b\\..\\c", L"C:\\a\\c"},
      {L"C:\\a\\\\b", L"C:\\a\\b"},
      {L"C:\\..\\..\\a", L"C:\\a"},
      {L"C:\\a\\b\\", L"C:\\a\\b\\"},
      {L"C:\\a\\name. . ", L"C:\\a\\name"},
      {L"rel\\x", L"C:\\Work\\rel\\x"},
      {L"..\\x", L"C:\\x"},
      {L"\\top", L"C:\\top"},
      {L"C:rel", L"C:\\Work\\rel"},
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},  // the literal form is not folded
  };
  for (const auto& c : cases) EXPECT_EQ(fullPath(c.input), c.expected) << c.input;
}

TEST_F(Paths, FullPathBufferRule) {
  wchar_t small[4];
  EXPECT_EQ(GetFullPathNameW(L"C:\\abcdef", 4, small, nullptr), 10u);  // size with the terminator
  wchar_t buffer[64];
  LPWSTR part = nullptr;
  EXPECT_EQ(GetFullPathNameW(L"C:\\dir\\leaf", 64, buffer, &part), 11u);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part, L"leaf");
}

TEST_F(Paths, LookupIgnoresCaseAndKeepsTheDiskSpelling) {
  const wchar_t* spellings[] = {L"C:\\Work\\Sub\\file.txt", L"c:\\WORK\\sub\\FILE.TXT", L"C:/work/SUB/File.Txt",
                                L"\\\\?\\C:\\wOrK\\Sub\\file.TXT", L"Sub\\FILE.txt"};
  for (const auto* spelling : spellings) {
    HANDLE handle = filetest::openPath(spelling, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << spelling;
    wchar_t final[MAX_PATH];
    DWORD n = GetFinalPathNameByHandleW(handle, final, MAX_PATH, 0);
    EXPECT_EQ(std::wstring(final, n), L"\\\\?\\C:\\Work\\Sub\\file.txt") << spelling;
    CloseHandle(handle);
  }
}

TEST_F(Paths, RefusedAndMissingPaths) {
  struct Case {
    const wchar_t* path;
    DWORD error;
  };
  const Case cases[] = {
      {L"C:\\Work\\missing.txt", ERROR_FILE_NOT_FOUND},
      {L"C:\\Nowhere\\missing.txt", ERROR_PATH_NOT_FOUND},
      {L"C:\\Work\\Sub\\file.txt\\below", ERROR_PATH_NOT_FOUND},
      {L"D:\\anything", ERROR_PATH_NOT_FOUND},
      {L"C:\\Work\\bad|name", ERROR_INVALID_NAME},
      {L"C:\\Work\\wild*", ERROR_INVALID_NAME},
      {L"\\\\?\\C:\\Work\\..\\Work\\Sub\\file.txt", ERROR_INVALID_NAME},
      {L"\\\\server\\share\\x", ERROR_BAD_NETPATH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filetest::openError(c.path, GENERIC_READ, FILE_SHARE_READ), c.error) << c.path;
    EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
}

TEST_F(Paths, HostPathsMapBothWays) {
  standin::WindowsPath path;
  ASSERT_EQ(standin::parseWindowsPath(L"C:\\Program Files\\Quenfold", path), ERROR_SUCCESS);
  EXPECT_EQ(*standin::hostPathOf(path), drive() / "Program Files" / "Quenfold");
  EXPECT_EQ(standin::windowsPathOf(drive() / "Program Files" / "Quenfold").text(), L"C:\\Program Files\\Quenfold");
  EXPECT_EQ(standin::windowsPathOf(drive()).text(), L"C:\\");
  EXPECT_EQ(standin::windowsPathOf("/usr/bin/env").text(), L"H:\\usr\\bin\\env");
}

TEST_F(Paths, ImagePathOpensAsTheRunningImage) {
  wchar_t image[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, image, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  HANDLE handle = filetest::openPath(image, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  CloseHandle(handle);
  // Writing a running image is a sharing violation.
  EXPECT_EQ(filetest::openError(image, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ), ERROR_SHARING_VIOLATION);

  wchar_t cut[8];
  EXPECT_EQ(GetModuleFileNameW(nullptr, cut, 8), 8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(cut[7], L'\0');
}

// A copy of this test program placed on drive C: runs this same test as its probe and
// prints the image path it gets.
TEST_F(Paths, ImageUnderDriveCHasItsCPath) {
  if (const char* probeMachine = std::getenv("STANDIN_MODULE_PROBE")) {
    setenv("STANDIN_MACHINE_ROOT", probeMachine, 1);  // the machine the probe was started in, not the fixture's
    wchar_t image[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, image, MAX_PATH);
    std::printf("IMAGE=%s\n", standin::toUtf8(std::wstring(image, n)).c_str());
    return;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  fs::create_directories(drive() / "Program Files" / "Tools");
  fs::copy_file(std::string(self, static_cast<std::size_t>(n)), drive() / "Program Files" / "Tools" / "probe.exe");
  quenfold::testing::RunOptions options;
  options.environment["STANDIN_MODULE_PROBE"] = machine().string();
  auto result = quenfold::testing::runInMachine(
      machine(),
      {(drive() / "Program Files" / "Tools" / "probe.exe").string(), "--gtest_filter=Paths.ImageUnderDriveCHasItsCPath"},
      options);
  EXPECT_NE(result.out.find("IMAGE=C:\\Program Files\\Tools\\probe.exe\n"), std::string::npos) << result.out;
}

TEST(PathPattern, WildcardsIgnoreCase) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* name;
    bool match;
  };
  const Case cases[] = {{L"*", L"anything", true},      {L"*.txt", L"A.TXT", true}, {L"*.txt", L"a.txt.bak", false},
                        {L"a?c", L"ABC", true},          {L"a?c", L"ac", false},     {L"*a*b", L"xxaYYb", true},
                        {L"exact", L"EXACT", true},     {L"exact", L"exact2", false}};
  for (const auto& c : cases) EXPECT_EQ(standin::matchesPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}
}  // namespace
