// The machine cache on a fresh machine: extraction writes, seals and re-verifies one new
// GUID folder; a lease pins it; and a second lease refuses every way a cache can be
// changed between extraction and its check.
#include "launcher/NativeHost/machinecache.h"

#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherfailure.h"
#include "support/folder_access.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/payload_archive.h"

namespace {
namespace fs = std::filesystem;
using QuenfoldLauncher::ReleasePredicateFailure;
using quenfold::testing::ArchiveBuilder;

const std::wstring kBase = L"C:\\Program Files\\QuenfoldSetup\\runtime";

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

class MachineCache : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("elevated-player");
    auto builder = ArchiveBuilder::withSetupFiles();
    builder.add("a/b/c/d.txt", "deep").add("a/b/e.txt", "beside").add("empty.bin", "");
    builder.add("big.bin", std::string(2 * 1048576 + 17, 'q'));
    bytes_ = builder.bytes();
    archive_ = QuenfoldSetupArchive::inspect(quenfold::testing::byteView(bytes_));
  }

  Extraction run(Lease& lease, const std::function<void()>& live = [] {}) {
    return QuenfoldMachineCache::extract(lease, archive_, live, stage_);
  }

  // A cache as extraction leaves it, with the extraction's own lease gone.
  Extraction extractedAndReleased() {
    Lease lease(L"C:\\Program Files");
    return run(lease);
  }

  fs::path host(const std::wstring& windowsPath) { return quenfold::testing::onDriveC(machine(), narrow(windowsPath)); }

  std::string bytes_;
  QuenfoldSetupArchive::Archive archive_;
  const wchar_t* stage_ = L"archive";
};

std::wstring programFiles() { return L"C:\\Program Files"; }

std::wstring ownerOf(const std::wstring& path, bool directory) {
  QuenfoldLauncher::Handle object{CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING,
                                              FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr)};
  EXPECT_TRUE(object.valid());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetSecurityInfo(object.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  QuenfoldLauncher::LocalMemory owned{descriptor};
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(owner, &text));
  QuenfoldLauncher::LocalMemory ownedText{text};
  return text;
}

TEST_F(MachineCache, ExtractsOneSealedCacheThatASecondLeaseAccepts) {
  Lease lease(programFiles());
  const Extraction extraction = run(lease);
  EXPECT_EQ(std::wstring(stage_), L"verify-extracted-authority");
  EXPECT_EQ(extraction.directory, kBase + L"\\" + QuenfoldSetupBootstrap::cacheGuid(extraction.cache));

  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(host(kBase))) folders.push_back(entry.path().filename().string());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0], std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << folders[0];

  for (const auto& entry : archive_.entries) {
    const std::string expected(reinterpret_cast<const char*>(entry.data.data()), entry.data.size());
    EXPECT_EQ(quenfold::testing::readBytes(host(extraction.directory) / entry.name), expected) << entry.name;
    std::wstring path = extraction.directory + L"\\" + std::wstring(entry.name.begin(), entry.name.end());
    std::replace(path.begin(), path.end(), L'/', L'\\');
    EXPECT_EQ(ownerOf(path, false), L"S-1-5-18") << entry.name;
  }
  for (const wchar_t* folder : {L"", L"\\a", L"\\a\\b", L"\\a\\b\\c"})
    EXPECT_EQ(ownerOf(extraction.directory + folder, true), L"S-1-5-18") << narrow(folder);

  Lease second(programFiles());
  second.payload(extraction.directory, archive_.release);
  second.requireMachineAuthority(extraction.directory);
}

