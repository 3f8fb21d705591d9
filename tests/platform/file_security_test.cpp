// Security of files and directories: access checks on open, descriptors given at
// creation and inherited, GetSecurityInfo/SetSecurityInfo on handles, and the fresh
// machine's folders.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using quenfold::testing::assumeIdentity;
using FileSecurity = quenfold::testing::MachineTest;

struct Owned {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Owned() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

struct Sd {
  PSECURITY_DESCRIPTOR sd = nullptr;
  explicit Sd(const wchar_t* sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) << sddl;
  }
  ~Sd() { LocalFree(sd); }
};

// Creates a file (or directory) with the given SDDL, as the current identity.
void create(const std::wstring& path, const wchar_t* sddl, bool directory = false) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  std::unique_ptr<Sd> descriptor;
  if (sddl != nullptr) {
    descriptor = std::make_unique<Sd>(sddl);
    attributes.lpSecurityDescriptor = descriptor->sd;
  }
  if (directory) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), sddl ? &attributes : nullptr)) << GetLastError();
    return;
  }
  Owned file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, sddl ? &attributes : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr)};
  ASSERT_TRUE(file.valid()) << GetLastError();
}

DWORD openError(const std::wstring& path, DWORD access, DWORD flags = 0) {
  Owned file{CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr)};
  return file.valid() ? ERROR_SUCCESS : GetLastError();
}

std::wstring sddlOf(const std::wstring& path, bool directory = false) {
  Owned file{CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr)};
  if (!file.valid()) return L"open failed " + std::to_wstring(GetLastError());
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  DWORD error = GetSecurityInfo(file.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &sd);
  if (error != ERROR_SUCCESS) return L"GetSecurityInfo failed " + std::to_wstring(error);
  EXPECT_NE(owner, nullptr);
  EXPECT_NE(dacl, nullptr);
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring out = text != nullptr ? text : L"";
  LocalFree(text);
  LocalFree(sd);
  return out;
}

bool setPrivilege(const wchar_t* name, bool enable) {
  Owned token{nullptr};
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token.h)) return false;
  TOKEN_PRIVILEGES state{};
  state.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, name, &state.Privileges[0].Luid)) return false;
  state.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  SetLastError(0);
  return AdjustTokenPrivileges(token.h, FALSE, &state, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
}

