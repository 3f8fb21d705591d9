// Loading libraries by path and by name under the search policy, and finding their exports.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;

class ModulesTest : public quenfold::testing::MachineTest {
 protected:
  // Puts a copy of the hosting library stand-in at M/c/<relative>.
  void placeLibrary(const fs::path& relative) {
    fs::path target = machine() / "c" / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(QUENFOLD_HOSTFXR, target, fs::copy_options::overwrite_existing);
  }
};

TEST_F(ModulesTest, LoadsByFullPathAndFindsExports) {
  placeLibrary("rt/hostfxr.dll");
  HMODULE library = LoadLibraryExW(L"C:\\rt\\hostfxr.dll", nullptr,
                                   LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  ASSERT_NE(library, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(library, "hostfxr_run_app"), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(library, "hostfxr_missing"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(library));
}

TEST_F(ModulesTest, ExecutableExportsAreFoundThroughItsOwnHandle) {
  HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(self, "GetProcAddress")), reinterpret_cast<void*>(&GetProcAddress));
}

TEST_F(ModulesTest, FailuresAnswerWindowsCodes) {
  placeLibrary("rt/hostfxr.dll");
  fs::create_directories(machine() / "c/rt");
  std::ofstream(machine() / "c/rt/notalibrary.dll") << "text, not an image";
  struct Case {
    const wchar_t* name;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {L"C:\\rt\\absent.dll", 0, ERROR_MOD_NOT_FOUND},
      {L"C:\\absentfolder\\hostfxr.dll", 0, ERROR_MOD_NOT_FOUND},
      {L"C:\\rt\\notalibrary.dll", 0, ERROR_BAD_EXE_FORMAT},
      // The library's own folder can only be searched for a library named by its full path.
      {L"rt\\hostfxr.dll", LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR, ERROR_INVALID_PARAMETER},
      {L"C:\\rt\\hostfxr.dll", 0x80000000u, ERROR_INVALID_PARAMETER},
      {L"", 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(c.name, nullptr, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x1234))));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x1234)), "x"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ModulesTest, BareNamesFollowTheSearchFlags) {
  // Only the current directory holds the library: the restricted search never looks there.
  placeLibrary("work/searchlib.dll");
  wchar_t previous[32768];
  ASSERT_GT(GetCurrentDirectoryW(32768, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\work"));
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExW(L"searchlib.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  SetCurrentDirectoryW(previous);
  // System32 is searched, and a name without an extension gets ".dll".
  placeLibrary("Windows/System32/searchlib.dll");
  HMODULE library = LoadLibraryExW(L"searchlib", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(library, nullptr) << GetLastError();
  EXPECT_TRUE(FreeLibrary(library));
}
}  // namespace
