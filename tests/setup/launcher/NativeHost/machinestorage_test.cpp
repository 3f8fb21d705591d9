/*
 * Checks how inspectDescriptor() and inspectObject() judge the owner and DACL of a Windows object
 * for three roles. Descriptors come from SDDL text through inspect(), or byte by byte from ace()
 * and descriptorWith() where a test needs a special ACE type or a damaged SID. The last tests go
 * through real handles, with inspectNewFile() creating a file under a given descriptor and
 * reopening it. Expected verdicts are plain numbers in the large table and named constants
 * elsewhere, so the two forms must stay in step.
 */
#include "launcher/NativeHost/machinestorage.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using QuenfoldMachineStorage::ObjectRole;
using QuenfoldMachineStorage::Verdict;

// Both are service SIDs (S-1-5-80-...), spliced into SDDL as full strings because SDDL has no
// two-letter alias for them. TrustedInstaller is accepted as owner or writer for Administered
// alone, the broker for all three roles.
constexpr const wchar_t* kTrustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const wchar_t* kBroker = L"S-1-5-80-988563179-29107114-3867687446-968027073-942504502";

class MachineStorage : public quenfold::testing::MachineTest {};

// Verdicts of one descriptor as Administered, SealedDirectory and SealedFile.
struct Row {
  const char* name;
  std::wstring sddl;
  // The named tests below tie these numbers to constants: 0 is Accepted, 2 UntrustedOwner, 5
  // UntrustedWriter. Owner Administrators as SealedFile, for example, is 2 here and UntrustedOwner
  // for admins.bin.
  Verdict administered, sealedDirectory, sealedFile;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A string that does not
// convert therefore carries on with a null descriptor, but the test is already marked as failed
// and LocalFree accepts null.
Verdict inspect(const std::wstring& sddl, ObjectRole role) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      << "fixture does not convert";
  const Verdict verdict = QuenfoldMachineStorage::inspectDescriptor(descriptor, role);
  LocalFree(descriptor);
  return verdict;
}

