// The writers' primitives against a fresh machine: staging descriptors, sealing, the
// restore privilege, world access and the path comparisons.
#include "launcher/NativeHost/setupstorage.h"

#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/NativeHost/machinestorage.h"
#include "src/client/launcherfailure.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using namespace QuenfoldSetupStorage;
using QuenfoldLauncher::ReleasePredicateFailure;

// The object's owner, group and DACL as SDDL, as the security family prints them.
std::wstring sddlOf(const std::wstring& path, bool directory) {
  QuenfoldLauncher::Handle object{CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING,
                                              FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr)};
  EXPECT_TRUE(object.valid());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetSecurityInfo(object.get(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  QuenfoldLauncher::LocalMemory owned{descriptor};
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &text, nullptr));
  QuenfoldLauncher::LocalMemory ownedText{text};
  return text;
}

// The same SDDL after a round trip through the converter, so both sides print alike.
std::wstring canonical(const std::wstring& sddl) {
  Descriptor descriptor(sddl.c_str());
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor.get(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &text, nullptr));
  QuenfoldLauncher::LocalMemory owned{text};
  return text;
}

class Writer : public quenfold::testing::MachineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Writer, StagesThenSealsExactly) {
  quenfold::testing::assumeIdentity(GetParam());
  const std::wstring root = L"C:\\Program Files\\QuenfoldTest";
  const std::wstring file = root + L"\\payload.bin";
  RestorePrivilege privilege;
  createStagingDirectory(root, true);
  EXPECT_EQ(sddlOf(root, true), canonical(kStagingDirectorySddl));
  {
    auto handle = createStagingFile(file);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle.get(), "abc", 3, &written, nullptr));
    ASSERT_TRUE(FlushFileBuffers(handle.get()));
  }
  EXPECT_EQ(sddlOf(file, false), canonical(kStagingFileSddl));
  sealObject(file, false);
  sealObject(root, true);
  privilege.restore();
  const std::wstring sealed = canonical(sealedSddl());
  EXPECT_EQ(sddlOf(file, false), sealed);
  EXPECT_EQ(sddlOf(root, true), sealed);
  EXPECT_NE(sealed.find(kBrokerServiceSid), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Identities, Writer, ::testing::Values("elevated-player", "system"));

class Storage : public quenfold::testing::MachineTest {
 protected:
  std::filesystem::path host(const std::string& below) { return machine() / "c" / "Program Files" / below; }
};

TEST_F(Storage, LimitedPlayerCannotTakeRestorePrivilege) {
  quenfold::testing::assumeIdentity("player");
  EXPECT_THROW(RestorePrivilege(), ReleasePredicateFailure);
}

TEST_F(Storage, StagingOwnerNeedsTheRestorePrivilege) {
  quenfold::testing::assumeIdentity("elevated-player");
  EXPECT_THROW(createStagingDirectory(L"C:\\Program Files\\QuenfoldTest", true), ReleasePredicateFailure);
  EXPECT_FALSE(std::filesystem::exists(host("QuenfoldTest")));
}

TEST_F(Storage, RestorePrivilegeIsPutBackWhenLeft) {
  quenfold::testing::assumeIdentity("elevated-player");
  auto enabled = [] {
    HANDLE raw = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw);
    QuenfoldLauncher::Handle token{raw};
    LUID restore{};
    LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore);
    std::vector<BYTE> buffer(4096);
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token.get(), TokenPrivileges, buffer.data(), 4096, &size));
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const auto& p = privileges->Privileges[i];
      if (p.Luid.LowPart == restore.LowPart && p.Luid.HighPart == restore.HighPart)
        return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
  };
  EXPECT_FALSE(enabled());
  {
    RestorePrivilege privilege;
    EXPECT_TRUE(enabled());
  }
  EXPECT_FALSE(enabled());
}

TEST_F(Storage, TwoLinkFileFailsSealingAndKeepsStagingDescriptor) {
  quenfold::testing::assumeIdentity("elevated-player");
  RestorePrivilege privilege;
  createStagingDirectory(L"C:\\Program Files\\QuenfoldTest", true);
  createStagingFile(L"C:\\Program Files\\QuenfoldTest\\a.bin");
  ASSERT_EQ(::link(host("QuenfoldTest/a.bin").c_str(), host("QuenfoldTest/b.bin").c_str()), 0);
  EXPECT_THROW(sealObject(L"C:\\Program Files\\QuenfoldTest\\a.bin", false), ReleasePredicateFailure);
  EXPECT_EQ(sddlOf(L"C:\\Program Files\\QuenfoldTest\\a.bin", false), canonical(kStagingFileSddl));
  EXPECT_THROW(sealObject(L"C:\\Program Files\\QuenfoldTest", false), ReleasePredicateFailure) << "a directory as a file";
}

