// The purge's protected files: purge.bin saved by replacement and loaded only by its own
// account and only from its exact bytes, private files that never open an existing one, and
// the operation lock that admits one backend per staging folder.
#include "launcher/NativeHost/uninstall/purge_durable_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_journal_codec.h"
#include "purge_staging_fixture.h"
#include "src/client/launchertext.h"
#include "support/check_sites.h"
#include "support/crash_run.h"
#include "support/purge_scope.h"

namespace {
using namespace QuenfoldFullPurgeNative;
using quenfold::testing::AdmissionSite;
using quenfold::testing::admissionSite;
using quenfold::testing::checkSite;
namespace Detail = QuenfoldSetupMaintenance::Detail;
namespace fs = std::filesystem;

constexpr const char* kUnit = "setup/launcher/NativeHost/uninstall/purge_durable_store.cpp";
constexpr const wchar_t* kStaging = quenfold::testing::PurgeStagingTest::kStaging;

AdmissionSite site(const char* check, int code = 13) {
  const auto where = checkSite(kUnit, check);
  return AdmissionSite{where.file, where.line, code};
}

// The Win32 code of the PredicateFailure `call` raised; 0 when it returned.
template <class F>
int predicateCode(F&& call) {
  try {
    call();
  } catch (const PredicateFailure& failure) {
    return failure.code().value();
  }
  return 0;
}

class ProtectedFiles : public quenfold::testing::PurgeStagingTest {};

QuenfoldFullPurge::Journal journalAt(std::uint32_t phase) {
  auto journal = quenfold::testing::validPurgeJournal();
  journal.phase = phase;
  return journal;
}

TEST_F(ProtectedFiles, SavesReplacesAndLoadsPurgeJournal) {
  auto store = openPrivate(kStaging);
  EXPECT_FALSE(store->load().has_value()) << "no journal yet";
  EXPECT_TRUE(names().empty()) << "loading nothing creates nothing";

  store->save(journalAt(3));
  const std::string first = fileBytes("purge.bin");
  EXPECT_EQ(first.find(journalAt(3).scope.sid), std::string::npos) << "stored protected";
  store->save(journalAt(4));
  EXPECT_NE(fileBytes("purge.bin"), first);
  EXPECT_EQ(names(), std::set<std::string>{"purge.bin"}) << "each save renames its temporary file";
  const auto loaded = openPrivate(kStaging)->load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->phase, 4u);
  EXPECT_EQ(loaded->scope, journalAt(4).scope);
  EXPECT_EQ(loaded->completed, journalAt(4).completed);

  auto file = Detail::open(QuenfoldLauncher::joinPath(kStaging, L"purge.bin"), false, READ_CONTROL, FILE_SHARE_READ);
  EXPECT_NO_THROW(PrivateAuthority::inspect(file.get())) << "the stored file is private";
}

TEST_F(ProtectedFiles, ACrashAtAnyCallOfASaveLeavesAWholeJournal) {
  openPrivate(kStaging)->save(journalAt(3));
  auto saveNext = [] { openPrivate(kStaging)->save(journalAt(4)); };
  const auto counted = quenfold::testing::runCrashing(machine(), "system", std::nullopt, saveNext);
  ASSERT_EQ(counted.exitCode, 0);
  // Create, one write, its flush, the rename and the flush after it.
  ASSERT_EQ(counted.calls, 5u);
  EXPECT_EQ(openPrivate(kStaging)->load()->phase, 4u);

  openPrivate(kStaging)->save(journalAt(3));
  for (std::uint64_t at = 1; at <= counted.calls; ++at) {
    ASSERT_TRUE(quenfold::testing::runCrashing(machine(), "system", at, saveNext).killed) << at;
    const bool renamed = at == counted.calls;
    EXPECT_EQ(openPrivate(kStaging)->load()->phase, renamed ? 4u : 3u) << "a whole journal after a crash at call " << at;
    std::size_t temporaries = 0;
    for (const auto& name : names())
      if (name.ends_with(".tmp")) {
        ++temporaries;
        fs::remove(host(name));
      }
    EXPECT_EQ(temporaries, at == 1 || renamed ? 0u : 1u) << at;
    if (renamed) openPrivate(kStaging)->save(journalAt(3));
  }
}

