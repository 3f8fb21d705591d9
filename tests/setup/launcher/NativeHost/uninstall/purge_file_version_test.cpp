// NTFS file versions: the version digest, the journal binding of one capture (a journal
// deleted, being deleted or re-created is caught), what changes a file's version, and the
// versioned inventory of a setup cache.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/volumes.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_file_version.h"
#include "launcher/NativeHost/uninstall/purge_version_inventory.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/sealed_tree.h"

namespace {
using PurgeFileVersion::RootCapture;
using PurgeFileVersion::Version;
using quenfold::testing::AdmissionSite;
using quenfold::testing::admissionSite;

constexpr const char* kVersions = "setup/launcher/NativeHost/uninstall/purge_file_version.cpp";
const std::wstring kCache = L"C:\\Program Files\\QuenfoldSetup";

AdmissionSite site(const char* check, int code) {
  const auto at = quenfold::testing::checkSite(kVersions, check);
  return AdmissionSite{at.file, at.line, code};
}

QuenfoldLauncher::Handle attributesOnly(const std::wstring& path) {
  QuenfoldLauncher::Handle file{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  EXPECT_TRUE(file.valid()) << GetLastError();
  return file;
}

class FileVersions : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
  }
  std::string host(const std::string& relative) const {
    return (machine() / "c" / "Program Files" / "QuenfoldSetup" / relative).string();
  }
};

TEST(VersionDigest, SevenMembersAsACompactArray) {
  EXPECT_EQ(QuenfoldFullPurgeNative::versionText(Version{1234, 5, 6, 32, 100, 7, 8}), "[1234,5,6,32,100,7,8]");
  EXPECT_EQ(QuenfoldFullPurgeNative::versionDigestOf(Version{1234, 5, 6, 32, 100, 7, 8}),
            "aa9079005be7005870491c07acd7480ec3f46e3a68b4cfd70b292944f852d16d");
  // Every member keeps its full width; only the USN is signed.
  constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(QuenfoldFullPurgeNative::versionText(Version{u32, u32, u32, u32, u64, u64, std::numeric_limits<std::int64_t>::max()}),
            "[4294967295,4294967295,4294967295,4294967295,18446744073709551615,18446744073709551615,"
            "9223372036854775807]");
}

TEST(VersionDigest, GenerationMustCoverEveryCapturedUsn) {
  const struct {
    std::uint64_t id;
    std::int64_t next;
    std::int64_t highest;
    bool passes;
  } cases[] = {
      {7, 100, 99, true},  {7, 100, 0, true},     {8, 100, 99, false},
      {7, 100, 100, false}, {7, 100, 101, false}, {7, std::numeric_limits<std::int64_t>::min(), 0, false},
  };
  for (const auto& c : cases) {
    PurgeFileVersion::JournalData current{};
    current.UsnJournalID = c.id;
    current.NextUsn = c.next;
    const auto failure = admissionSite([&] { PurgeFileVersion::generation(7, current, c.highest); });
    if (c.passes)
      EXPECT_FALSE(failure) << c.id << " " << c.next << " " << c.highest;
    else
      EXPECT_EQ(failure, site("Stable journal generation covers every captured file version", 13))
          << c.id << " " << c.next << " " << c.highest;
  }
}

TEST_F(FileVersions, CaptureBindsAVersionToTheJournal) {
  quenfold::testing::SealedTree cache(kCache);
  cache.file("runtime/hostfxr.dll", "host");
  const auto file = attributesOnly(cache.path("runtime/hostfxr.dll"));
  const Version alone = PurgeFileVersion::record(file.get());
  EXPECT_EQ(alone.journalId, 0u);
  EXPECT_EQ(alone.size, 4u);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(file.get(), &info));
  EXPECT_EQ(alone.volumeSerial, info.dwVolumeSerialNumber);
  EXPECT_EQ(alone.fileIndexLow, info.nFileIndexLow);

  RootCapture capture(kCache);
  EXPECT_NE(capture.journal.UsnJournalID, 0u);
  const Version captured = capture.capture(file.get());
  EXPECT_EQ(captured.journalId, capture.journal.UsnJournalID);
  Version unbound = captured;
  unbound.journalId = 0;
  EXPECT_EQ(unbound, alone);
  EXPECT_NE(QuenfoldFullPurgeNative::versionDigestOf(captured), QuenfoldFullPurgeNative::versionDigestOf(alone))
      << "the digest covers the journal";
  EXPECT_EQ(capture.capture(file.get()), captured);
  EXPECT_EQ(capture.highestUsn.load(), captured.usn);

  capture.finish();
  EXPECT_EQ(admissionSite([&] { capture.capture(file.get()); }),
            site("No version capture after terminal journal validation", 13));
  EXPECT_EQ(admissionSite([&] { capture.finish(); }), site("Single terminal journal validation", 13));
}