TEST_F(FileSecurity, OnlySystemGrantedKeepsBothHalvesOfThePlayerOut) {
  const std::wstring systemOnly = L"C:\\ProgramData\\system-only.bin";
  const std::wstring adminsRead = L"C:\\ProgramData\\admins-read.bin";
  create(systemOnly, L"D:P(A;;FA;;;SY)");
  create(adminsRead, L"D:P(A;;FA;;;SY)(A;;FR;;;BA)");

  assumeIdentity("player");
  EXPECT_EQ(openError(systemOnly, GENERIC_READ), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(openError(adminsRead, GENERIC_READ), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  assumeIdentity("elevated-player");
  EXPECT_EQ(openError(systemOnly, GENERIC_READ), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(openError(adminsRead, GENERIC_READ), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(openError(adminsRead, GENERIC_WRITE), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  assumeIdentity("system");
  EXPECT_EQ(openError(systemOnly, GENERIC_READ | GENERIC_WRITE), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(FileSecurity, BackupSemanticsLetEnabledPrivilegesThrough) {
  const std::wstring path = L"C:\\ProgramData\\sealed.bin";
  create(path, L"D:P(A;;FA;;;SY)");
  EXPECT_EQ(openError(path, GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(setPrivilege(SE_BACKUP_NAME, true));
  EXPECT_EQ(openError(path, GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(openError(path, GENERIC_READ), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(openError(path, GENERIC_WRITE, FILE_FLAG_BACKUP_SEMANTICS), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(setPrivilege(SE_RESTORE_NAME, true));
  EXPECT_EQ(openError(path, GENERIC_WRITE, FILE_FLAG_BACKUP_SEMANTICS), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(FileSecurity, TheCreatorGetsWhatItAskedForWhateverTheDescriptorSays) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  Sd readOnly(L"D:P(A;;FR;;;WD)");
  attributes.lpSecurityDescriptor = readOnly.sd;
  Owned file{CreateFileW(L"C:\\ProgramData\\fresh.bin", GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr)};
  ASSERT_TRUE(file.valid()) << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file.h, "abc", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(openError(L"C:\\ProgramData\\fresh.bin", GENERIC_WRITE), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FileSecurity, NewObjectsInheritFromTheirFolder) {
  create(L"C:\\ProgramData\\Staging", L"D:P(A;OICI;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;GA;;;CO)(A;CI;FR;;;BU)", true);
  create(L"C:\\ProgramData\\Staging\\file.bin", nullptr);
  create(L"C:\\ProgramData\\Staging\\Sub", nullptr, true);
  EXPECT_EQ(sddlOf(L"C:\\ProgramData\\Staging\\file.bin"), L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
  EXPECT_EQ(sddlOf(L"C:\\ProgramData\\Staging\\Sub", true),
            L"O:BAD:AI(A;OICIID;FA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;CIID;FR;;;BU)");
  // The limited player may not add to a folder that grants Users only reading.
  assumeIdentity("player");
  SetLastError(0);
  EXPECT_FALSE(CreateDirectoryW(L"C:\\ProgramData\\Staging\\Mine", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FileSecurity, SecurityInfoNeedsItsRightsAndOwnersNeedRestorePrivilege) {
  const std::wstring path = L"C:\\ProgramData\\owned.bin";
  create(path, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  {
    Owned attributesOnly{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
    ASSERT_TRUE(attributesOnly.valid());
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(GetSecurityInfo(attributesOnly.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  Sd sealed(L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)");
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sealed.sd, &owner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorDacl(sealed.sd, &present, &dacl, &defaulted));
  Owned file{CreateFileW(path.c_str(), WRITE_OWNER | WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr)};
  ASSERT_TRUE(file.valid()) << GetLastError();
  const SECURITY_INFORMATION seal =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  EXPECT_EQ(SetSecurityInfo(file.h, SE_FILE_OBJECT, seal, owner, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_INVALID_OWNER));
  EXPECT_EQ(sddlOf(path), L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_TRUE(setPrivilege(SE_RESTORE_NAME, true));
  EXPECT_EQ(SetSecurityInfo(file.h, SE_FILE_OBJECT, seal, owner, nullptr, dacl, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(setPrivilege(SE_RESTORE_NAME, false));
  EXPECT_EQ(sddlOf(path), L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)");
  // Without WRITE_DAC on the handle the DACL cannot be set.
  Owned readOnly{CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr)};
  ASSERT_TRUE(readOnly.valid());
  EXPECT_EQ(SetSecurityInfo(readOnly.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Setting a folder's DACL rewrites the inherited part of what lies below it, in both
// directions; a protected descendant keeps its own and shields its subtree.
TEST_F(FileSecurity, AFoldersNewDaclReachesItsExistingDescendants) {
  const std::wstring tree = L"C:\\ProgramData\\Tree";
  create(tree, L"D:P(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)", true);
  create(tree + L"\\Sub", nullptr, true);
  create(tree + L"\\Sub\\deep.bin", nullptr);
  create(tree + L"\\explicit.bin", L"D:(A;;FR;;;WD)");
  create(tree + L"\\Sealed", L"D:P(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)", true);
  create(tree + L"\\Sealed\\inner.bin", nullptr);
  const std::wstring deep = tree + L"\\Sub\\deep.bin";
  const std::wstring inner = tree + L"\\Sealed\\inner.bin";

  Sd tight(L"D:(A;OICI;FA;;;BA)");
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(tight.sd, &present, &dacl, &defaulted));
  {
    Owned folder{CreateFileW(tree.c_str(), WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    ASSERT_TRUE(folder.valid()) << GetLastError();
    ASSERT_EQ(SetSecurityInfo(folder.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  EXPECT_EQ(sddlOf(tree + L"\\Sub", true), L"O:BAD:AI(A;OICIID;FA;;;BA)");
  EXPECT_EQ(sddlOf(deep), L"O:BAD:AI(A;ID;FA;;;BA)");
  EXPECT_EQ(sddlOf(tree + L"\\explicit.bin"), L"O:BAD:AI(A;;FR;;;WD)(A;ID;FA;;;BA)");
  EXPECT_EQ(sddlOf(inner), L"O:BAD:AI(A;ID;FA;;;BA)(A;ID;FR;;;BU)");
  assumeIdentity("player");
  EXPECT_EQ(openError(deep, GENERIC_READ), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(openError(inner, GENERIC_READ), static_cast<DWORD>(ERROR_SUCCESS));

  assumeIdentity("elevated-player");
  Sd loose(L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)");
  ASSERT_TRUE(GetSecurityDescriptorDacl(loose.sd, &present, &dacl, &defaulted));
  std::wstring name = tree;
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(sddlOf(deep), L"O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;BU)");
  EXPECT_EQ(sddlOf(inner), L"O:BAD:AI(A;ID;FA;;;BA)(A;ID;FR;;;BU)");
  assumeIdentity("player");
  EXPECT_EQ(openError(deep, GENERIC_WRITE), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(openError(inner, GENERIC_WRITE), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// What an object without a descriptor of its own inherits is kept per folder between
// opens; the next two prove that a change made elsewhere reaches the next open.
TEST_F(FileSecurity, AFolderDaclSetByAnotherProcessReachesTheNextOpen) {
  const std::wstring folder = L"C:\\ProgramData\\Shared";
  create(folder, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", true);
  // Made on the host: it has no descriptor and takes its folder's at every check.
  std::ofstream(machine() / "c" / "ProgramData" / "Shared" / "loose.txt") << "data";
  assumeIdentity("player");
  ASSERT_EQ(openError(folder + L"\\loose.txt", GENERIC_READ), static_cast<DWORD>(ERROR_SUCCESS));

  const pid_t child = fork();
  if (child == 0) {
    // Another process of the machine (its own token: the elevated player) closes the folder.
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    std::wstring name = folder;
    const bool done =
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr) &&
        GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    _exit(done ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(openError(folder + L"\\loose.txt", GENERIC_READ), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A folder moved under other ancestors takes what they pass on, also where its new place
// has the name of a place looked at before.
TEST_F(FileSecurity, ARenamedFoldersChildrenAreCheckedAgainstTheirNewAncestors) {
  const std::wstring open = L"C:\\ProgramData\\Open", closed = L"C:\\ProgramData\\Closed";
  create(open, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", true);
  create(closed, L"D:P(A;OICI;FA;;;SY)", true);
  const auto host = machine() / "c" / "ProgramData";
  std::filesystem::create_directory(host / "Open" / "Inner");
  std::ofstream(host / "Open" / "Inner" / "loose.txt") << "data";
  const std::wstring loose = open + L"\\Inner\\loose.txt";
  auto rename = [](const std::wstring& from, const std::wstring& to) {
    Owned folder{CreateFileW(from.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    ASSERT_TRUE(folder.valid()) << GetLastError();
    std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + (to.size() + 1) * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
    std::wmemcpy(info->FileName, to.c_str(), to.size());
    ASSERT_TRUE(SetFileInformationByHandle(folder.h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
        << GetLastError();
  };

  assumeIdentity("player");
  ASSERT_EQ(openError(loose, GENERIC_READ), static_cast<DWORD>(ERROR_SUCCESS));
  assumeIdentity("system");
  // The folder goes under the closed one, which then takes the open one's name.
  rename(open + L"\\Inner", closed + L"\\Inner");
  rename(open, L"C:\\ProgramData\\Elsewhere");
  rename(closed, open);
  assumeIdentity("player");
  EXPECT_EQ(openError(loose, GENERIC_READ), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  assumeIdentity("system");
  rename(L"C:\\ProgramData\\Elsewhere", closed);
  rename(open + L"\\Inner", closed + L"\\Inner");
  assumeIdentity("player");
  EXPECT_EQ(openError(closed + L"\\Inner\\loose.txt", GENERIC_READ), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(FileSecurity, FreshMachineFoldersHaveWindowsOwnersAndDacls) {
  const std::wstring installer = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  auto programFiles = sddlOf(L"C:\\Program Files", true);
  EXPECT_EQ(programFiles.rfind(L"O:" + installer + L"D:PAI(A;;FA;;;" + installer + L")", 0), 0u) << programFiles;
  EXPECT_EQ(sddlOf(L"C:\\Windows\\System32", true), programFiles);
  EXPECT_EQ(sddlOf(L"C:\\ProgramData", true).rfind(L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0), 0u);
  // Administrators may add to Program Files, Users may not.
  create(L"C:\\Program Files\\Quenfold", nullptr, true);
  EXPECT_EQ(sddlOf(L"C:\\Program Files\\Quenfold", true).rfind(L"O:BAD:AI(A;ID;FA;;;" + installer + L")(A;CIIOID;GA;;;" + installer + L")", 0), 0u);
  assumeIdentity("player");
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Program Files\\Mine", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The player's profile is the player's.
  create(L"C:\\Users\\player\\AppData\\Local\\Quenfold", nullptr, true);
}
}  // namespace
