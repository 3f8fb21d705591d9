// The maintenance file and handle helpers against hostile fixtures on a fresh machine.
#include "launcher/NativeHost/setupmaintenanceinternal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

#include "launcher/NativeHost/setupstorage.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Detail::AdmissionFailure;

// Runs `call` and answers the AdmissionFailure's code and site line, or {0, 0}.
template <class F>
std::pair<int, int> failure(F&& call) {
  try {
    call();
  } catch (const AdmissionFailure& e) {
    return {e.code().value(), e.line};
  }
  return {0, 0};
}

std::int32_t site(std::string_view check, int occurrence = 0) {
  return quenfold::testing::checkLine("setup/launcher/NativeHost/setupmaintenanceinternal.cpp", check, occurrence);
}

TEST(Native, DrivePathsOnly) {
  EXPECT_EQ(Detail::native(L"C:/Program Files/Quenfold/"), L"\\\\?\\C:\\Program Files\\Quenfold");
  EXPECT_EQ(Detail::native(L"C:\\"), L"\\\\?\\C:\\");
  EXPECT_EQ(Detail::native(L"C:\\a\\b"), L"\\\\?\\C:\\a\\b");
  for (const wchar_t* bad : {L"relative\\x", L"C:relative", L"C:\\a\\.\\b", L"C:\\a\\..\\b", L"C:\\a\\..",
                             L"\\\\server\\share\\x", L"C:\\a\\\\b", L"\\\\?\\C:\\a", L"C:", L""}) {
    auto [code, line] = failure([&] { Detail::native(bad); });
    EXPECT_EQ(code, 13) << std::wstring(bad).size();
  }
}

TEST(CanonicalGuid, OnlyTheBracedUpperCaseNonZeroForm) {
  EXPECT_TRUE(Detail::canonicalGuid(L"{905E63B6-C1BF-494E-B29C-65B732D3D21A}"));
  EXPECT_FALSE(Detail::canonicalGuid(L"{905e63b6-c1bf-494e-b29c-65b732d3d21a}"));
  EXPECT_FALSE(Detail::canonicalGuid(L"905E63B6-C1BF-494E-B29C-65B732D3D21A"));
  EXPECT_FALSE(Detail::canonicalGuid(L"{00000000-0000-0000-0000-000000000000}"));
  EXPECT_FALSE(Detail::canonicalGuid(L"{905E63B6-C1BF-494E-B29C-65B732D3D21A}x"));
}

class Helpers : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("elevated-player");
    std::filesystem::create_directories(host("T/sub"));
    std::ofstream(host("T/file.bin"), std::ios::binary) << "0123456789";
  }
  std::filesystem::path host(const std::string& below) { return machine() / "c" / "Program Files" / below; }
  static constexpr const wchar_t* kRoot = L"C:\\Program Files\\T";
  QuenfoldLauncher::Handle file(const wchar_t* name = L"file.bin", DWORD access = GENERIC_READ) {
    return Detail::open(std::wstring(kRoot) + L"\\" + name, false, access, FILE_SHARE_READ);
  }
};

TEST_F(Helpers, OpenRefusesLinksAndAliases) {
  EXPECT_NO_THROW(file());
  EXPECT_NO_THROW(Detail::open(kRoot, true, GENERIC_READ, FILE_SHARE_READ));
  std::filesystem::create_directory_symlink(host("T/sub"), host("T/junction"));
  std::filesystem::create_symlink(host("T/file.bin"), host("T/link.bin"));
  ASSERT_EQ(::link(host("T/file.bin").c_str(), host("T/hard.bin").c_str()), 0);
  std::ofstream(host("T/sub/inner.bin")) << "x";
  const auto junction = failure([&] { Detail::open(std::wstring(kRoot) + L"\\junction", true, GENERIC_READ, FILE_SHARE_READ); });
  const auto symbolic = failure([&] { file(L"link.bin"); });
  const auto hard = failure([&] { file(L"hard.bin"); });
  EXPECT_EQ(junction.first, 13);
  EXPECT_EQ(symbolic, junction) << "the same check refuses every link";
  EXPECT_EQ(hard, junction);
  const auto through = failure([&] { file(L"junction\\inner.bin"); });
  EXPECT_EQ(through.first, 13);
  EXPECT_NE(through.second, junction.second) << "a linked ancestor is an identity mismatch";
  // Windows refuses a directory opened without backup semantics at the open itself.
  EXPECT_EQ(failure([&] { Detail::open(kRoot, false, GENERIC_READ, FILE_SHARE_READ); }).first, 5);
  EXPECT_EQ(failure([&] { file(L"missing.bin"); }).first, 2);
}

