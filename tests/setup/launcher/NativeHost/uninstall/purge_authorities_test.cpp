// The purge's authority policies: the cache and maintenance descriptor tests as tables, and
// the object checks that the inventory walk calls on open handles.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "launcher/NativeHost/uninstall/purge_maintenance_authority.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/secured_objects.h"

namespace {
using QuenfoldFullPurgeNative::CacheAuthority;
using QuenfoldFullPurgeNative::MaintenanceAuthority;
using QuenfoldMachineStorage::ObjectRole;
using QuenfoldMachineStorage::Verdict;
using QuenfoldSetupMaintenance::Detail::AdmissionFailure;

const std::wstring kTrustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::wstring kBroker = L"S-1-5-80-988563179-29107114-3867687446-968027073-942504502";

template <class Authority>
Verdict verdictOf(const std::wstring& sddl, ObjectRole role) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  const QuenfoldLauncher::LocalMemory owned(descriptor);
  return QuenfoldFullPurgeNative::inspectDescriptor<Authority>(descriptor, role);
}

TEST(PurgeAuthorityDescriptors, VerdictsByTestAndRole) {
  struct Row {
    const char* name;
    std::wstring sddl;
    Verdict cacheDirectory, cacheFile, maintenanceDirectory, maintenanceFile;
  };
  const std::vector<Row> rows = {
      {"Administrators own and control", L"O:BAD:P(A;;FA;;;BA)", 0, 0, 2, 5},
      {"Administrators own, SYSTEM controls", L"O:BAD:P(A;;FA;;;SY)(A;;FRFX;;;BA)", 0, 0, 2, 0},
      {"the sealed form", L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;" + kBroker + L")(A;;FRFX;;;BA)(A;;FRFX;;;BU)", 0, 0, 0, 0},
      {"owned by the broker", L"O:" + kBroker + L"D:P(A;;FA;;;SY)", 0, 0, 0, 0},
      {"owned by TrustedInstaller", L"O:" + kTrustedInstaller + L"D:P(A;;FA;;;SY)", 2, 2, 2, 2},
      {"TrustedInstaller may write", L"O:SYD:P(A;;FA;;;" + kTrustedInstaller + L")", 5, 5, 5, 5},
      {"owned by a user", L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)", 2, 2, 2, 2},
      {"Users may write attributes", L"O:SYD:P(A;;0x100;;;BU)", 5, 5, 5, 5},
      {"Users generic all", L"O:SYD:P(A;;GA;;;BU)", 5, 5, 5, 5},
      {"Users may add a file", L"O:SYD:P(A;;0x2;;;BU)", 5, 5, 5, 5},
      {"Users may delete children", L"O:SYD:P(A;;0x40;;;BU)", 5, 0, 5, 0},
      {"Users read and execute", L"O:SYD:P(A;;FRFX;;;BU)", 0, 0, 0, 0},
      {"Users write, inherit-only to files", L"O:SYD:P(A;OIIO;FW;;;BU)", 5, 0, 5, 0},
      {"Everyone denied everything", L"O:SYD:P(D;;FA;;;WD)", 0, 0, 0, 0},
      {"NULL DACL", L"O:SYD:NO_ACCESS_CONTROL", 3, 3, 3, 3},
      {"no DACL", L"O:SY", 3, 3, 3, 3},
      {"empty protected DACL", L"O:SYD:P", 0, 0, 0, 0},
      {"ACCESS_SYSTEM_SECURITY", L"O:SYD:P(A;;0x1000000;;;SY)", 4, 4, 4, 4},
      {"MAXIMUM_ALLOWED", L"O:SYD:P(A;;0x2000000;;;SY)", 4, 4, 4, 4},
      {"forbidden bit before an untrusted writer", L"O:SYD:P(A;;0x1000000;;;SY)(A;;FW;;;BU)", 4, 4, 4, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verdictOf<CacheAuthority>(row.sddl, ObjectRole::SealedDirectory), row.cacheDirectory);
    EXPECT_EQ(verdictOf<CacheAuthority>(row.sddl, ObjectRole::SealedFile), row.cacheFile);
    EXPECT_EQ(verdictOf<MaintenanceAuthority>(row.sddl, ObjectRole::SealedDirectory), row.maintenanceDirectory);
    EXPECT_EQ(verdictOf<MaintenanceAuthority>(row.sddl, ObjectRole::SealedFile), row.maintenanceFile);
  }
}

