// The registry: keys found ignoring case and kept as written, descriptors inherited or given
// and checked at open, text values with their byte counts, size probes and enumeration order,
// deletion, atomic renames, and the machine tool's listing.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>
#include <winreg.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using quenfold::testing::assumeIdentity;
using Registry = quenfold::testing::MachineTest;

constexpr const wchar_t* kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const wchar_t* kSystemOnly = L"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)(A;CI;KR;;;BU)";
// What sddlOf reads of it: owner and DACL.
constexpr const wchar_t* kSystemOnlyRead = L"O:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)(A;CI;KR;;;BU)";

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h != nullptr) RegCloseKey(h);
  }
};

std::wstring under(const std::wstring& name) { return std::wstring(kUninstall) + L"\\" + name; }

LSTATUS create(const std::wstring& path, Key& key, const wchar_t* sddl = nullptr, DWORD* disposition = nullptr,
               REGSAM access = KEY_ALL_ACCESS | KEY_WOW64_64KEY) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl != nullptr) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  DWORD ignored = 0;
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                         sddl != nullptr ? &attributes : nullptr, &key.h,
                                         disposition != nullptr ? disposition : &ignored);
  if (descriptor != nullptr) LocalFree(descriptor);
  return status;
}

LSTATUS open(const std::wstring& path, Key& key, REGSAM access = KEY_READ | KEY_WOW64_64KEY) {
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key.h);
}

