// The uninstall registration entry: written complete under a pending key and published by a
// rename, read back exactly (seven canonical texts, SYSTEM alone may write, the anchor valid,
// the legacy version rule), refused at the check each deviation breaks, and written again by
// the next run after an interruption at any step.
#include "launcher/NativeHost/setupmaintenanceregistration.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "anchor_fixture.h"
#include "internal/registry.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupholders.h"
#include "launcher/NativeHost/setupmaintenanceanchor.h"
#include "launcher/NativeHost/setupstorage.h"
#include "support/check_sites.h"
#include "support/crash_run.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::admissionSite;
using quenfold::testing::AdmissionSite;
using quenfold::testing::checkSite;
using quenfold::testing::ImageVariant;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenanceregistration.cpp";
constexpr const wchar_t* kEntrySddl = L"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)(A;CI;KR;;;BU)";

AdmissionSite site(const char* check) { return quenfold::testing::refusalAt(kUnit, check); }

RegistryKey openEntry(REGSAM access = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, 0, access | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
  return RegistryKey{key};
}

void setBytes(const wchar_t* name, DWORD type, const std::wstring& units) {
  const RegistryKey key = openEntry();
  ASSERT_EQ(RegSetValueExW(key.get(), name, 0, type, reinterpret_cast<const BYTE*>(units.data()),
                           static_cast<DWORD>(units.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// A value's text with its terminator.
void setText(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
  setBytes(name, type, std::wstring(text) + L'\0');
}

void setDescriptor(const wchar_t* sddl) {
  const RegistryKey key = openEntry();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
  EXPECT_EQ(RegSetKeySecurity(key.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
  LocalFree(descriptor);
}

// The keys below the Uninstall key as the machine holds them.
std::vector<std::wstring> uninstallKeys() {
  std::vector<std::wstring> names;
  for (const auto& listed : standin::registry::listTree(kUninstallParent)) names.push_back(listed.path);
  return names;
}

class Registration : public quenfold::testing::AnchorTest {
 public:
  void SetUp() override {
    AnchorTest::SetUp();
    setup_ = image();
    anchor_ = persistAnchorOf(setup_, kMaintenanceRoot, pins());
  }
  const std::wstring& setup() const { return setup_; }
  const std::wstring& anchor() const { return anchor_; }

 private:
  std::wstring setup_;
  std::wstring anchor_;
};

TEST_F(Registration, WritesExactlyTheSevenValuesAndReplacesThemInPlace) {
  EXPECT_NO_THROW(verifyRegistration(pins())) << "no entry yet";
  registerAnchor(anchor(), pins());
  const std::vector<std::pair<std::wstring, std::wstring>> expected = {
      {L"DisplayName", L"Quenfold"},
      {L"Publisher", L"Quenfold"},
      {L"DisplayVersion", L"1.1.0.0"},
      {L"InstallLocation", L"C:\\Program Files\\Quenfold"},
      {L"QuenfoldMaintenancePath", anchor()},
      {L"UninstallString", L"\"" + anchor() + L"\" --uninstall"},
      {L"DisplayIcon", anchor() + L",0"},
  };
  auto read = [] {
    const auto listing = standin::registry::listTree(kRegistrationKey);
    EXPECT_EQ(listing.size(), 1u) << "no subkeys";
    std::vector<std::pair<std::wstring, std::wstring>> values;
    for (const auto& value : listing.at(0).values) {
      EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
      std::u16string text(value.data.size() / 2, u'\0');
      std::memcpy(text.data(), value.data.data(), value.data.size());
      EXPECT_EQ(text.back(), u'\0') << "written with the terminator";
      values.emplace_back(value.name, std::wstring(text.begin(), text.end() - 1));
    }
    return values;
  };
  EXPECT_EQ(read(), expected);
  {
    const RegistryKey key = openEntry(KEY_READ);
    DWORD size = 0;
    ASSERT_EQ(RegGetKeySecurity(key.get(), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                nullptr, &size),
              ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> bytes(size);
    ASSERT_EQ(RegGetKeySecurity(key.get(), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                bytes.data(), &size),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        bytes.data(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &text, nullptr));
    EXPECT_EQ(std::wstring(text), kEntrySddl);
    LocalFree(text);
  }

  // The same Setup again: the anchor keeps its identity, the entry its values, and no
  // pending key is left.
  const auto before = uninstallKeys();
  EXPECT_EQ(persistAnchorOf(setup(), kMaintenanceRoot, pins()), anchor());
  registerAnchor(anchor(), pins());
  EXPECT_EQ(read(), expected);
  EXPECT_EQ(uninstallKeys(), before);
  for (const auto& name : uninstallKeys()) EXPECT_EQ(name.find(L"pending"), std::wstring::npos) << name;
}

struct Deviation {
  const char* name;
  std::function<void()> make;
  const char* check;  // null: accepted
};

TEST_F(Registration, RefusesEveryDeviationAtItsCheck) {
  const std::wstring longText(32768, L'x');  // with its terminator one unit over the bound
  const std::vector<Deviation> cases = {
      {"an eighth value", [] { setText(L"Comments", L"extra"); }, "Exact machine maintenance registration shape"},
      {"a subkey",
       [] {
         HKEY child = nullptr;
         DWORD disposition = 0;
         ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kRegistrationKey) + L"\\Child").c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WOW64_64KEY, nullptr, &child, &disposition),
                   ERROR_SUCCESS);
         RegCloseKey(child);
       },
       "Exact machine maintenance registration shape"},
      {"an expandable text", [&] { setText(L"DisplayIcon", anchor() + L",0", REG_EXPAND_SZ); },
       "Maintenance registration text type/bound"},
      {"a text over 65536 bytes", [&] { setText(L"DisplayIcon", longText); }, "Maintenance registration text type/bound"},
      {"an embedded NUL", [&] { setBytes(L"DisplayIcon", REG_SZ, anchor() + std::wstring(L"\0,0\0", 4)); },
       "Maintenance registration canonical text"},
      {"no terminating NUL", [&] { setBytes(L"DisplayIcon", REG_SZ, anchor() + L",0"); },
       "Maintenance registration canonical text"},
      {"a write right for Users",
       [] { setDescriptor(L"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)(A;CI;0x2001F;;;BU)"); },
       "Only SYSTEM writes maintenance registration"},
      {"a set-value right for Administrators",
       [] { setDescriptor(L"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;0x20019;;;BA)(A;CI;0x2;;;BA)"); },
       "Only SYSTEM writes maintenance registration"},
      {"a deny ACE", [] { setDescriptor(L"O:SYG:SYD:P(D;CI;KW;;;BU)(A;CI;KA;;;SY)"); },
       "Maintenance registration simple ACE"},
      {"an unprotected DACL", [] { setDescriptor(L"O:SYG:SYD:(A;CI;KA;;;SY)"); },
       "SYSTEM-owned protected maintenance registration"},
      {"read only for Administrators and Users", [] { setDescriptor(L"O:SYG:SYD:P(A;CI;KA;;;SY)(A;;KR;;;BA)"); },
       nullptr},
      {"DisplayName in other letter case", [] { setText(L"DisplayName", L"quenfold"); },
       "Owned machine maintenance registration"},
      {"another publisher", [] { setText(L"Publisher", L"Quenfold Ltd"); }, "Owned machine maintenance registration"},
      {"InstallLocation in other letter case", [] { setText(L"InstallLocation", L"c:\\PROGRAM FILES\\quenfold"); },
       nullptr},
      {"another InstallLocation", [] { setText(L"InstallLocation", L"C:\\Program Files\\Other"); },
       "Owned machine maintenance registration"},
      {"an uninstall command with arguments", [&] { setText(L"UninstallString", L"\"" + anchor() + L"\" --uninstall --x"); },
       "Exact registered maintenance commands"},
      {"an icon of another index", [&] { setText(L"DisplayIcon", anchor() + L",1"); },
       "Exact registered maintenance commands"},
      {"another version", [] { setText(L"DisplayVersion", L"1.1.0.1"); }, "Exact registered maintenance commands"},
      {"the legacy version text under 1.1.0.32", [] { setText(L"DisplayVersion", L"1.0.0"); }, nullptr},
  };
  for (const auto& deviation : cases) {
    SCOPED_TRACE(deviation.name);
    registerAnchor(anchor(), pins());
    deviation.make();
    const auto refused = admissionSite([&] { verifyRegistration(pins()); });
    if (deviation.check == nullptr) {
      EXPECT_EQ(refused, std::nullopt);
    } else {
      EXPECT_EQ(refused, site(deviation.check));
      // A write refuses to replace an invalid entry, and leaves it as it is.
      EXPECT_EQ(admissionSite([&] { registerAnchor(anchor(), pins()); }), site(deviation.check));
    }
    // The next case starts from no entry.
    const std::wstring child = std::wstring(kRegistrationKey) + L"\\Child";
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, child.c_str(), KEY_WOW64_64KEY, 0);
    ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  }
}

TEST_F(Registration, TheLegacyVersionTextHoldsOnlyUpTo1_1_0_32) {
  const struct {
    const char* version;
    bool accepted;
  } cases[] = {{"1.0.5.0", true}, {"1.1.0.32", true}, {"1.1.0.33", false}, {"1.2.0.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::wstring anchor = persistAnchorOf(image({c.version}), kMaintenanceRoot, pins());
    registerAnchor(anchor, pins());
    {
      const RegistryKey key = openEntry(KEY_READ);
      EXPECT_EQ(registryText(key.get(), L"DisplayVersion"), std::wstring(c.version, c.version + std::strlen(c.version)));
    }
    setText(L"DisplayVersion", L"1.0.0");
    const auto refused = admissionSite([&] { verifyRegistration(pins()); });
    if (c.accepted)
      EXPECT_EQ(refused, std::nullopt);
    else
      EXPECT_EQ(refused, site("Exact registered maintenance commands"));
    ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
  }
}

TEST_F(Registration, AnEntryNamingAnInvalidAnchorIsRefusedByTheAnchorChecks) {
  registerAnchor(anchor(), pins());
  // Another anchor whose file was replaced by this one's bytes (a change only the host can make).
  const std::wstring other = persistAnchorOf(image({"1.2.0.0"}), kMaintenanceRoot, pins());
  std::filesystem::copy_file(host(anchor()), host(other), std::filesystem::copy_options::overwrite_existing);
  setText(L"QuenfoldMaintenancePath", other);
  EXPECT_EQ(admissionSite([&] { verifyRegistration(pins()); }),
            quenfold::testing::refusalAt("setup/launcher/NativeHost/setupmaintenanceanchor.cpp",
                                         "Content-addressed maintenance anchor"));
}

TEST_F(Registration, APendingKeyLeftBehindDoesNotMatter) {
  HKEY pending = nullptr;
  DWORD disposition = 0;
  const std::wstring name =
      std::wstring(kUninstallParent) + L"\\" + kPendingRegistrationPrefix + L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                            nullptr, &pending, &disposition),
            ERROR_SUCCESS);
  RegSetValueExW(pending, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 2 * sizeof(wchar_t));
  RegCloseKey(pending);
  EXPECT_NO_THROW(verifyRegistration(pins()));
  registerAnchor(anchor(), pins());
  EXPECT_NO_THROW(verifyRegistration(pins()));
}

TEST_F(Registration, ARunInterruptedAtAnyStepIsWrittenAgainByTheNext) {
  registerAnchor(anchor(), pins());
  const auto counted = quenfold::testing::runCrashing(machine(), "system", std::nullopt, [&] { registerAnchor(anchor(), pins()); });
  ASSERT_EQ(counted.exitCode, 0);
  ASSERT_GE(counted.calls, 11u) << "create, seven values, flush, delete, rename";
  bool sawNoEntry = false;
  for (std::uint64_t point = 1; point <= counted.calls; ++point) {
    SCOPED_TRACE(point);
    const auto crashed =
        quenfold::testing::runCrashing(machine(), "system", point, [&] { registerAnchor(anchor(), pins()); });
    EXPECT_TRUE(crashed.killed);
    // Before the old entry is deleted it is untouched; between the delete and the rename
    // there is none, which verifies as absent.
    HKEY key = nullptr;
    const LSTATUS present = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (key != nullptr) RegCloseKey(key);
    if (present == ERROR_FILE_NOT_FOUND) sawNoEntry = true;
    EXPECT_NO_THROW(verifyRegistration(pins()));
    registerAnchor(anchor(), pins());
    EXPECT_NO_THROW(verifyRegistration(pins()));
    // The pending key a killed write left is removed by the next write, not left beside the entry.
    for (const auto& name : uninstallKeys()) EXPECT_EQ(name.find(L"pending"), std::wstring::npos) << name;
  }
  EXPECT_TRUE(sawNoEntry) << "one crash point lies between the delete and the rename";
}

// Another writer puts an entry in place between the retirement of the old one and the rename:
// the complete pending key cannot take the name, the run is refused there, and the other entry
// is not touched.
TEST_F(Registration, AnEntryThatAppearsBeforeThePublishIsNotReplaced) {
  const auto raced = [] {
    const QuenfoldSetupStorage::Descriptor descriptor(kEntrySddl);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              &attributes, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"Other"), 6 * sizeof(wchar_t));
    RegCloseKey(key);
  };
  EXPECT_EQ(admissionSite([&] { Detail::registerAnchor(anchor(), pins(), raced); }),
            site("Publish complete maintenance registration"));
  wchar_t text[16] = {};
  DWORD size = sizeof text;
  EXPECT_EQ(RegQueryValueExW(openEntry(KEY_READ).get(), L"DisplayName", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(text), L"Other");
}

}  // namespace