// Each row is judged three times because the same right can matter for one role and not for
// another. Users holding 0x40, delete child, give 5 for Administered and SealedDirectory but 0 for
// SealedFile, since a file has no children. Bits 0x2 and 0x4 pass for Administered and give 5 for
// both sealed roles.
TEST_F(MachineStorage, VerdictsByOwnerDaclAndRole) {
  const std::wstring ti = kTrustedInstaller, broker = kBroker;
  // Two rows hold the same pair of ACEs in opposite order and expect 4 or 5, so the first failing
  // ACE must end the walk. An inherit-only ACE does not apply to the object itself and passes for
  // Administered and SealedFile, but it counts for SealedDirectory, whose new children would
  // receive it. An absent or NULL DACL grants everyone full access and gives 3, whereas an empty
  // one grants nothing and gives 0.
  const std::vector<Row> rows = {
      {"owner LocalSystem, empty DACL", L"O:SYD:", 0, 0, 0},
      {"owner broker service", L"O:" + broker + L"D:(A;;FA;;;SY)", 0, 0, 0},
      {"owner Administrators", L"O:BAD:(A;;FA;;;SY)", 0, 2, 2},
      {"owner TrustedInstaller", L"O:" + ti + L"D:(A;;FA;;;SY)", 0, 2, 2},
      {"owner Everyone", L"O:WDD:(A;;FA;;;SY)", 2, 2, 2},
      {"owner a user", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)", 2, 2, 2},
      {"no DACL", L"O:SY", 3, 3, 3},
      {"NULL DACL", L"O:SYD:NO_ACCESS_CONTROL", 3, 3, 3},
      {"Users read and execute", L"O:SYD:(A;;FRFX;;;BU)", 0, 0, 0},
      {"Users may add a file", L"O:SYD:(A;;0x2;;;BU)", 0, 5, 5},
      {"Users may add a subfolder", L"O:SYD:(A;;0x4;;;BU)", 0, 5, 5},
      {"Users may delete children", L"O:SYD:(A;;0x40;;;BU)", 5, 5, 0},
      {"Users generic write", L"O:SYD:(A;;GW;;;BU)", 5, 5, 5},
      {"Users generic read", L"O:SYD:(A;;GR;;;BU)", 0, 0, 0},
      {"Administrators full control", L"O:SYD:(A;;FA;;;BA)", 0, 5, 5},
      {"TrustedInstaller full control", L"O:SYD:(A;;FA;;;" + ti + L")", 0, 5, 5},
      {"broker full control", L"O:SYD:(A;;FA;;;" + broker + L")", 0, 0, 0},
      {"Everyone write, inherit-only to files", L"O:SYD:(A;OIIO;FW;;;WD)", 0, 5, 0},
      {"Everyone write, inheritable and effective", L"O:SYD:(A;CI;FW;;;WD)", 5, 5, 5},
      {"Everyone denied everything", L"O:SYD:(D;;FA;;;WD)", 0, 0, 0},
      {"LocalSystem generic all", L"O:SYD:(A;;GA;;;SY)", 0, 0, 0},
      {"LocalSystem ACCESS_SYSTEM_SECURITY", L"O:SYD:(A;;0x1000000;;;SY)", 4, 4, 4},
      {"LocalSystem MAXIMUM_ALLOWED", L"O:SYD:(A;;0x2000000;;;SY)", 4, 4, 4},
      {"object-specific bit 0x200", L"O:SYD:(A;;0x200;;;SY)", 4, 4, 4},
      {"inherit-only ACE is not judged by its mask", L"O:SYD:(A;OIIO;0x1000000;;;SY)", 0, 4, 0},
      {"first failing ACE decides", L"O:SYD:(A;;0x1000000;;;SY)(A;;FW;;;WD)", 4, 4, 4},
      {"untrusted writer before a forbidden bit", L"O:SYD:(A;;FW;;;WD)(A;;0x1000000;;;SY)", 5, 5, 5},
      {"group is not examined", L"O:SYG:WDD:(A;;FA;;;SY)", 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(inspect(row.sddl, ObjectRole::Administered), row.administered);
    EXPECT_EQ(inspect(row.sddl, ObjectRole::SealedDirectory), row.sealedDirectory);
    EXPECT_EQ(inspect(row.sddl, ObjectRole::SealedFile), row.sealedFile);
  }
}

// A self-relative descriptor owned by LocalSystem whose DACL holds the given raw ACEs.
std::vector<BYTE> descriptorWith(const std::vector<std::vector<BYTE>>& aces, BYTE aclRevision = 4) {
  const std::vector<BYTE> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // The ACL header is 8 bytes, with the size patched in after the ACEs are appended. The count is
  // cut to one byte, so at most 255 ACEs fit. Revision 4 is the one that permits object ACEs.
  std::vector<BYTE> acl = {aclRevision, 0, 0, 0, static_cast<BYTE>(aces.size()), 0, 0, 0};
  for (const auto& ace : aces) acl.insert(acl.end(), ace.begin(), ace.end());
  acl[2] = static_cast<BYTE>(acl.size());
  acl[3] = static_cast<BYTE>(acl.size() >> 8);
  // The descriptor header takes 20 bytes and the owner SID 12, so the owner starts at offset 20
  // and the DACL at 32.
  const std::uint32_t ownerOffset = 20, daclOffset = 20 + static_cast<std::uint32_t>(system.size());
  std::vector<BYTE> out = {1, 0, 0x04, 0x80};  // revision, SE_DACL_PRESENT | SE_SELF_RELATIVE
  for (std::uint32_t field : {ownerOffset, 0u, 0u, daclOffset})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(field >> (8 * i)));
  out.insert(out.end(), system.begin(), system.end());
  out.insert(out.end(), acl.begin(), acl.end());
  return out;
}