LSTATUS setText(HKEY key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

std::wstring sddlOf(HKEY key) {
  constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  EXPECT_EQ(RegGetKeySecurity(key, kParts, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> bytes(size);
  EXPECT_EQ(RegGetKeySecurity(key, kParts, bytes.data(), &size), ERROR_SUCCESS);
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(bytes.data(), SDDL_REVISION_1, kParts, &text, nullptr));
  std::wstring out = text != nullptr ? text : L"";
  LocalFree(text);
  return out;
}

TEST_F(Registry, CreatesOpensAndKeepsTheCaseOfNames) {
  assumeIdentity("system");
  Key created;
  DWORD disposition = 0;
  ASSERT_EQ(create(under(L"Example.Key"), created, nullptr, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  Key again;
  ASSERT_EQ(create(under(L"EXAMPLE.KEY"), again, nullptr, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  Key opened;
  EXPECT_EQ(open(L"SOFTWARE\\microsoft\\WINDOWS\\currentversion\\uninstall\\example.key", opened), ERROR_SUCCESS);
  Key missing;
  EXPECT_EQ(open(under(L"Absent"), missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall, 0, KEY_READ | KEY_WOW64_32KEY, &missing.h), ERROR_NOT_SUPPORTED);

  const auto listing = quenfold::testing::runInMachine(
      machine(), {STANDIN_MACHINE_TOOL, "registry", machine().string(), "software\\microsoft\\windows\\currentversion\\uninstall"});
  EXPECT_NE(listing.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Example.Key"),
            std::string::npos)
      << listing.out << listing.err;
}

TEST_F(Registry, NewKeysInheritUnlessProtectedAndOpensAreChecked) {
  assumeIdentity("system");
  {
    Key inherited, sealed;
    ASSERT_EQ(create(under(L"Inherited"), inherited), ERROR_SUCCESS);
    ASSERT_EQ(create(under(L"Sealed"), sealed, kSystemOnly), ERROR_SUCCESS);
    EXPECT_EQ(sddlOf(sealed.h), kSystemOnlyRead);
    // The hive passes SYSTEM and Administrators full control and Users read down to every key.
    const std::wstring passed = sddlOf(inherited.h);
    EXPECT_NE(passed.find(L"(A;CIID;KA;;;BA)"), std::wstring::npos) << passed;
    EXPECT_NE(passed.find(L"(A;CIID;KR;;;BU)"), std::wstring::npos) << passed;
    Key child;
    ASSERT_EQ(create(under(L"Sealed\\Child"), child), ERROR_SUCCESS);
    EXPECT_EQ(sddlOf(child.h), L"O:SYD:AI(A;CIID;KA;;;SY)(A;CIID;KR;;;BA)(A;CIID;KR;;;BU)");
  }
  assumeIdentity("elevated-player");
  Key read, write, inheritedWrite;
  EXPECT_EQ(open(under(L"Sealed"), read), ERROR_SUCCESS);
  EXPECT_EQ(open(under(L"Sealed"), write, KEY_SET_VALUE | KEY_WOW64_64KEY), ERROR_ACCESS_DENIED);
  EXPECT_EQ(open(under(L"Inherited"), inheritedWrite, KEY_SET_VALUE | KEY_WOW64_64KEY), ERROR_SUCCESS);
  Key refused;
  EXPECT_EQ(create(under(L"Sealed\\Other"), refused), ERROR_ACCESS_DENIED);
  // A handle opened for reading cannot write.
  EXPECT_EQ(setText(read.h, L"Name", L"value"), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, TextValuesKeepTheirByteCountsAndAnswerProbes) {
  assumeIdentity("system");
  Key key;
  ASSERT_EQ(create(under(L"Values"), key), ERROR_SUCCESS);
  ASSERT_EQ(setText(key.h, L"DisplayName", L"Quenfold"), ERROR_SUCCESS);
  const DWORD expected = 9 * sizeof(wchar_t);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key.h, L"displayname", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, expected);
  std::vector<wchar_t> text(16, L'x');
  DWORD small = expected - sizeof(wchar_t);
  EXPECT_EQ(RegQueryValueExW(key.h, L"DisplayName", nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &small),
            ERROR_MORE_DATA);
  EXPECT_EQ(small, expected);
  DWORD room = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  ASSERT_EQ(RegQueryValueExW(key.h, L"DisplayName", nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &room),
            ERROR_SUCCESS);
  EXPECT_EQ(room, expected);
  EXPECT_EQ(std::wstring(text.data()), L"Quenfold");
  EXPECT_EQ(RegQueryValueExW(key.h, L"Absent", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

  // Written without a terminator, a text comes back without one; a NUL inside stays inside.
  const wchar_t bare[] = {L'a', L'b'};
  ASSERT_EQ(RegSetValueExW(key.h, L"Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(bare), sizeof bare), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key.h, L"Bare", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof bare);
  const wchar_t split[] = {L'a', L'\0', L'b', L'\0'};
  ASSERT_EQ(RegSetValueExW(key.h, L"Split", 0, REG_SZ, reinterpret_cast<const BYTE*>(split), sizeof split), ERROR_SUCCESS);
  std::vector<wchar_t> back(4, L'x');
  room = sizeof split;
  ASSERT_EQ(RegQueryValueExW(key.h, L"Split", nullptr, &type, reinterpret_cast<LPBYTE>(back.data()), &room), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(back.data(), split, sizeof split), 0);
  const DWORD number = 7;
  ASSERT_EQ(RegSetValueExW(key.h, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key.h, L"Number", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(size, sizeof number);
}

TEST_F(Registry, EnumeratesValuesInInsertionOrderAndCountsThem) {
  assumeIdentity("system");
  Key key;
  ASSERT_EQ(create(under(L"Order"), key), ERROR_SUCCESS);
  for (const wchar_t* name : {L"Zulu", L"Alpha", L"Mike"}) ASSERT_EQ(setText(key.h, name, name), ERROR_SUCCESS);
  // Replacing a value, in any letter case, keeps its place and its name.
  ASSERT_EQ(setText(key.h, L"ZULU", L"longer text"), ERROR_SUCCESS);
  Key child;
  ASSERT_EQ(create(under(L"Order\\Child"), child), ERROR_SUCCESS);

  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[32];
    DWORD chars = 32, type = 0, size = 0;
    const LSTATUS status = RegEnumValueW(key.h, index, name, &chars, nullptr, &type, nullptr, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(chars, std::wcslen(name));
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Zulu", L"Alpha", L"Mike"}));
  wchar_t shortName[4];
  DWORD chars = 4;
  EXPECT_EQ(RegEnumValueW(key.h, 0, shortName, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  BYTE shortData[4];
  DWORD size = sizeof shortData;
  wchar_t name[32];
  chars = 32;
  EXPECT_EQ(RegEnumValueW(key.h, 0, name, &chars, nullptr, nullptr, shortData, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 12 * sizeof(wchar_t));

  // Subkeys are listed by index with their names as created; the access to list them is asked
  // for when the key is opened.
  Key second;
  ASSERT_EQ(create(under(L"Order\\Bravo"), second), ERROR_SUCCESS);
  std::vector<std::wstring> children;
  for (DWORD index = 0;; ++index) {
    wchar_t name[32];
    DWORD chars = 32;
    const LSTATUS status = RegEnumKeyExW(key.h, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(chars, std::wcslen(name));
    children.push_back(name);
  }
  EXPECT_EQ(children, (std::vector<std::wstring>{L"Bravo", L"Child"}));
  chars = 5;
  EXPECT_EQ(RegEnumKeyExW(key.h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  HKEY valuesOnly = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, under(L"Order").c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &valuesOnly),
            ERROR_SUCCESS);
  chars = 32;
  EXPECT_EQ(RegEnumKeyExW(valuesOnly, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(valuesOnly);

  DWORD subkeys = 0, values = 0, longestName = 0, largest = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, &longestName, &largest,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(longestName, 5u);
  EXPECT_EQ(largest, 12 * sizeof(wchar_t));
}

TEST_F(Registry, SecurityIsReadWithAProbeAndChangedOnlyWithTheRight) {
  assumeIdentity("system");
  Key key;
  ASSERT_EQ(create(under(L"Secured"), key), ERROR_SUCCESS);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kSystemOnly, SDDL_REVISION_1, &descriptor, nullptr));
  EXPECT_EQ(RegSetKeySecurity(key.h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
  EXPECT_EQ(sddlOf(key.h), kSystemOnlyRead);
  Key reader;
  ASSERT_EQ(open(under(L"Secured"), reader), ERROR_SUCCESS);
  EXPECT_EQ(RegSetKeySecurity(reader.h, DACL_SECURITY_INFORMATION, descriptor), ERROR_ACCESS_DENIED);
  LocalFree(descriptor);
  DWORD size = 1;
  BYTE tiny[1];
  EXPECT_EQ(RegGetKeySecurity(key.h, DACL_SECURITY_INFORMATION, tiny, &size), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(size, 1u);
}

TEST_F(Registry, DeletesOnlyLeafKeysAndOldHandlesSeeTheDeletion) {
  assumeIdentity("system");
  Key parent, child;
  ASSERT_EQ(create(under(L"Tree"), parent), ERROR_SUCCESS);
  ASSERT_EQ(create(under(L"Tree\\Leaf"), child), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, under(L"Tree").c_str(), KEY_WOW64_64KEY, 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, under(L"TREE\\leaf").c_str(), KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, under(L"Tree\\Leaf").c_str(), KEY_WOW64_64KEY, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(setText(child.h, L"Name", L"value"), ERROR_KEY_DELETED);
  // A new key of the same name is another key: the old handle still sees its own deleted.
  Key reborn;
  ASSERT_EQ(create(under(L"Tree\\Leaf"), reborn), ERROR_SUCCESS);
  EXPECT_EQ(setText(child.h, L"Name", L"value"), ERROR_KEY_DELETED);
  // Deleting needs DELETE on the key itself.
  Key sealed;
  ASSERT_EQ(create(under(L"Sealed"), sealed, kSystemOnly), ERROR_SUCCESS);
  assumeIdentity("elevated-player");
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, under(L"Sealed").c_str(), KEY_WOW64_64KEY, 0), ERROR_ACCESS_DENIED);
}

TEST_F(Registry, RenamesWholeKeysButNeverOverAnother) {
  assumeIdentity("system");
  {
    Key pending, existing;
    ASSERT_EQ(create(under(L"Name.pending"), pending), ERROR_SUCCESS);
    ASSERT_EQ(setText(pending.h, L"Value", L"new"), ERROR_SUCCESS);
    ASSERT_EQ(create(under(L"Name"), existing), ERROR_SUCCESS);
  }
  Key parent, reader;
  ASSERT_EQ(open(kUninstall, parent, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY), ERROR_SUCCESS);
  ASSERT_EQ(open(kUninstall, reader), ERROR_SUCCESS);
  EXPECT_EQ(RegRenameKey(parent.h, L"Name.pending", L"name"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(RegRenameKey(reader.h, L"Name.pending", L"Other"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, under(L"Name").c_str(), KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  ASSERT_EQ(RegRenameKey(parent.h, L"Name.pending", L"Name"), ERROR_SUCCESS);
  Key gone, renamed;
  EXPECT_EQ(open(under(L"Name.pending"), gone), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(open(under(L"Name"), renamed), ERROR_SUCCESS);
  wchar_t text[8];
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(renamed.h, L"Value", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"new");
  EXPECT_EQ(RegFlushKey(renamed.h), ERROR_SUCCESS);
}

}  // namespace