TEST_F(MachineCache, PinnedCacheCannotBeWrittenOrDeleted) {
  Lease lease(programFiles());
  const Extraction extraction = run(lease);
  quenfold::testing::assumeIdentity("system");
  const std::wstring file = extraction.directory + L"\\a\\b\\e.txt";
  QuenfoldLauncher::Handle writer{CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, 0, nullptr)};
  EXPECT_FALSE(writer.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileW(file.c_str()));
  const std::wstring folder = extraction.directory + L"\\a";
  QuenfoldLauncher::Handle mover{CreateFileW(folder.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  EXPECT_FALSE(mover.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

// One way of changing a cache after its extraction lease is gone.
struct Tamper {
  const char* name;
  std::function<void(const fs::path& cache)> apply;
  bool refused;
};

TEST_F(MachineCache, SecondLeaseRefusesEveryChangedCache) {
  const std::vector<Tamper> cases = {
      {"added file", [](const fs::path& c) { quenfold::testing::writeBytes(c / "a" / "extra.txt", "x"); }, true},
      {"removed file", [](const fs::path& c) { fs::remove(c / "a" / "b" / "e.txt"); }, true},
      {"changed byte", [](const fs::path& c) { quenfold::testing::writeBytes(c / "a" / "b" / "e.txt", "besidE"); }, true},
      {"one byte longer", [](const fs::path& c) { quenfold::testing::writeBytes(c / "a" / "b" / "e.txt", "besidee"); }, true},
      {"one byte shorter", [](const fs::path& c) { quenfold::testing::writeBytes(c / "a" / "b" / "e.txt", "besid"); }, true},
      {"extra hard link", [](const fs::path& c) { fs::create_hard_link(c / "a" / "b" / "e.txt", c / "a" / "twin.txt"); }, true},
      // A link beside an expected file that leads to it: judged by its own name, refused.
      {"link to expected file", [](const fs::path& c) { fs::create_symlink(c / "a" / "b" / "e.txt", c / "a" / "alias.txt"); }, true},
      {"link in place of a file",
       [](const fs::path& c) {
         fs::rename(c / "empty.bin", c / "a" / "moved.bin");
         fs::create_symlink(c / "a" / "moved.bin", c / "empty.bin");
       },
       true},
      {"link in place of a folder",
       [](const fs::path& c) {
         fs::rename(c / "a" / "b" / "c", c / "elsewhere");
         fs::create_symlink(c / "elsewhere", c / "a" / "b" / "c");
       },
       true},
      {"extra empty folder", [](const fs::path& c) { fs::create_directory(c / "a" / "spare"); }, false},
      {"name in other letter case", [](const fs::path& c) { fs::rename(c / "a" / "b" / "e.txt", c / "a" / "b" / "E.TXT"); }, false},
  };
  for (const auto& tamper : cases) {
    SCOPED_TRACE(tamper.name);
    fs::remove_all(host(kBase));
    Extraction extraction;
    {
      Lease lease(programFiles());
      extraction = run(lease);
    }
    tamper.apply(host(extraction.directory));
    Lease second(programFiles());
    if (tamper.refused) {
      EXPECT_THROW(second.payload(extraction.directory, archive_.release), ReleasePredicateFailure);
    } else {
      EXPECT_NO_THROW(second.payload(extraction.directory, archive_.release));
    }
  }
}

TEST_F(MachineCache, SecondLeaseRefusesNamedStream) {
  const Extraction extraction = extractedAndReleased();
  quenfold::testing::assumeIdentity("system");
  const std::wstring stream = extraction.directory + L"\\a\\b\\e.txt:Zone";
  {
    QuenfoldLauncher::Handle handle{CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)};
    ASSERT_TRUE(handle.valid()) << GetLastError();
  }
  Lease second(programFiles());
  EXPECT_THROW(second.payload(extraction.directory, archive_.release), ReleasePredicateFailure);
}

// A folder that can be opened but not listed: the walk itself fails, which is a file-system
// error carrying the listing's code, not a verdict on the cache.
TEST_F(MachineCache, AFolderThatCannotBeListedIsAFileSystemError) {
  const Extraction extraction = extractedAndReleased();
  quenfold::testing::assumeIdentity("system");
  const std::wstring closed = extraction.directory + L"\\a\\closed";
  PSECURITY_DESCRIPTOR nothing = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYG:SYD:P(A;;0x100080;;;SY)", SDDL_REVISION_1, &nothing, nullptr));
  QuenfoldLauncher::LocalMemory owned{nothing};
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nothing, FALSE};
  ASSERT_TRUE(CreateDirectoryW(closed.c_str(), &attributes)) << GetLastError();
  // It grants reading its attributes only. Backup semantics open it for the pin; a listing
  // has no such intent.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  QuenfoldLauncher::Handle ownedToken{token};
  TOKEN_PRIVILEGES backup{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &backup.Privileges[0].Luid));
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &backup, 0, nullptr, nullptr));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

  Lease second(programFiles());
  try {
    second.payload(extraction.directory, archive_.release);
    FAIL() << "an unlistable folder passed";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
  }
}

TEST_F(MachineCache, ProgramFilesGrantingUsersDeleteChildIsRefusedAfterSealing) {
  // Program Files' owner widens its DACL.
  quenfold::testing::assumeIdentity("service:TrustedInstaller");
  ASSERT_TRUE(quenfold::testing::appendAce(programFiles(), L"(A;;0x40;;;BU)"));  // 0x40: FILE_DELETE_CHILD
  quenfold::testing::assumeIdentity("elevated-player");
  Lease lease(programFiles());
  EXPECT_THROW(run(lease), ReleasePredicateFailure);
  EXPECT_EQ(std::wstring(stage_), L"verify-extracted-authority");
}

TEST_F(MachineCache, LivenessIsCheckedBeforeEveryStepAndPiece) {
  int calls = 0;
  Lease counting(programFiles());
  run(counting, [&calls] { ++calls; });
  // One before the cache, one per entry and one per piece of at most 1 MiB (the seven
  // Setup files, d.txt and e.txt one each, the empty file none, the large one three), one
  // per sealed file and one per sealed folder (the cache, a, a/b, a/b/c).
  const int entries = static_cast<int>(archive_.entries.size());
  ASSERT_EQ(calls, 1 + entries + 12 + entries + 4);

  struct Case {
    int failingCall;
    const wchar_t* stage;
  };
  for (const Case c : {Case{1, L"extract-cache"}, Case{2, L"extract-files"}, Case{calls - 4, L"seal-files"},
                       Case{calls - 3, L"seal-directories"}}) {
    SCOPED_TRACE(narrow(c.stage));
    int call = 0;
    Lease lease(programFiles());
    EXPECT_THROW(run(lease,
                     [&] {
                       if (++call == c.failingCall) throw std::runtime_error("Setup bootstrap deadline");
                     }),
                 std::runtime_error);
    EXPECT_EQ(std::wstring(stage_), c.stage);
  }
}

}  // namespace