// A self-relative descriptor owned by LocalSystem whose DACL holds one raw ACE. The buffer is
// sized once and filled by index, so the optimiser sees no copy that could run past a source.
std::vector<BYTE> descriptorWithAce(const std::vector<BYTE>& ace) {
  constexpr std::array<BYTE, 20> header = {1, 0, 0x04, 0x80, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0};
  constexpr std::array<BYTE, 12> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  constexpr std::size_t aclStart = header.size() + system.size();
  constexpr std::size_t aclHeader = 8;
  std::vector<BYTE> out(aclStart + aclHeader + ace.size());
  for (std::size_t i = 0; i < header.size(); ++i) out[i] = header[i];
  for (std::size_t i = 0; i < system.size(); ++i) out[header.size() + i] = system[i];
  out[aclStart] = 2;                                              // AclRevision
  out[aclStart + 2] = static_cast<BYTE>(aclHeader + ace.size());  // AclSize, low byte
  out[aclStart + 4] = 1;                                          // AceCount
  for (std::size_t i = 0; i < ace.size(); ++i) out[aclStart + aclHeader + i] = ace[i];
  return out;
}

TEST(PurgeAuthorityDescriptors, AceTypeIsJudgedBeforeItsShape) {
  auto audit = descriptorWithAce({SYSTEM_AUDIT_ACE_TYPE, 0, 20, 0, 0x89, 0, 0x12, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0});
  // An object ACE of 8 bytes: too short to hold a SID, refused for its type all the same.
  auto shortObject = descriptorWithAce({ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, 8, 0, 0x89, 0, 0x12, 0});
  // An allow ACE whose SID claims more sub-authorities than the ACE holds.
  auto shortSid = descriptorWithAce({ACCESS_ALLOWED_ACE_TYPE, 0, 20, 0, 0x89, 0, 0x12, 0, 1, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
  for (auto role : {ObjectRole::SealedDirectory, ObjectRole::SealedFile}) {
    EXPECT_EQ(QuenfoldFullPurgeNative::inspectDescriptor<CacheAuthority>(audit.data(), role), QuenfoldMachineStorage::ForbiddenAce);
    EXPECT_EQ(QuenfoldFullPurgeNative::inspectDescriptor<MaintenanceAuthority>(audit.data(), role),
              QuenfoldMachineStorage::ForbiddenAce);
    EXPECT_EQ(QuenfoldFullPurgeNative::inspectDescriptor<CacheAuthority>(shortObject.data(), role),
              QuenfoldMachineStorage::ForbiddenAce);
    EXPECT_EQ(QuenfoldFullPurgeNative::inspectDescriptor<MaintenanceAuthority>(shortObject.data(), role),
              QuenfoldMachineStorage::ForbiddenAce);
    EXPECT_EQ(QuenfoldFullPurgeNative::inspectDescriptor<CacheAuthority>(shortSid.data(), role), QuenfoldMachineStorage::Malformed);
  }
  EXPECT_EQ(QuenfoldFullPurgeNative::inspectDescriptor<CacheAuthority>(nullptr, ObjectRole::SealedFile),
            QuenfoldMachineStorage::Malformed);
}

TEST(PurgeAuthorityDescriptors, EachWorkerThreadJudgesWithItsOwnTrustedSet) {
  std::array<std::array<Verdict, 3>, 4> seen{};
  std::vector<std::thread> threads;
  for (auto& verdicts : seen)
    threads.emplace_back([&verdicts] {
      for (int round = 0; round < 50; ++round) {
        verdicts[0] = verdictOf<CacheAuthority>(L"O:BAD:P(A;;FA;;;BA)", ObjectRole::SealedDirectory);
        verdicts[1] = verdictOf<MaintenanceAuthority>(L"O:BAD:P(A;;FA;;;SY)", ObjectRole::SealedFile);
        verdicts[2] = verdictOf<MaintenanceAuthority>(L"O:BAD:P(A;;FA;;;SY)", ObjectRole::SealedDirectory);
      }
    });
  for (auto& thread : threads) thread.join();
  for (const auto& verdicts : seen) EXPECT_EQ(verdicts, (std::array<Verdict, 3>{0, 0, 2}));
}

struct Refusal {
  std::string kind;  // "admission", "predicate" or "" when the check passed
  std::string file;
  std::int32_t line = 0;
  std::int32_t detail = -1;
  int code = 0;
};

template <class F>
Refusal refusalOf(F&& check) {
  try {
    check();
  } catch (const AdmissionFailure& failure) {
    return {"admission", failure.file, failure.line, failure.detail, failure.code().value()};
  } catch (const QuenfoldFullPurgeNative::PredicateFailure& failure) {
    return {"predicate", failure.file, failure.line, -1, failure.code().value()};
  }
  return {};
}

class PurgeAuthorityObjects : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
  }
  QuenfoldLauncher::Handle object(const std::wstring& sddl, bool directory) {
    auto handle = quenfold::testing::createSecured(L"C:\\authority-" + std::to_wstring(next_++), sddl, directory);
    EXPECT_TRUE(handle.valid()) << "fixture not created";
    return handle;
  }
  static std::int32_t line(const char* unit, const char* check) {
    return quenfold::testing::checkLine(std::string("setup/launcher/NativeHost/uninstall/") + unit, check);
  }
  int next_ = 0;
};