TEST_F(FileVersions, OnlySingleLinkRegularFilesHaveAVersion) {
  quenfold::testing::SealedTree cache(kCache);
  cache.file("a.bin", "a");
  ASSERT_EQ(::link(host("a.bin").c_str(), host("b.bin").c_str()), 0);
  for (const std::wstring& path : {cache.path("a.bin"), kCache}) {
    const auto object = attributesOnly(path);
    EXPECT_EQ(admissionSite([&] { PurgeFileVersion::record(object.get()); }),
              site("Version only single-link regular files", 13));
  }
}

// A malformed answer of the file system is refused at the check of the field it spoils.
TEST_F(FileVersions, MalformedJournalAnswersAreRefused) {
  quenfold::testing::SealedTree cache(kCache);
  cache.file("runtime/hostfxr.dll", "host");
  const auto file = attributesOnly(cache.path("runtime/hostfxr.dll"));
  const struct {
    const char* fault;
    const char* check;
  } cases[] = {
      {"short-record", "Bounded file USN header"},
      {"record-version", "Supported complete file USN record"},
      {"name-length", "Bounded file USN name"},
      {"file-reference", "File USN belongs to retained identity"},
      {"volume-name", "Canonical local volume GUID"},
  };
  for (const auto& c : cases) {
    quenfold::testing::setMachineSetting(machine(), "change-journal-fault", c.fault);
    EXPECT_EQ(admissionSite([&] {
                RootCapture capture(kCache);
                capture.capture(file.get());
              }),
              site(c.check, 13))
        << c.fault;
  }
}

