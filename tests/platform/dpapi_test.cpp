// Data protection: sealed for the protecting account, bound to the entropy, refused with
// Windows' codes when the account, the entropy or a byte differs.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <optional>
#include <string>
#include <vector>

#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using quenfold::testing::assumeIdentity;

DATA_BLOB blobOf(std::string& bytes) { return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())}; }

std::string protect(std::string plaintext, std::string entropy, const wchar_t* description = L"state") {
  DATA_BLOB in = blobOf(plaintext), salt = blobOf(entropy), out{};
  EXPECT_TRUE(CryptProtectData(&in, description, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      << GetLastError();
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

// The plaintext, or the error code of the refusal.
struct Unprotected {
  bool ok = false;
  DWORD error = 0;
  std::string plaintext;
  std::wstring description;
};

Unprotected unprotect(std::string blob, std::string* entropy) {
  DATA_BLOB in = blobOf(blob), out{};
  DATA_BLOB salt{};
  if (entropy != nullptr) salt = blobOf(*entropy);
  LPWSTR description = nullptr;
  Unprotected result;
  result.ok = CryptUnprotectData(&in, &description, entropy != nullptr ? &salt : nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &out) != FALSE;
  result.error = GetLastError();
  if (result.ok) {
    result.plaintext.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    result.description = description;
    LocalFree(out.pbData);
    LocalFree(description);
  }
  return result;
}

Unprotected unprotect(const std::string& blob, std::string entropy) { return unprotect(blob, &entropy); }

class Dpapi : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system");
  }
};

TEST_F(Dpapi, RoundTripsInTheProtectingAccountWithItsEntropy) {
  const std::string blob = protect(std::string("state\0bytes", 11), "entropy-1", L"journal");
  EXPECT_EQ(blob.find("state"), std::string::npos);
  const auto opened = unprotect(blob, "entropy-1");
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(opened.plaintext, std::string("state\0bytes", 11));
  EXPECT_EQ(opened.description, L"journal");
  // Every protect draws a new nonce.
  EXPECT_NE(protect("same", "e"), protect("same", "e"));
  // No entropy and an empty one are the same.
  const std::string plain = protect("plain", "");
  EXPECT_TRUE(unprotect(plain, nullptr).ok);
  EXPECT_EQ(unprotect(protect("empty", ""), "").plaintext, "empty");
}

TEST_F(Dpapi, AnotherEntropyFailsAsInvalidData) {
  const std::string blob = protect("secret", "entropy-1");
  const std::optional<std::string> others[] = {std::nullopt, "entropy-2", "entropy-1 ", ""};
  for (auto other : others) {
    const auto opened = unprotect(blob, other ? &*other : nullptr);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, static_cast<DWORD>(ERROR_INVALID_DATA));
  }
}

TEST_F(Dpapi, AnotherAccountHasNoKeyForTheBlob) {
  const std::string blob = protect("secret", "e");
  for (const char* identity : {"elevated-player", "administrator", "local-service", "player"}) {
    assumeIdentity(identity);
    const auto opened = unprotect(blob, "e");
    EXPECT_FALSE(opened.ok) << identity;
    EXPECT_EQ(opened.error, static_cast<DWORD>(NTE_BAD_KEY_STATE)) << identity;
    // Its own blobs still work for it.
    EXPECT_EQ(unprotect(protect("mine", "e"), "e").plaintext, "mine") << identity;
  }
  assumeIdentity("system");
  EXPECT_TRUE(unprotect(blob, "e").ok);
}

TEST_F(Dpapi, EveryChangedByteIsRefused) {
  const std::string blob = protect("twelve bytes", "e", L"d");
  // The protecting account's SID sits at bytes 10 .. 10 + its length (S-1-5-18: 12 bytes).
  for (std::size_t at = 0; at < blob.size(); ++at) {
    std::string changed = blob;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    const auto opened = unprotect(changed, "e");
    EXPECT_FALSE(opened.ok) << "byte " << at;
    const bool inSid = at >= 10 && at < 22;
    if (!inSid) EXPECT_EQ(opened.error, static_cast<DWORD>(ERROR_INVALID_DATA)) << "byte " << at;
    else
      EXPECT_TRUE(opened.error == static_cast<DWORD>(NTE_BAD_KEY_STATE) ||
                  opened.error == static_cast<DWORD>(ERROR_INVALID_DATA))
          << "byte " << at;
  }
  for (std::size_t keep : {std::size_t{0}, std::size_t{4}, blob.size() - 17, blob.size() - 1}) {
    EXPECT_EQ(unprotect(blob.substr(0, keep), "e").error, static_cast<DWORD>(ERROR_INVALID_DATA)) << keep;
  }
  EXPECT_EQ(unprotect(blob + "x", "e").error, static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(Dpapi, OnlyTheUserScopeWithoutPromptsIsModelled) {
  std::string data = "x";
  DATA_BLOB in = blobOf(data), out{};
  CRYPTPROTECT_PROMPTSTRUCT prompt{sizeof prompt, 0, nullptr, L"?"};
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, &prompt, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  int reserved = 0;
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, &reserved, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
