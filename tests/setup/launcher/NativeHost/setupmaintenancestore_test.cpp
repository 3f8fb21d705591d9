// The protected journal store and the operation lock: a journal saved under LocalSystem's
// DPAPI key loads back whole, opens for no other account and no changed byte, survives a
// crash at any point of a later save, and the machine's maintenance lock excludes a second
// holder without being disturbed by it.
#include "launcher/NativeHost/setupmaintenancestore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "inventory_fixture.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupreservations.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launchertext.h"
#include "platform/file_fixture.h"
#include "support/crash_run.h"
#include "support/maintenance_journal.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::admissionSite;
using quenfold::testing::AdmissionSite;
using quenfold::testing::checkSite;
using quenfold::testing::validJournal;
namespace fs = std::filesystem;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenancestore.cpp";
constexpr const char* kInternal = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";
constexpr const wchar_t* kRoot = L"C:\\Program Files\\QuenfoldMaintenance";

AdmissionSite site(const char* unit, const char* check, int code = 13) {
  const auto where = checkSite(unit, check);
  return AdmissionSite{where.file, where.line, code};
}

class JournalStore : public quenfold::testing::MachineTest {
 public:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
    root_.emplace(kRoot);
  }
  quenfold::testing::SealedTree& root() { return *root_; }
  fs::path host(const std::string& name = {}) const {
    const auto folder = machine() / "c" / "Program Files" / "QuenfoldMaintenance";
    return name.empty() ? folder : folder / name;
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(host()))
      if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
  }
  std::string fileBytes(const std::string& name) const {
    std::ifstream in(host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::optional<quenfold::testing::SealedTree> root_;
};

// A journal whose committed flag tells two saves apart.
Journal journal(bool committed) {
  Journal value = validJournal();
  value.committed = committed;
  return value;
}

TEST_F(JournalStore, SavesLoadsReplacesAndClears) {
  save(kRoot, journal(false));
  EXPECT_FALSE(load(kRoot).committed);
  const std::string first = fileBytes("transaction.bin");
  EXPECT_EQ(first.find(validJournal().package), std::string::npos) << "the text is stored protected";

  save(kRoot, journal(true));
  const Journal loaded = load(kRoot);
  EXPECT_TRUE(loaded.committed);
  EXPECT_EQ(loaded.old.size(), validJournal().old.size());
  EXPECT_NE(fileBytes("transaction.bin"), first);
  EXPECT_TRUE(temporaries().empty()) << "each save renames its temporary file";

  // The saved file is a sealed maintenance file, as load requires of it.
  auto file = Detail::open(QuenfoldLauncher::joinPath(kRoot, L"transaction.bin"), false, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NO_THROW(Detail::authority(file.get(), QuenfoldMachineStorage::ObjectRole::SealedFile));

  EXPECT_EQ(admissionSite([&] { clearJournal(kRoot); }), site(kInternal, "Open maintenance object", ERROR_SHARING_VIOLATION))
      << "a reader without delete sharing keeps it";
  file.reset();
  clearJournal(kRoot);
  EXPECT_FALSE(fs::exists(host("transaction.bin")));
  EXPECT_TRUE(fs::is_empty(host()));
}

TEST_F(JournalStore, OpensOnlyForItsAccountAndItsExactBytes) {
  save(kRoot, journal(true));
  const auto authentication = checkSite(kUnit, "SYSTEM maintenance journal authentication");

  // Another account cannot unprotect LocalSystem's journal, though it may read the file.
  quenfold::testing::assumeIdentity("elevated-player");
  EXPECT_EQ(admissionSite([] { load(kRoot); }),
            (AdmissionSite{authentication.file, authentication.line, static_cast<int>(NTE_BAD_KEY_STATE)}));

  // A blob another account protected does not load under LocalSystem either.
  const std::string text = encodeJournal(journal(true)).dump();
  const auto foreign = protect(std::vector<std::uint8_t>(text.begin(), text.end()), true);
  quenfold::testing::assumeIdentity("system");
  ASSERT_NO_THROW(load(kRoot));
  {
    auto file = createFile(QuenfoldLauncher::joinPath(kRoot, L"foreign.tmp"));
    Detail::write(file.get(), foreign);
    Detail::rename(file.get(), QuenfoldLauncher::joinPath(kRoot, L"transaction.bin"), true);
  }
  EXPECT_EQ(admissionSite([] { load(kRoot); }),
            (AdmissionSite{authentication.file, authentication.line, static_cast<int>(NTE_BAD_KEY_STATE)}));

  // One flipped byte anywhere fails the integrity check, and the file stays.
  save(kRoot, journal(true));
  const auto size = fs::file_size(host("transaction.bin"));
  for (std::uintmax_t at : {std::uintmax_t{0}, size / 2, size - 1}) {
    std::fstream file(host("transaction.bin"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(at));
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(static_cast<std::streamoff>(at));
    file.put(byte);
    file.close();
    EXPECT_EQ(admissionSite([] { load(kRoot); }), (AdmissionSite{authentication.file, authentication.line, 13})) << at;
    EXPECT_TRUE(fs::exists(host("transaction.bin")));
    std::fstream again(host("transaction.bin"), std::ios::in | std::ios::out | std::ios::binary);
    again.seekp(static_cast<std::streamoff>(at));
    again.put(static_cast<char>(byte ^ 0x01));
  }
  EXPECT_TRUE(load(kRoot).committed);
}

TEST_F(JournalStore, ACrashAtAnyCallOfASaveLeavesAWholeJournal) {
  save(kRoot, journal(false));
  const auto counted = quenfold::testing::runCrashing(machine(), "system", std::nullopt, [] { save(kRoot, journal(true)); });
  ASSERT_EQ(counted.exitCode, 0);
  // Create, one write of the small blob, flush and rename: the rename is the last of them.
  ASSERT_EQ(counted.calls, 4u);
  EXPECT_TRUE(load(kRoot).committed);

  save(kRoot, journal(false));
  const std::regex temporary(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}\.tmp)");
  for (std::uint64_t at = 1; at <= counted.calls; ++at) {
    const auto run = quenfold::testing::runCrashing(machine(), "system", at, [] { save(kRoot, journal(true)); });
    ASSERT_TRUE(run.killed) << at;
    EXPECT_FALSE(load(kRoot).committed) << "the previous journal, whole, after a crash at call " << at;
    const auto left = temporaries();
    EXPECT_EQ(left.size(), at == 1 ? 0u : 1u) << at;
    for (const auto& name : left) {
      EXPECT_TRUE(std::regex_match(name, temporary)) << name;
      if (at == counted.calls) {
        const std::string blob = fileBytes(name);
        const auto text = protect(std::vector<std::uint8_t>(blob.begin(), blob.end()), false);
        EXPECT_TRUE(decodeJournal(text).committed) << "written in full, never renamed";
      }
      fs::remove(host(name));
    }
  }
}

TEST_F(JournalStore, SaveBoundsTheTextBeforeProtectingIt) {
  // One byte over what leaves room for DPAPI's overhead (serialising 128 MiB is slow in a debug
  // build, so only this side of the bound is run).
  Journal large = journal(false);
  const std::size_t rest = encodeJournal(large).dump().size() - large.package.size();
  large.package = std::string(kJournalProtectedText + 1 - rest, 'a');
  EXPECT_EQ(admissionSite([&] { save(kRoot, large); }), site(kUnit, "Journal leaves bounded DPAPI overhead"));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_FALSE(fs::exists(host("transaction.bin")));
  EXPECT_EQ(admissionSite([] { protect(std::vector<std::uint8_t>(kJournalBlobLimit + 1), true); }),
            site(kUnit, "Bounded maintenance journal cipher input"));
}

TEST_F(JournalStore, LoadRefusesAnUnsoundFileBeforeUnprotectingIt) {
  const auto open = site(kInternal, "Physical single-link maintenance object");
  struct Case {
    const char* name;
    std::function<void()> make;
    AdmissionSite expected;
  };
  const std::vector<Case> cases = {
      {"HardLinked", [&] { fs::create_hard_link(host("transaction.bin"), host("second.bin")); }, open},
      {"ReparsePoint",
       [&] {
         fs::rename(host("transaction.bin"), host("real.bin"));
         fs::create_symlink(host("real.bin"), host("transaction.bin"));
       },
       open},
      {"NamedStream",
       [&] {
         HANDLE stream = CreateFileW(L"C:\\Program Files\\QuenfoldMaintenance\\transaction.bin:extra", GENERIC_WRITE, 0,
                                     nullptr, CREATE_NEW, 0, nullptr);
         ASSERT_NE(stream, INVALID_HANDLE_VALUE) << GetLastError();
         CloseHandle(stream);
       },
       site(kInternal, "Maintenance alternate stream refused")},
      {"OverTheBound", [&] { fs::resize_file(host("transaction.bin"), kJournalBlobLimit + 1); },
       site(kInternal, "Bounded maintenance input")},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(host())) fs::remove(entry.path());
    save(kRoot, journal(true));
    c.make();
    EXPECT_EQ(admissionSite([] { load(kRoot); }), c.expected) << c.name;
  }

  // A file others may write is no sealed maintenance file.
  for (const auto& entry : fs::directory_iterator(host())) fs::remove(entry.path());
  root().file("transaction.bin", "x", L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BU)");
  try {
    load(kRoot);
    ADD_FAILURE() << "loaded a file Users may write";
  } catch (const Detail::AdmissionFailure& failure) {
    EXPECT_EQ(failure.detail, QuenfoldMachineStorage::UntrustedWriter);
  }
}

TEST_F(JournalStore, OperationLockIsExclusiveAndUndisturbed) {
  {
    const auto lock = operationLock(kRoot);
    const QuenfoldSetupStorage::Descriptor expected(L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FR;;;BA)(A;;FR;;;BU)");
    const auto bytes = static_cast<const std::uint8_t*>(expected.get());
    EXPECT_TRUE(QuenfoldSetupReservations::sameSecurity(
        QuenfoldSetupReservations::security(lock.get()),
        std::span<const std::uint8_t>(bytes, GetSecurityDescriptorLength(expected.get()))));
    const auto exclusive = site(kUnit, "Exclusive fixed machine maintenance transaction", ERROR_SHARING_VIOLATION);
    EXPECT_EQ(admissionSite([] { operationLock(kRoot); }), exclusive) << "one holder, even in one process";
  }
  {
    // Another process holds it: the second transaction stops with 32 and the holder keeps it.
    filetest::Holder holder(L"C:\\Program Files\\QuenfoldMaintenance\\operation.lock", GENERIC_READ, 0);
    ASSERT_EQ(holder.openResult(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(admissionSite([] { operationLock(kRoot); }),
              site(kUnit, "Exclusive fixed machine maintenance transaction", ERROR_SHARING_VIOLATION));
    EXPECT_EQ(fs::file_size(host("operation.lock")), 0u);
    EXPECT_EQ(holder.command('c'), static_cast<DWORD>(ERROR_SUCCESS)) << "its handle is still good";
  }
  EXPECT_NO_THROW(operationLock(kRoot)) << "an existing empty lock opens again";
  EXPECT_TRUE(fs::exists(host("operation.lock")));

  std::ofstream(host("operation.lock"), std::ios::binary | std::ios::app) << "x";
  EXPECT_EQ(admissionSite([] { operationLock(kRoot); }), site(kUnit, "Empty machine maintenance lock"));
  fs::resize_file(host("operation.lock"), 0);
  HANDLE stream = CreateFileW(L"C:\\Program Files\\QuenfoldMaintenance\\operation.lock:s", GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, 0, nullptr);
  ASSERT_NE(stream, INVALID_HANDLE_VALUE);
  CloseHandle(stream);
  EXPECT_EQ(admissionSite([] { operationLock(kRoot); }), site(kInternal, "Maintenance alternate stream refused"));
}

}  // namespace