// Builds a 4-byte header, a little-endian mask and the body, so a 12-byte SID gives 4 + 4 + 12 =
// 20. Just the low byte of the size is written: the whole ACE must stay below 256 bytes.
std::vector<BYTE> ace(BYTE type, BYTE flags, std::uint32_t mask, std::vector<BYTE> body) {
  std::vector<BYTE> out = {type, flags, 0, 0};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(mask >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  out[2] = static_cast<BYTE>(out.size());
  return out;
}

const std::vector<BYTE> kEveryone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
const std::vector<BYTE> kSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

TEST_F(MachineStorage, AceTypesOtherThanAllowAndDenyAreForbidden) {
  std::vector<BYTE> objectBody = {0, 0, 0, 0};  // object ACE flags: no GUIDs
  objectBody.insert(objectBody.end(), kSystem.begin(), kSystem.end());
  const auto callback = ace(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, 0x120089, kSystem);
  const auto object = ace(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, 0x120089, objectBody);
  const auto everyoneWrite = ace(ACCESS_ALLOWED_ACE_TYPE, 0, 0x120116, kEveryone);
  using Aces = std::vector<std::vector<BYTE>>;
  // The first two ACEs grant LocalSystem no more than file read access, so it is their type that
  // gets refused. In the third set the forbidden type precedes an Everyone write ACE and must
  // still decide the verdict.
  for (const Aces& aces : {Aces{callback}, Aces{object}, Aces{callback, everyoneWrite}}) {
    auto bytes = descriptorWith(aces);
    for (auto role : {ObjectRole::Administered, ObjectRole::SealedDirectory, ObjectRole::SealedFile})
      EXPECT_EQ(QuenfoldMachineStorage::inspectDescriptor(bytes.data(), role), QuenfoldMachineStorage::ForbiddenAce);
  }
  auto plain = descriptorWith({everyoneWrite}, 2);
  EXPECT_EQ(QuenfoldMachineStorage::inspectDescriptor(plain.data(), ObjectRole::Administered),
            QuenfoldMachineStorage::UntrustedWriter);
}

TEST_F(MachineStorage, MalformedDescriptorsAndAces) {
  EXPECT_EQ(QuenfoldMachineStorage::inspectDescriptor(nullptr, ObjectRole::Administered), QuenfoldMachineStorage::Malformed);
  std::vector<BYTE> garbage(64, 0xEE);
  EXPECT_EQ(QuenfoldMachineStorage::inspectDescriptor(garbage.data(), ObjectRole::Administered),
            QuenfoldMachineStorage::Malformed);
  // An allow ACE whose SID claims more sub-authorities than the ACE holds is never accepted.
  std::vector<BYTE> truncatedSid = {1, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // Three sub-authorities need 8 + 3 * 4 = 20 bytes, but the body holds 12. The expectation leaves
  // open which refusal is given.
  auto bytes = descriptorWith({ace(ACCESS_ALLOWED_ACE_TYPE, 0, 0x120089, truncatedSid)}, 2);
  const Verdict verdict = QuenfoldMachineStorage::inspectDescriptor(bytes.data(), ObjectRole::Administered);
  EXPECT_NE(verdict, QuenfoldMachineStorage::Accepted);
}

TEST_F(MachineStorage, PrincipalsContainByRole) {
  const QuenfoldMachineStorage::Principals principals;
  ASSERT_TRUE(principals.ready);
  PSID admins = const_cast<BYTE*>(principals.administrators);
  PSID system = const_cast<BYTE*>(principals.localSystem);
  for (auto role : {ObjectRole::Administered, ObjectRole::SealedDirectory, ObjectRole::SealedFile}) {
    EXPECT_TRUE(principals.contains(system, role));
    EXPECT_TRUE(principals.contains(principals.broker, role));
    // Administrators and TrustedInstaller belong to Administered alone, so the comparison itself
    // is the expected value: true in the first pass, false in the two sealed ones.
    EXPECT_EQ(principals.contains(admins, role), role == ObjectRole::Administered);
    EXPECT_EQ(principals.contains(principals.trustedInstaller, role), role == ObjectRole::Administered);
    EXPECT_FALSE(principals.contains(nullptr, role));
  }
  std::vector<BYTE> invalid = {9, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_FALSE(principals.contains(invalid.data(), ObjectRole::Administered));
}

TEST_F(MachineStorage, EachThreadJudgesWithItsOwnPrincipals) {
  Verdict verdicts[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own array element and the joins come before the reads, so no lock is
  // needed. The expected verdict differs from the initial 0, so an unwritten element would show.
  for (auto& verdict : verdicts) threads.emplace_back([&verdict] { verdict = inspect(L"O:SYD:(A;;FA;;;BA)", ObjectRole::SealedFile); });
  for (auto& thread : threads) thread.join();
  for (Verdict verdict : verdicts) EXPECT_EQ(verdict, QuenfoldMachineStorage::UntrustedWriter);
}

TEST_F(MachineStorage, ObjectTestRefusesWhatIsNoDiskObject) {
  EXPECT_EQ(QuenfoldMachineStorage::inspectObject(nullptr, ObjectRole::Administered), QuenfoldMachineStorage::Unreadable);
  EXPECT_EQ(QuenfoldMachineStorage::inspectObject(INVALID_HANDLE_VALUE, ObjectRole::Administered),
            QuenfoldMachineStorage::Unreadable);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(QuenfoldMachineStorage::inspectObject(event, ObjectRole::Administered), QuenfoldMachineStorage::Unreadable);
  CloseHandle(event);
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\machine-storage-test", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                 nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  EXPECT_EQ(QuenfoldMachineStorage::inspectObject(pipe, ObjectRole::Administered), QuenfoldMachineStorage::Unreadable);
  CloseHandle(pipe);
}

// Creates a file with the descriptor of `sddl` and judges it through its handle.
Verdict inspectNewFile(const std::wstring& path, const std::wstring& sddl, ObjectRole role, DWORD access = GENERIC_READ) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Failed preparation returns -1, -2 or -3 for conversion, creation and reopening. No test
  // expects these numbers, so the caller's comparison fails and shows which step broke.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) return -1;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // CREATE_NEW fails on an existing path instead of keeping its old descriptor, so each call needs
  // its own path. Share mode 0 means this handle must be closed before the reopen.
  HANDLE created = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(descriptor);
  if (created == INVALID_HANDLE_VALUE) return -2;
  CloseHandle(created);
  HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -3;
  const Verdict verdict = QuenfoldMachineStorage::inspectObject(file, role);
  CloseHandle(file);
  return verdict;
}

TEST_F(MachineStorage, ObjectTestReadsTheDescriptorOfTheOpenObject) {
  quenfold::testing::assumeIdentity("system");  // may give its objects any of these owners
  // The P flag protects the DACL from inheritance, so ACEs of the parent folder cannot join the
  // ones written here and change the verdict.
  EXPECT_EQ(inspectNewFile(L"C:\\sealed.bin", L"O:SYD:P(A;;FA;;;SY)(A;;FRFX;;;BU)", ObjectRole::SealedFile),
            QuenfoldMachineStorage::Accepted);
  EXPECT_EQ(inspectNewFile(L"C:\\writable.bin", L"O:SYD:P(A;;FA;;;SY)(A;;FW;;;BU)", ObjectRole::SealedFile),
            QuenfoldMachineStorage::UntrustedWriter);
  EXPECT_EQ(inspectNewFile(L"C:\\admins.bin", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", ObjectRole::SealedFile),
            QuenfoldMachineStorage::UntrustedOwner);
  // Without READ_CONTROL the owner and DACL cannot be read.
  EXPECT_EQ(inspectNewFile(L"C:\\opaque.bin", L"O:SYD:P(A;;FA;;;SY)", ObjectRole::SealedFile, FILE_READ_DATA),
            QuenfoldMachineStorage::Unreadable);

  // CreateFileW needs FILE_FLAG_BACKUP_SEMANTICS to open a directory. One handle then gets two
  // verdicts, because the sealed roles accept fewer owners than Administered does.
  HANDLE programFiles = CreateFileW(L"C:\\Program Files", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(programFiles, INVALID_HANDLE_VALUE);
  EXPECT_EQ(QuenfoldMachineStorage::inspectObject(programFiles, ObjectRole::Administered), QuenfoldMachineStorage::Accepted);
  EXPECT_EQ(QuenfoldMachineStorage::inspectObject(programFiles, ObjectRole::SealedDirectory),
            QuenfoldMachineStorage::UntrustedOwner);
  CloseHandle(programFiles);
}
}  // namespace