TEST_F(Helpers, ReadIsBoundedAndComplete) {
  auto handle = file();
  EXPECT_EQ(Detail::length(handle.get()), 10u);
  const auto bytes = Detail::read(handle.get(), 10);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
  EXPECT_EQ(Detail::read(handle.get(), 10).size(), 10u) << "read rewinds";
  EXPECT_EQ(failure([&] { Detail::read(handle.get(), 9); }).first, 13);
}

// A kernel attribute file reports a page as its size but holds one short line: the read
// ends early without any failing call, so the failure carries 13 and not a stale code.
TEST_F(Helpers, ReadThatEndsEarlyCarries13) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no such attribute file";
  QuenfoldLauncher::Handle attribute{CreateFileW(L"H:\\sys\\kernel\\mm\\transparent_hugepage\\enabled", GENERIC_READ,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)};
  ASSERT_TRUE(attribute.valid()) << GetLastError();
  ASSERT_GT(Detail::length(attribute.get()), 100u);
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(failure([&] { Detail::read(attribute.get(), 1048576); }),
            std::make_pair(13, site("Read complete maintenance input", 1)));
}

TEST_F(Helpers, ProgramFilesIsADriveLetterPathInLexicallyNormalForm) {
  struct Case {
    const char* known;
    const char* check;  // null: accepted as it is
  };
  const char* location = "Local canonical maintenance location";
  for (const Case c : {Case{"C:\\Program Files", nullptr}, Case{"C:\\Program Files\\", nullptr}, Case{"d:\\Apps", nullptr},
                       Case{"1:\\Apps", location}, Case{"C:/Program Files", location}, Case{"C:\\", location},
                       Case{"C:\\Program Files\\..\\Windows", location}, Case{"C:\\a\\\\b", location},
                       Case{"\\\\server\\share", location}, Case{"Program Files", location},
                       Case{"fail", "Maintenance Program Files"}}) {
    SCOPED_TRACE(c.known);
    quenfold::testing::setMachineSetting(machine(), "known-folder-ProgramFiles", c.known);
    // No failing call sets the thread's last error here: a stale one must not travel.
    SetLastError(ERROR_ACCESS_DENIED);
    std::wstring found;
    const auto refusal = failure([&] { found = Detail::programFiles(); });
    if (c.check == nullptr) {
      EXPECT_EQ(refusal.first, 0);
      EXPECT_EQ(found, std::wstring(c.known, c.known + std::strlen(c.known)));
    } else {
      EXPECT_EQ(refusal, std::make_pair(13, site(c.check)));
    }
  }
}

TEST_F(Helpers, WriteFlushesEvenNothing) {
  {
    auto readOnly = file();
    EXPECT_EQ(failure([&] { Detail::write(readOnly.get(), {}); }).first, 5) << "the flush of a read-only handle fails";
  }
  auto writable = file(L"file.bin", GENERIC_READ | GENERIC_WRITE);
  EXPECT_NO_THROW(Detail::write(writable.get(), {}));
}