TEST_F(Storage, StagingRefusesExistingObjectsAndJunctions) {
  quenfold::testing::assumeIdentity("elevated-player");
  RestorePrivilege privilege;
  createStagingDirectory(L"C:\\Program Files\\QuenfoldTest", true);
  EXPECT_THROW(createStagingDirectory(L"C:\\Program Files\\QuenfoldTest", true), ReleasePredicateFailure);
  EXPECT_NO_THROW(createStagingDirectory(L"C:\\Program Files\\QuenfoldTest", false));
  createStagingFile(L"C:\\Program Files\\QuenfoldTest\\a.bin");
  EXPECT_THROW(createStagingFile(L"C:\\Program Files\\QuenfoldTest\\a.bin"), ReleasePredicateFailure);
  std::filesystem::create_directory_symlink(host("QuenfoldTest"), host("Junction"));
  EXPECT_THROW(createStagingDirectory(L"C:\\Program Files\\Junction", false), ReleasePredicateFailure);
}

TEST_F(Storage, WorldFoldersGetTheirServicesReadAccess) {
  quenfold::testing::assumeIdentity("elevated-player");
  RestorePrivilege privilege;
  createStagingDirectory(L"C:\\Program Files\\Worlds", true);
  createStagingDirectory(L"C:\\Program Files\\Worlds\\Drune-Local-Test", true);
  const std::wstring text = sddlOf(L"C:\\Program Files\\Worlds\\Drune-Local-Test", true);
  EXPECT_NE(text.find(kWorldLocalServiceSid), std::wstring::npos);
  EXPECT_EQ(text.find(kWorldLocalTlsServiceSid), std::wstring::npos);
}

TEST(AddWorldAccess, AppendsTheAcesThePathCallsFor) {
  const std::wstring world = std::wstring(L"(A;OICI;FRFX;;;") + kWorldLocalServiceSid + L")";
  const std::wstring worldFile = std::wstring(L"(A;;FRFX;;;") + kWorldLocalServiceSid + L")";
  const std::wstring tlsFile = std::wstring(L"(A;;FRFX;;;") + kWorldLocalTlsServiceSid + L")";
  const std::tuple<const wchar_t*, bool, std::wstring> cases[] = {
      {L"C:\\Program Files\\Quenfold\\Worlds\\Drune-Local-Test", true, world},
      {L"C:\\Program Files\\Quenfold\\worlds\\drune-local-test\\tls\\x.dll", false, worldFile + tlsFile},
      {L"C:\\Program Files\\Quenfold\\worlds\\drune-local-test-2\\x", false, L""},
      {L"C:\\Program Files\\Quenfold\\worlds\\drune-local-testing", true, L""},
      {L"C:\\Program Files\\Quenfold\\worlds\\drune-local-test\\tlsx\\y", false, worldFile},
      {L"C:/Program Files/Quenfold/worlds/drune-local-test/x", false, worldFile},
  };
  for (const auto& [path, directory, appended] : cases)
    EXPECT_EQ(addWorldAccess(L"D:P", path, directory), L"D:P" + appended) << std::wstring(path).size();
}

TEST(PathComparison, EqualPathAndWithin) {
  EXPECT_TRUE(equalPath(L"C:\\A", L"c:\\a"));
  EXPECT_FALSE(equalPath(L"C:\\a", L"C:\\a\\"));
  EXPECT_FALSE(equalPath(L"C:\\a", L"C:/a"));
  EXPECT_TRUE(within(L"C:\\x\\y\\z", L"C:\\X"));
  EXPECT_FALSE(within(L"C:\\xy", L"C:\\x"));
  EXPECT_TRUE(within(L"C:\\x", L"C:\\x"));
  EXPECT_TRUE(within(L"C:\\x\\y", L"C:\\"));
  EXPECT_FALSE(within(L"D:\\x", L"C:\\"));
}

TEST_F(Storage, MachineCacheBaseNeedsAnAbsoluteProgramFiles) {
  EXPECT_EQ(machineCacheBase(), L"C:\\Program Files\\QuenfoldSetup\\runtime");
  quenfold::testing::setMachineSetting(machine(), "known-folder-ProgramFiles", "Program Files");
  EXPECT_THROW(machineCacheBase(), ReleasePredicateFailure);
  quenfold::testing::setMachineSetting(machine(), "known-folder-ProgramFiles", "fail");
  EXPECT_THROW(machineCacheBase(), ReleasePredicateFailure);
}

TEST(DescriptorHolder, RefusesBadSddl) {
  EXPECT_THROW(Descriptor(L"O:SYG:SYD:P(A;OICI;FA;;;NOTASID)"), ReleasePredicateFailure);
  Descriptor good(kStagingFileSddl);
  EXPECT_NE(good.get(), nullptr);
}
}  // namespace
