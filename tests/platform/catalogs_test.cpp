// Installed catalogs: finding one by a member hash, its path, WinVerifyTrust's catalog choice
// with the provider data of the catalog's signer; wintrust.dll in System32 with the setting
// that withdraws exports; and CryptBinaryToStringW's Base64.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <mscat.h>
#include <softpub.h>
#include <wintrust.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/trust.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/signing.h"

namespace fs = std::filesystem;

namespace {
constexpr const wchar_t* kCatalogFolder = L"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";

class Catalogs : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    member_ = machine() / "c" / "member.bin";
    other_ = machine() / "c" / "other.bin";
    std::ofstream(member_, std::ios::binary) << "the member's bytes";
    std::ofstream(other_, std::ios::binary) << "another file";
    ASSERT_TRUE(CryptCATAdminAcquireContext2(&admin_, nullptr, L"SHA256", nullptr, 0));
    file_ = CreateFileW(L"C:\\member.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    DWORD size = 32;
    ASSERT_TRUE(CryptCATAdminCalcHashFromFileHandle2(admin_, file_, &size, hash_.data(), 0));
  }
  void TearDown() override {
    CloseHandle(file_);
    CryptCATAdminReleaseContext(admin_, 0);
    MachineTest::TearDown();
  }
  fs::path folder() const { return machine() / "c" / "Windows" / "System32" / "CatRoot" / "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}"; }
  std::wstring tag() const {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring text;
    for (BYTE b : hash_) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    return text;
  }
  // WinVerifyTrust with the catalog choice; the signer's organisation when it passed.
  LONG verify(const std::wstring& catalog, const std::wstring& memberTag, std::wstring* organisation = nullptr) {
    WINTRUST_CATALOG_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszCatalogFilePath = catalog.c_str();
    info.pcwszMemberTag = memberTag.c_str();
    info.pcwszMemberFilePath = L"C:\\member.bin";
    info.hMemberFile = file_;
    info.pbCalculatedFileHash = hash_.data();
    info.cbCalculatedFileHash = 32;
    info.hCatAdmin = admin_;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_CATALOG;
    data.pCatalog = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_DISABLE_MD2_MD4;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(nullptr, &action, &data);
    if (organisation != nullptr && result == 0) {
      auto* signer = WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0);
      wchar_t name[128] = {};
      if (signer != nullptr && signer->csCertChain > 0)
        CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_ORGANIZATION_NAME),
                           name, 128);
      *organisation = name;
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return result;
  }

  fs::path member_, other_;
  HCATADMIN admin_ = nullptr;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::array<BYTE, 32> hash_{};
};

TEST_F(Catalogs, FindsTheCatalogListingAHashAndReadsItsPath) {
  quenfold::testing::writeCatalog(folder() / "a-other.cat", "microsoft", {other_});
  quenfold::testing::writeCatalog(folder() / "b-member.cat", "microsoft", {other_, member_});
  HCATINFO found = CryptCATAdminEnumCatalogFromHash(admin_, hash_.data(), 32, 0, nullptr);
  ASSERT_NE(found, nullptr) << GetLastError();
  CATALOG_INFO info{};
  info.cbStruct = sizeof info;
  ASSERT_TRUE(CryptCATCatalogInfoFromContext(found, &info, 0));
  EXPECT_EQ(std::wstring(info.wszCatalogFile), std::wstring(kCatalogFolder) + L"\\b-member.cat");
  // The search goes on after a previous answer, which it releases.
  HCATINFO previous = found;
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin_, hash_.data(), 32, 0, &previous), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(previous, nullptr);

  std::wstring organisation;
  EXPECT_EQ(verify(info.wszCatalogFile, tag(), &organisation), 0);
  EXPECT_EQ(organisation, L"Microsoft Corporation");
  EXPECT_EQ(standin::trust::openStates(), 0u);
}