TEST_F(FileVersions, EveryCapturedFileLiesOnTheCapturesVolume) {
  // A host folder on another file system stands for a volume mounted inside the root.
  const std::filesystem::path other = "/dev/shm";
  struct stat drive {}, elsewhere {};
  if (::stat((machine() / "c").c_str(), &drive) != 0 || ::stat(other.c_str(), &elsewhere) != 0 ||
      drive.st_dev == elsewhere.st_dev)
    GTEST_SKIP() << "no second file system";
  const std::filesystem::path file = other / ("quenfold-version-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  RootCapture capture(kCache.substr(0, 3));
  const auto foreign = attributesOnly(L"H:" + std::wstring(file.native().begin(), file.native().end()));
  const auto failure = admissionSite([&] { capture.capture(foreign.get()); });
  std::filesystem::remove(file);
  EXPECT_EQ(failure, site("Every captured file belongs to retained journal volume", 13));
}

TEST_F(FileVersions, TheJournalMustStayTheSameWhileTheWalkRuns) {
  quenfold::testing::SealedTree cache(kCache);
  cache.file("a.bin", "a");
  const auto file = attributesOnly(cache.path("a.bin"));

  // A volume without an active journal refuses the capture's start.
  const struct {
    bool finished;
    int code;
  } absent[] = {{false, ERROR_JOURNAL_DELETE_IN_PROGRESS}, {true, ERROR_JOURNAL_NOT_ACTIVE}};
  for (const auto& c : absent) {
    standin::deleteJournal(L'C', c.finished);
    EXPECT_EQ(admissionSite([&] { RootCapture capture(kCache); }), site("Query existing volume change journal", c.code));
    EXPECT_EQ(admissionSite([&] { QuenfoldFullPurgeNative::scanVersioned(kCache, false); }),
              site("Query existing volume change journal", c.code));
    standin::recreateJournal(L'C');
  }

  // Between the start and the terminal validation: re-created (a new identity) or being deleted.
  const struct {
    const char* name;
    std::function<void()> change;
    AdmissionSite failure;
  } during[] = {
      {"recreated", [] { standin::recreateJournal(L'C'); },
       site("Stable journal generation covers every captured file version", 13)},
      {"deleted and recreated",
       [] {
         standin::deleteJournal(L'C', true);
         standin::recreateJournal(L'C');
       },
       site("Stable journal generation covers every captured file version", 13)},
      {"being deleted", [] { standin::deleteJournal(L'C', false); },
       site("Query existing volume change journal", ERROR_JOURNAL_DELETE_IN_PROGRESS)},
  };
  for (const auto& c : during) {
    RootCapture capture(kCache);
    capture.capture(file.get());
    c.change();
    EXPECT_EQ(admissionSite([&] { capture.finish(); }), c.failure) << c.name;
    EXPECT_FALSE(capture.finished) << c.name;
    standin::recreateJournal(L'C');
  }
}

TEST_F(FileVersions, EveryChangeOfAFileGivesItAnotherVersion) {
  quenfold::testing::SealedTree cache(kCache);
  cache.file("a.bin", "alpha");
  std::wstring name = cache.path("a.bin");
  const struct {
    const char* what;
    std::function<void(std::wstring&)> change;
  } changes[] = {
      {"write",
       [](std::wstring& path) {
         QuenfoldLauncher::Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
         DWORD written = 0;
         ASSERT_TRUE(WriteFile(file.get(), "beta", 4, &written, nullptr));
       }},
      {"rename",
       [](std::wstring& path) {
         const std::wstring target = path + L".moved";
         QuenfoldLauncher::Handle file{CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
         QuenfoldSetupMaintenance::Detail::rename(file.get(), target, false);
         path = target;
       }},
      {"stream",
       [](std::wstring& path) {
         QuenfoldLauncher::Handle stream{CreateFileW((path + L":Zone.Identifier").c_str(), GENERIC_WRITE, 0, nullptr,
                                                     CREATE_NEW, 0, nullptr)};
         ASSERT_TRUE(stream.valid()) << GetLastError();
       }},
      {"descriptor",
       [](std::wstring& path) {
         QuenfoldLauncher::Handle file{CreateFileW(path.c_str(), WRITE_DAC, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
         PSECURITY_DESCRIPTOR descriptor = nullptr;
         ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FRFX;;;BU)",
                                                                          SDDL_REVISION_1, &descriptor, nullptr));
         PACL dacl = nullptr;
         BOOL present = FALSE, defaulted = FALSE;
         ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
         EXPECT_EQ(SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr),
                   static_cast<DWORD>(ERROR_SUCCESS));
         LocalFree(descriptor);
       }},
  };
  for (const auto& c : changes) {
    RootCapture first(kCache);
    const Version before = first.capture(attributesOnly(name).get());
    c.change(name);
    // The change lies inside the journal that saw the capture: the capture itself still holds.
    EXPECT_FALSE(admissionSite([&] { first.finish(); })) << c.what;
    RootCapture second(kCache);
    const Version after = second.capture(attributesOnly(name).get());
    EXPECT_GT(after.usn, before.usn) << c.what;
    EXPECT_NE(QuenfoldFullPurgeNative::versionDigestOf(after), QuenfoldFullPurgeNative::versionDigestOf(before)) << c.what;
    second.finish();
  }
}

TEST_F(FileVersions, VersionedInventoryOfTheSetupCache) {
  quenfold::testing::SealedTree cache(kCache);
  cache.file("runtime/b1/Quenfold.Setup.dll", "managed setup").file("runtime/b1/hostfxr.dll", "host");
  const QuenfoldSetupMaintenance::Tree tree = QuenfoldFullPurgeNative::scanVersioned(kCache, true);
  ASSERT_EQ(tree.objects.size(), 5u);
  EXPECT_TRUE(tree.at("runtime/b1").digest.empty());
  RootCapture again(kCache);
  for (const char* file : {"runtime/b1/Quenfold.Setup.dll", "runtime/b1/hostfxr.dll"}) {
    const auto& object = tree.at(file);
    EXPECT_FALSE(object.hashed) << file;
    EXPECT_EQ(object.digest, QuenfoldFullPurgeNative::versionDigestOf(again.capture(attributesOnly(cache.path(file)).get())))
        << file;
  }
  EXPECT_EQ(tree.at("runtime/b1/hostfxr.dll").size, 4u);

  // An empty cache still needs its journal; the capture's highest USN 0 lies below any next USN.
  quenfold::testing::SealedTree empty(L"C:\\Program Files\\QuenfoldEmpty");
  EXPECT_EQ(QuenfoldFullPurgeNative::scanVersioned(empty.root(), false).objects.size(), 1u);
}

}  // namespace