TEST_F(PurgeAuthorityObjects, CacheChecksTheOpenObject) {
  const auto admins = object(L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", true);
  EXPECT_EQ(refusalOf([&] { CacheAuthority::inspect(admins.get(), ObjectRole::SealedDirectory); }).kind, "");
  EXPECT_EQ(refusalOf([&] { CacheAuthority::inspect(admins.get(), ObjectRole::SealedFile); }).kind, "");

  const auto installer = object(L"O:" + kTrustedInstaller + L"D:P(A;;FA;;;SY)", false);
  const Refusal owner = refusalOf([&] { CacheAuthority::inspect(installer.get(), ObjectRole::SealedFile); });
  EXPECT_EQ(owner.kind, "admission");
  EXPECT_EQ(owner.code, 13);
  EXPECT_EQ(owner.detail, 2);
  EXPECT_EQ(owner.file, "purge_cache_authority.cpp");
  EXPECT_EQ(owner.line, line("purge_cache_authority.cpp", "Cache authority accepts the object"));

  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\purge-authority-test", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const QuenfoldLauncher::Handle ownedPipe(pipe);
  for (HANDLE unreadable : {pipe, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    const Refusal refusal = refusalOf([&] { CacheAuthority::inspect(unreadable, ObjectRole::SealedFile); });
    EXPECT_EQ(refusal.detail, 6);
    EXPECT_EQ(refusal.line, owner.line);
  }
}

TEST_F(PurgeAuthorityObjects, CacheRefusesRolesOtherThanSealedBeforeReading) {
  // A null handle would give verdict 6 if anything were read.
  for (auto role : {ObjectRole::Administered, static_cast<ObjectRole>(3)}) {
    const Refusal refusal = refusalOf([&] { CacheAuthority::inspect(nullptr, role); });
    EXPECT_EQ(refusal.kind, "predicate");
    EXPECT_EQ(refusal.code, 13);
    EXPECT_EQ(refusal.line, line("purge_cache_authority.cpp", "Sealed cache authority role"));
  }
}

TEST_F(PurgeAuthorityObjects, CompanionStateFileHasItsOwnTest) {
  const std::wstring adminsOwned = L"O:BAD:P(A;;FA;;;SY)(A;;FRFX;;;BA)";
  const auto state = object(adminsOwned, false);
  for (const char* name : {"seed11-to12-companion-v1/state.bin", "SEED11-TO12-Companion-V1/State.BIN"})
    EXPECT_EQ(refusalOf([&] { MaintenanceAuthority::inspectAt(state.get(), ObjectRole::SealedFile, name); }).kind, "") << name;

  // Any other name gets the machine storage test, which no Administrators owner passes.
  for (const char* name : {"seed11-to12-companion-v1/state.bin.old", "seed11-to12-companion-v1/state", "state.bin", ""}) {
    const Refusal refusal = refusalOf([&] { MaintenanceAuthority::inspectAt(state.get(), ObjectRole::SealedFile, name); });
    EXPECT_EQ(refusal.kind, "admission") << name;
    EXPECT_EQ(refusal.detail, 2) << name;
    EXPECT_EQ(refusal.file, "setupmaintenanceinternal.cpp") << name;
  }

  const auto folder = object(adminsOwned, true);
  const Refusal directory =
      refusalOf([&] { MaintenanceAuthority::inspectAt(folder.get(), ObjectRole::SealedDirectory, QuenfoldFullPurgeNative::kCompanionStatePath); });
  EXPECT_EQ(directory.kind, "predicate");
  EXPECT_EQ(directory.line, line("purge_maintenance_authority.cpp", "Companion state is a sealed file"));

  const auto writable = object(L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", false);
  const Refusal writer = refusalOf([&] { MaintenanceAuthority::inspectAt(writable.get(), ObjectRole::SealedFile, QuenfoldFullPurgeNative::kCompanionStatePath); });
  EXPECT_EQ(writer.kind, "admission");
  EXPECT_EQ(writer.detail, 5);
  EXPECT_EQ(writer.line, line("purge_maintenance_authority.cpp", "Companion state authority"));

  const auto sealed = object(L"O:SYD:P(A;;FA;;;SY)(A;;FRFX;;;BU)", false);
  EXPECT_EQ(refusalOf([&] { MaintenanceAuthority::inspectAt(sealed.get(), ObjectRole::SealedFile, "transaction.bin"); }).kind, "");
}

}  // namespace