TEST_F(Catalogs, CatalogChoiceRefusesWhatTheCatalogDoesNotVouchFor) {
  quenfold::testing::writeCatalog(folder() / "member.cat", "microsoft", {member_});
  quenfold::testing::writeCatalog(folder() / "other.cat", "microsoft", {other_});
  quenfold::testing::writeCatalog(folder() / "stranger.cat", "stranger", {member_});
  const std::wstring base = std::wstring(kCatalogFolder) + L"\\";
  std::wstring lowerTag = tag();
  for (auto& c : lowerTag) c = static_cast<wchar_t>(std::towlower(c));
  EXPECT_EQ(verify(base + L"member.cat", tag()), 0);
  EXPECT_EQ(verify(base + L"other.cat", tag()), TRUST_E_NOSIGNATURE) << "hash not listed";
  EXPECT_EQ(verify(base + L"member.cat", lowerTag), TRUST_E_NOSIGNATURE) << "tag not the hash";
  EXPECT_EQ(verify(base + L"stranger.cat", tag()), CERT_E_UNTRUSTEDROOT);
  EXPECT_EQ(verify(base + L"absent.cat", tag()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // A member file whose bytes are not the hash given.
  std::ofstream(member_, std::ios::binary | std::ios::app) << "changed";
  EXPECT_EQ(verify(base + L"member.cat", tag()), TRUST_E_BAD_DIGEST);
}

TEST_F(Catalogs, WintrustFromSystem32HandsOverAndExportsCanBeWithdrawn) {
  quenfold::testing::assumeIdentity("elevated-player");
  HMODULE wintrust = LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(wintrust, nullptr) << GetLastError();
  using Acquire = BOOL(WINAPI*)(HCATADMIN*, const GUID*, PCWSTR, PCCERT_STRONG_SIGN_PARA, DWORD);
  auto acquire = reinterpret_cast<Acquire>(reinterpret_cast<void*>(GetProcAddress(wintrust, "CryptCATAdminAcquireContext2")));
  ASSERT_NE(acquire, nullptr);
  HCATADMIN admin = nullptr;
  EXPECT_TRUE(acquire(&admin, nullptr, L"SHA256", nullptr, 0));
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
  EXPECT_NE(GetProcAddress(wintrust, "CryptCATAdminCalcHashFromFileHandle2"), nullptr);

  quenfold::testing::setMachineSetting(machine(), "withdrawn-exports",
                                       "other.dll!CryptCATAdminAcquireContext2 WINTRUST.DLL!CryptCATAdminCalcHashFromFileHandle2");
  EXPECT_NE(GetProcAddress(wintrust, "CryptCATAdminAcquireContext2"), nullptr);
  EXPECT_EQ(GetProcAddress(wintrust, "CryptCATAdminCalcHashFromFileHandle2"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(wintrust));
}

TEST(Base64Text, CryptBinaryToStringWritesBase64WithOrWithoutLineBreaks) {
  const std::string bytes(50, 'a');  // 68 characters: one line break by default
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  std::wstring line;
  for (int i = 0; i < 16; ++i) line += L"YWFh";
  const std::wstring plain = line + L"YWE=";
  const struct {
    DWORD flags;
    std::wstring expected;
  } cases[] = {
      {CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, plain},
      {CRYPT_STRING_BASE64, line + L"\r\nYWE=\r\n"},
  };
  for (const auto& c : cases) {
    DWORD size = 0;
    ASSERT_TRUE(CryptBinaryToStringW(data, 50, c.flags, nullptr, &size));
    EXPECT_EQ(size, c.expected.size() + 1);
    std::wstring text(size, L'\0');
    DWORD shortSize = size - 1;
    EXPECT_FALSE(CryptBinaryToStringW(data, 50, c.flags, text.data(), &shortSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(CryptBinaryToStringW(data, 50, c.flags, text.data(), &size));
    EXPECT_EQ(size, c.expected.size());
    text.resize(size);
    EXPECT_EQ(text, c.expected);
  }
  DWORD size = 0;
  EXPECT_FALSE(CryptBinaryToStringW(data, 50, 0x00000003 /* hex */, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
