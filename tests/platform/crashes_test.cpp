// Crashes on purpose: the crash setting ends the chosen process at exactly its N-th mutating
// call, before that call changes anything, and the counting mode reports how many calls a run
// makes. Reads and opens of existing objects are not counted.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/crash_run.h"
#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::runCrashing;

class Crashes : public quenfold::testing::MachineTest {
 protected:
  fs::path host(const char* name) const { return machine() / "c" / name; }
  std::string content(const char* name) const {
    std::ifstream in(host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Create, two writes, flush, rename, then an open and a read that do not count.
void writeAndRename() {
  HANDLE file = CreateFileW(L"C:\\work.tmp", GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("create");
  DWORD done = 0;
  if (!WriteFile(file, "ab", 2, &done, nullptr) || !WriteFile(file, "cd", 2, &done, nullptr) || !FlushFileBuffers(file))
    throw std::runtime_error("write");
  const std::wstring target = L"\\\\?\\C:\\work.txt";
  std::vector<std::uint64_t> storage((sizeof(FILE_RENAME_INFO) + target.size() * sizeof(WCHAR) + 7) / 8 + 1);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->ReplaceIfExists = TRUE;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::copy(target.begin(), target.end(), info->FileName);
  if (!SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(storage.size() * 8)))
    throw std::runtime_error("rename");
  CloseHandle(file);
  HANDLE again = CreateFileW(L"C:\\work.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char buffer[8];
  if (again == INVALID_HANDLE_VALUE || !ReadFile(again, buffer, sizeof buffer, &done, nullptr)) throw std::runtime_error("read");
  CloseHandle(again);
}

TEST_F(Crashes, CountsEveryMutatingCallOfARun) {
  const auto run = runCrashing(machine(), "system", std::nullopt, writeAndRename);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.calls, 5u);
  EXPECT_EQ(content("work.txt"), "abcd");
}

TEST_F(Crashes, EndsTheProcessBeforeItsNthCall) {
  struct Case {
    std::uint64_t at;
    bool temporary, renamed;
    const char* data;
  };
  const Case cases[] = {
      {1, false, false, ""},    // the create never happens
      {2, true, false, ""},     // created, nothing written
      {3, true, false, "ab"},   // the second write never happens
      {5, true, false, "abcd"}, // written and flushed, never renamed
  };
  for (const Case& c : cases) {
    fs::remove(host("work.tmp"));
    const auto run = runCrashing(machine(), "system", c.at, writeAndRename);
    EXPECT_TRUE(run.killed) << c.at;
    EXPECT_EQ(run.calls, c.at - 1) << c.at;
    EXPECT_EQ(fs::exists(host("work.tmp")), c.temporary) << c.at;
    EXPECT_EQ(fs::exists(host("work.txt")), c.renamed) << c.at;
    if (c.temporary) {
      EXPECT_EQ(content("work.tmp"), c.data) << c.at;
    }
  }
  // The dead holder's exclusive open does not outlive it.
  HANDLE file = CreateFileW(L"C:\\work.tmp", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(file);
}

TEST_F(Crashes, SelectsOnlyTheNamedProcess) {
  quenfold::testing::setMachineSetting(machine(), "crash-at", "pid:1 1");
  const auto run = runCrashing(machine(), "system", std::nullopt, writeAndRename);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