TEST_F(ProtectedFiles, OpensOnlyForItsAccountAndItsExactBytes) {
  openPrivate(kStaging)->save(journalAt(2));
  const auto authentication = site("Purge journal DPAPI authentication", static_cast<int>(NTE_BAD_KEY_STATE));

  quenfold::testing::assumeIdentity("elevated-player");
  EXPECT_EQ(admissionSite([] { openPrivate(kStaging)->load(); }), authentication) << "another account";
  quenfold::testing::assumeIdentity("system");

  const auto size = fs::file_size(host("purge.bin"));
  for (std::uintmax_t at : {std::uintmax_t{0}, size / 2, size - 1}) {
    flipByte("purge.bin", at);
    EXPECT_EQ(admissionSite([] { openPrivate(kStaging)->load(); }), site("Purge journal DPAPI authentication")) << at;
    flipByte("purge.bin", at);
  }
  EXPECT_EQ(openPrivate(kStaging)->load()->phase, 2u);
}

// purge.bin is read with its nesting bounded: a journal loads, and one with a member nested
// past the bound is refused by the read itself, before the decoder looks at it.
TEST_F(ProtectedFiles, RefusesAJournalNestedPastTheBound) {
  const auto store = [this](const nlohmann::json& journal) {
    fs::remove(host("purge.bin"));
    const std::string text = journal.dump();
    const auto file = PrivateCreation::file(QuenfoldLauncher::joinPath(kStaging, L"purge.bin"));
    Detail::write(file.get(), cipher(std::vector<std::uint8_t>(text.begin(), text.end()), true));
  };
  store(QuenfoldFullPurge::encode(journalAt(4)));
  EXPECT_EQ(openPrivate(kStaging)->load()->phase, 4u);

  nlohmann::json nested = QuenfoldFullPurge::encode(journalAt(4));
  nlohmann::json arrays = nlohmann::json::array();
  for (int level = 1; level < 9; ++level) arrays = nlohmann::json::array({arrays});
  nested["pending"] = arrays;  // nine arrays, the innermost at depth 9
  store(nested);
  EXPECT_EQ(admissionSite([] { openPrivate(kStaging)->load(); }), site("Bounded purge journal depth"));
}

TEST_F(ProtectedFiles, CipherBoundsItsInput) {
  const std::vector<std::uint8_t> large(kPurgeBlobLimit + 1, 0x41);
  EXPECT_EQ(admissionSite([&] { cipher(large, true); }), site("Bounded purge journal"));
  const std::vector<std::uint8_t> small = {1, 2, 3};
  EXPECT_EQ(cipher(cipher(small, true), false), small);
  // A maintenance journal blob is no purge blob.
  EXPECT_NE(admissionSite([&] { cipher(QuenfoldSetupMaintenance::protect(small, true), false); }), std::nullopt);
}

TEST_F(ProtectedFiles, PrivateFilesAreOnlyEverNew) {
  const std::wstring path = QuenfoldLauncher::joinPath(kStaging, L"existing.bin");
  {
    auto file = PrivateCreation::file(path);
    Detail::write(file.get(), std::vector<std::uint8_t>{'k', 'e', 'e', 'p'});
  }
  EXPECT_EQ(predicateCode([&] { PrivateCreation::file(path); }), ERROR_FILE_EXISTS);
  EXPECT_EQ(fileBytes("existing.bin"), "keep");
}

TEST_F(ProtectedFiles, OperationLockAdmitsOneHolder) {
  {
    auto lock = privateOperationLock(kStaging);
    EXPECT_EQ(predicateCode([] { privateOperationLock(kStaging); }), ERROR_SHARING_VIOLATION);
  }
  EXPECT_NO_THROW(privateOperationLock(kStaging)) << "the released lock is taken again";
  EXPECT_TRUE(fs::exists(host("operation.lock"))) << "never deleted";

  const auto empty = checkSite(kUnit, "Empty single-link purge operation lock");
  auto refusal = [] { return quenfold::testing::failureSite<PredicateFailure>([] { privateOperationLock(kStaging); }); };
  rewrite("operation.lock", "x");
  EXPECT_EQ(refusal(), empty) << "not empty";
  rewrite("operation.lock", "");
  fs::create_hard_link(host("operation.lock"), host("second-name"));
  EXPECT_EQ(refusal(), empty) << "two links";
}

}  // namespace