TEST_F(Helpers, HashCopyRenameRemove) {
  auto source = file();
  EXPECT_EQ(Detail::hash(source.get()), "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  const std::string text = "0123456789";
  EXPECT_EQ(Detail::hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
            Detail::hash(source.get()));
  QuenfoldLauncher::Handle target{CreateFileW((std::wstring(kRoot) + L"\\copy.bin").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                              0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  ASSERT_TRUE(target.valid());
  Detail::copy(source.get(), target.get());
  EXPECT_EQ(Detail::hash(target.get()), Detail::hash(source.get()));
  const auto before = Detail::identity(target.get());
  Detail::rename(target.get(), std::wstring(kRoot) + L"\\renamed.bin", false);
  EXPECT_TRUE(Detail::absent(std::wstring(kRoot) + L"\\copy.bin"));
  EXPECT_FALSE(Detail::absent(std::wstring(kRoot) + L"\\renamed.bin"));
  EXPECT_EQ(Detail::identity(target.get()), before);
  EXPECT_NE(failure([&] { Detail::rename(target.get(), std::wstring(kRoot) + L"\\file.bin", false); }).first, 0)
      << "an existing name is never replaced without the flag";
  Detail::remove(target.get());
  target = QuenfoldLauncher::Handle{};
  EXPECT_TRUE(Detail::absent(std::wstring(kRoot) + L"\\renamed.bin"));
  EXPECT_FALSE(Detail::absent(kRoot));
  EXPECT_TRUE(Detail::absent(L"C:\\Program Files\\T\\no\\such"));
}

TEST_F(Helpers, NamedStreamsAreRefused) {
  EXPECT_NO_THROW(Detail::streams(std::wstring(kRoot) + L"\\file.bin"));
  QuenfoldLauncher::Handle stream{CreateFileW((std::wstring(kRoot) + L"\\file.bin:hidden").c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  ASSERT_TRUE(stream.valid());
  stream = QuenfoldLauncher::Handle{};
  EXPECT_EQ(failure([&] { Detail::streams(std::wstring(kRoot) + L"\\file.bin"); }).first, 13);
}

TEST_F(Helpers, RoleReadsTheExactProductName) {
  const std::wstring image = L"H:" + std::filesystem::path(QUENFOLD_SETUP_EXE).wstring();
  std::wstring windows = image;
  for (auto& c : windows)
    if (c == L'/') c = L'\\';
  EXPECT_NO_THROW(Detail::role(windows, L"Quenfold.Setup"));
  const auto wrongCase = failure([&] { Detail::role(windows, L"quenfold.setup"); });
  const auto longer = failure([&] { Detail::role(windows, L"Quenfold.Setup.exe"); });
  EXPECT_EQ(wrongCase.first, 13);
  EXPECT_EQ(longer, wrongCase);
  EXPECT_NE(failure([&] { Detail::role(std::wstring(kRoot) + L"\\file.bin", L"Quenfold.Setup"); }).first, 0);
}

TEST_F(Helpers, LiveRefusesASignalledParent) {
  EXPECT_NO_THROW(Detail::live(nullptr));
  QuenfoldLauncher::Handle running{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  EXPECT_NO_THROW(Detail::live(running.get()));
  SetEvent(running.get());
  EXPECT_EQ(failure([&] { Detail::live(running.get()); }).first, 1223);
}

TEST_F(Helpers, GuidsAreCanonical) {
  const auto a = Detail::guid();
  EXPECT_TRUE(Detail::canonicalGuid(a));
  EXPECT_NE(a, Detail::guid());
}

// The owner, group and DACL of an object as SDDL text, and an SDDL text as the converter
// writes it back, so that two descriptors compare as text.
std::wstring sddlText(PSECURITY_DESCRIPTOR descriptor) {
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &text, nullptr));
  QuenfoldLauncher::LocalMemory owned{text};
  return text != nullptr ? text : L"";
}
std::wstring sddlOf(HANDLE object) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetSecurityInfo(object, SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  QuenfoldLauncher::LocalMemory owned{descriptor};
  return sddlText(descriptor);
}
std::wstring normalSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  QuenfoldLauncher::LocalMemory owned{descriptor};
  return sddlText(descriptor);
}

TEST_F(Helpers, MaintenanceObjectsAreBornSealedAndNew) {
  quenfold::testing::assumeIdentity("system");
  QuenfoldSetupMaintenance::createDirectory(L"C:\\Program Files\\T\\sealed");
  auto created = QuenfoldSetupMaintenance::createFile(L"C:\\Program Files\\T\\sealed\\x.bin");
  // SYSTEM and the broker service change them; administrators and users only read them.
  const std::wstring broker = QuenfoldSetupStorage::kBrokerServiceSid;
  EXPECT_EQ(sddlOf(created.get()), normalSddl(L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;" + broker + L")(A;;FRFX;;;BA)(A;;FRFX;;;BU)"));
  EXPECT_NO_THROW(Detail::authority(created.get(), QuenfoldMachineStorage::ObjectRole::SealedFile));
  auto directory = Detail::open(L"C:\\Program Files\\T\\sealed", true, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_EQ(sddlOf(directory.get()), normalSddl(L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + broker +
                                                L")(A;OICI;FRFX;;;BA)(A;OICI;FRFX;;;BU)"));
  EXPECT_NO_THROW(Detail::authority(directory.get(), QuenfoldMachineStorage::ObjectRole::SealedDirectory));
  EXPECT_EQ(failure([&] { QuenfoldSetupMaintenance::createFile(L"C:\\Program Files\\T\\sealed\\x.bin"); }).first, 80);
  EXPECT_EQ(failure([&] { QuenfoldSetupMaintenance::createDirectory(L"C:\\Program Files\\T\\sealed"); }).first, 183);
  try {
    auto plain = file();
    Detail::authority(plain.get(), QuenfoldMachineStorage::ObjectRole::SealedFile);
    FAIL() << "an unsealed file passed";
  } catch (const AdmissionFailure& e) {
    EXPECT_EQ(e.code().value(), 13);
    EXPECT_GT(e.detail, 0) << "the verdict travels as the detail";
  }
}
}  // namespace
