/*
 * Checks the verdicts, provider data and state handling of WinVerifyTrust, along with the catalog
 * hash calls, on a small image file. The fixture writes an unsigned image under the test machine's
 * directory; tests sign or damage it through that host path, and the Windows calls then reach the
 * same file as C:\image.exe. A Verification runs the check in its constructor and holds the
 * resulting state until close(), so provider data has to be read between the two. Counters from
 * standin::trust show whether states were opened and released as expected.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <mscat.h>
#include <softpub.h>
#include <wintrust.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "internal/trust.h"
#include "support/machine_fixture.h"
#include "support/signing.h"

namespace fs = std::filesystem;
using quenfold::testing::SignOptions;

namespace {
// The caller closes the handle. Sharing both read and write lets one test hold a read handle and a
// GENERIC_WRITE handle on the image at the same time.
HANDLE openForTest(ACCESS_MASK access = GENERIC_READ) {
  return CreateFileW(L"C:\\image.exe", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::vector<unsigned char> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so no old bytes remain past the new end. The stream is flushed and closed on
// return, before a verification opens the file.
void writeAll(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs one verification of the kind the product makes and keeps its state open.
struct Verification {
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file{};
  WINTRUST_DATA data{};
  LONG result = 0;

  // Verifies at once and leaves the verdict in result. data.pFile points at this object's own file
  // member, so a copy would still refer to the original. The handle is borrowed: the caller closes
  // it, and null makes the check open the path instead.
  Verification(const fs::path& path, HANDLE handle, DWORD revocation = WTD_REVOKE_WHOLECHAIN) {
    file.cbStruct = sizeof file;
    file.pcwszFilePath = L"C:\\image.exe";
    file.hFile = handle;
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = revocation;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // VERIFY keeps the provider state alive in data.hWVTStateData until a CLOSE call with the same
    // data.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_DISABLE_MD2_MD4;
    (void)path;
    result = WinVerifyTrust(nullptr, &action, &data);
  }
  // There is no destructor to do this, so each test calls it. The return value is that of the
  // close itself; the verdict in result stays as it was.
  LONG close() {
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    return WinVerifyTrust(nullptr, &action, &data);
  }
};

// Gives the certificate's SHA-256 as 64 uppercase hex digits, the form pinOf is compared in, or an
// empty string if the property can't be read. A byte 0xA7 becomes "A7": the high nibble comes
// first.
std::string hashOf(PCCERT_CONTEXT cert) {
  BYTE hash[32];
  DWORD size = sizeof hash;
  if (!CertGetCertificateContextProperty(cert, CERT_SHA256_HASH_PROP_ID, hash, &size) || size != 32) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (BYTE b : hash) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

class Trust : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    image_ = machine() / "c" / "image.exe";
    std::vector<unsigned char> bytes(20000);
    // A fixed pattern keeps the content the same on every run. The cast wraps modulo 256: byte 0
    // is 3, byte 1 is 10, and byte 37 is 262 - 256 = 6.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    writeAll(image_, bytes);
  }
  // Closes the state before the file handle, and returns the verdict that the constructor stored.
  LONG verify(DWORD revocation = WTD_REVOKE_WHOLECHAIN) {
    HANDLE handle = openForTest();
    Verification v(image_, handle, revocation);
    v.close();
    CloseHandle(handle);
    return v.result;
  }
  fs::path image_;
};

struct Case {
  const char* name;
  const char* signer;  // null: leave unsigned
  SignOptions options;
  // Runs after signing, so it can damage the signed file or change the machine's trust settings.
  std::function<void(const fs::path& machine, const fs::path& image)> arrange;
  LONG expected;
};

TEST_F(Trust, VerdictsOfSignedAndDamagedImages) {
  const auto nothing = [](const fs::path&, const fs::path&) {};
  const auto flipContentByte = [](const fs::path&, const fs::path& image) {
    auto bytes = readAll(image);
    // Offset 100 lies inside the 20000 content bytes, so the digest changes while the file length
    // and the signature block stay as they were.
    bytes[100] ^= 0x01;
    writeAll(image, bytes);
  };
  const auto flipSignatureByte = [](const fs::path&, const fs::path& image) {
    auto bytes = readAll(image);
    // One edit serves two rows of the table: without a timestamp the verdict is
    // TRUST_E_BAD_DIGEST, with one it is TRUST_E_TIME_STAMP.
    bytes[bytes.size() - 40] ^= 0x01;  // the last signature of the block: the signer's or the timestamp's
    writeAll(image, bytes);
  };
  const auto appendAfterSignature = [](const fs::path&, const fs::path& image) {
    auto bytes = readAll(image);
    // With one more byte the signature block no longer ends the file, and the expected verdict is
    // "no signature" rather than a bad digest.
    bytes.push_back(0);
    writeAll(image, bytes);
  };
  const auto distrustRoot = [](const fs::path& machine, const fs::path&) {
    // The signer still chains to the same root, but the machine no longer lists it. This expects
    // CERT_E_CHAINING, unlike the "stranger" row, which expects CERT_E_UNTRUSTEDROOT.
    fs::remove(machine / "machine" / "trust" / "roots" / "root.cert.pem");
  };
  const auto dropIssuerCrl = [](const fs::path& machine, const fs::path&) {
    // Without this list the signer's revocation status can't be settled, and the check has to fail
    // rather than assume the certificate is good.
    fs::remove(machine / "machine" / "trust" / "crls" / "intermediate.crl.pem");
  };
  const auto offline = [](const fs::path& machine, const fs::path&) {
    quenfold::testing::setMachineSetting(machine, "revocationOffline", "1");
  };
  const SignOptions stamped{};
  const SignOptions unstamped{false, ""};
  // Zero means the image verified. The three "expired" rows belong together: an expired signer
  // passes only when its timestamp falls within the certificate's validity.
  const std::vector<Case> cases = {
      {"pinned publisher, timestamped", "publisher", stamped, nothing, 0},
      {"no timestamp is still a valid signature", "publisher", unstamped, nothing, 0},
      {"unpinned but trusted signer", "unpinned", stamped, nothing, 0},
      {"unsigned", nullptr, stamped, nothing, TRUST_E_NOSIGNATURE},
      {"tampered content byte", "publisher", stamped, flipContentByte, TRUST_E_BAD_DIGEST},
      {"tampered signature byte", "publisher", unstamped, flipSignatureByte, TRUST_E_BAD_DIGEST},
      {"tampered timestamp byte", "publisher", stamped, flipSignatureByte, TRUST_E_TIME_STAMP},
      {"bytes after the signature block", "publisher", stamped, appendAfterSignature, TRUST_E_NOSIGNATURE},
      {"root of another authority", "stranger", stamped, nothing, CERT_E_UNTRUSTEDROOT},
      {"root not in the machine's store", "publisher", stamped, distrustRoot, CERT_E_CHAINING},
      {"revoked signer", "revoked", stamped, nothing, CERT_E_REVOKED},
      {"issuer's revocation list missing", "publisher", stamped, dropIssuerCrl, CERT_E_REVOCATION_FAILURE},
      {"revocation servers offline", "publisher", stamped, offline, CRYPT_E_REVOCATION_OFFLINE},
      {"expired, no timestamp", "expired", unstamped, nothing, CERT_E_EXPIRED},
      {"expired, stamped after expiry", "expired", stamped, nothing, CERT_E_EXPIRED},
      {"expired, stamped while valid", "expired", SignOptions{true, quenfold::testing::stampTime(-540)}, nothing, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh machine and an unsigned image; otherwise a removed root or the offline
    // setting would carry over into later rows. The calls stay paired with the SetUp and TearDown
    // that gtest itself makes around the test.
    TearDown();
    SetUp();
    if (c.signer != nullptr) quenfold::testing::signImage(image_, c.signer, c.options);
    c.arrange(machine(), image_);
    EXPECT_EQ(verify(), c.expected);
  }
}

// One revoked signer gives both verdicts, so only the revocation flag can account for the
// difference.
TEST_F(Trust, RevocationIsCheckedOnlyWhenAsked) {
  quenfold::testing::signImage(image_, "revoked");
  EXPECT_EQ(verify(WTD_REVOKE_NONE), 0);
  EXPECT_EQ(verify(WTD_REVOKE_WHOLECHAIN), CERT_E_REVOKED);
}

TEST_F(Trust, ProviderDataNamesSignerChainAndTimestamp) {
  quenfold::testing::signImage(image_, "publisher");
  HANDLE handle = openForTest();
  Verification v(image_, handle);
  ASSERT_EQ(v.result, 0);
  EXPECT_EQ(standin::trust::openStates(), 1u);

  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(v.data.hWVTStateData);
  ASSERT_NE(data, nullptr);
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(signer->dwError, 0u);
  // The chain runs from the signer at index 0, through the intermediate, to the root at index 2.
  ASSERT_EQ(signer->csCertChain, 3u);
  EXPECT_EQ(hashOf(signer->pasCertChain[0].pCert), quenfold::testing::pinOf("publisher"));
  EXPECT_EQ(hashOf(signer->pasCertChain[1].pCert), quenfold::testing::pinOf("intermediate"));
  EXPECT_EQ(hashOf(signer->pasCertChain[2].pCert), quenfold::testing::pinOf("root"));
  EXPECT_TRUE(signer->pasCertChain[2].fTrustedRoot);
  ASSERT_EQ(signer->csCounterSigners, 1u);
  CRYPT_PROVIDER_SGNR* stamp = WTHelperGetProvSignerFromChain(data, 0, TRUE, 0);
  // Compares addresses, not contents: the helper has to return the entry inside the signer's own
  // array.
  ASSERT_EQ(stamp, &signer->pasCounterSigners[0]);
  EXPECT_EQ(stamp->dwError, 0u);
  ASSERT_GE(stamp->csCertChain, 1u);
  EXPECT_EQ(hashOf(stamp->pasCertChain[0].pCert), quenfold::testing::pinOf("timestamp"));
  // An index past the last signer or countersigner gives null.
  EXPECT_EQ(WTHelperGetProvSignerFromChain(data, 1, FALSE, 0), nullptr);
  EXPECT_EQ(WTHelperGetProvSignerFromChain(data, 0, TRUE, 1), nullptr);

  wchar_t name[64];
  // The returned length counts the terminating null: 8 characters of "Quenfold" plus 1 make 9.
  EXPECT_EQ(CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_ATTR_TYPE, 0,
                               const_cast<char*>(szOID_ORGANIZATION_NAME), name, 64),
            9u);
  EXPECT_EQ(std::wstring(name), L"Quenfold");
  // With no buffer the call returns the length needed, terminator included; sizeof on the literal
  // counts it too.
  EXPECT_EQ(CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0),
            sizeof("Quenfold Setup Publisher"));
  // The certificate has no such attribute, so the result is an empty string, whose length is 1 for
  // the terminator alone.
  EXPECT_EQ(CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_ATTR_TYPE, 0,
                               const_cast<char*>(szOID_ORGANIZATIONAL_UNIT_NAME), name, 64),
            1u);
  // 16 bytes can't hold a 32-byte hash. The call fails but still sets size to the length needed.
  BYTE small[16];
  DWORD size = sizeof small;
  EXPECT_FALSE(CertGetCertificateContextProperty(signer->pasCertChain[0].pCert, CERT_SHA256_HASH_PROP_ID, small, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 32u);

  // Saved because close() clears the member, and the old value is needed to show that it no longer
  // leads to provider data.
  const HANDLE state = v.data.hWVTStateData;
  EXPECT_EQ(v.close(), 0);
  EXPECT_EQ(v.data.hWVTStateData, nullptr);
  EXPECT_EQ(standin::trust::openStates(), 0u);
  EXPECT_EQ(WTHelperProvDataFromStateData(state), nullptr);
  CloseHandle(handle);
}

TEST_F(Trust, UnstampedSignatureHasNoCounterSigner) {
  quenfold::testing::signImage(image_, "publisher", SignOptions{false, ""});
  HANDLE handle = openForTest();
  Verification v(image_, handle);
  ASSERT_EQ(v.result, 0);
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(v.data.hWVTStateData), 0, FALSE, 0);
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(signer->csCounterSigners, 0u);
  EXPECT_EQ(WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(v.data.hWVTStateData), 0, TRUE, 0), nullptr);
  v.close();
  CloseHandle(handle);
}

// A failed verification also leaves a state behind, so callers have to close it whatever the
// verdict.
TEST_F(Trust, StateIsKeptOnFailureAndClosedOnlyOnce) {
  HANDLE handle = openForTest();
  Verification v(image_, handle);
  EXPECT_EQ(v.result, TRUST_E_NOSIGNATURE);
  ASSERT_NE(v.data.hWVTStateData, nullptr);
  EXPECT_EQ(WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(v.data.hWVTStateData), 0, FALSE, 0), nullptr);
  const HANDLE state = v.data.hWVTStateData;
  EXPECT_EQ(v.close(), 0);
  // Taken just before the second close, so the check counts one more stray close whatever the
  // counter held earlier.
  const auto strays = standin::trust::strayCloses();
  // The first close cleared the handle; putting it back makes the next call a real second close of
  // the same state.
  v.data.hWVTStateData = state;
  EXPECT_NE(v.close(), 0);
  EXPECT_EQ(standin::trust::strayCloses(), strays + 1);
  EXPECT_EQ(standin::trust::openStates(), 0u);
  CloseHandle(handle);
}

TEST_F(Trust, RefusesUnknownActionsSubjectsAndHandles) {
  quenfold::testing::signImage(image_, "publisher");
  HANDLE handle = openForTest();
  Verification v(image_, handle);
  v.close();

  GUID other = v.action;
  other.Data1 ^= 1;
  // IGNORE keeps no state, so the calls below need no close, and the open count at the end is
  // expected to be 0.
  v.data.dwStateAction = WTD_STATEACTION_IGNORE;
  EXPECT_EQ(WinVerifyTrust(nullptr, &other, &v.data), TRUST_E_PROVIDER_UNKNOWN);

  HANDLE writeOnly = openForTest(GENERIC_WRITE);
  // data.pFile still points at v.file, so changing the handle here is enough for the next call to
  // use it.
  v.file.hFile = writeOnly;
  EXPECT_EQ(WinVerifyTrust(nullptr, &v.action, &v.data), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  v.file.hFile = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff0));
  EXPECT_EQ(WinVerifyTrust(nullptr, &v.action, &v.data), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));

  WINTRUST_CATALOG_INFO catalog{};
  catalog.cbStruct = sizeof catalog;
  catalog.hMemberFile = handle;
  // pCatalog shares a union with pFile, so the choice and the pointer have to change together.
  v.data.dwUnionChoice = WTD_CHOICE_CATALOG;
  v.data.pCatalog = &catalog;
  // A catalog choice that names no catalog, hash or member tag.
  EXPECT_EQ(WinVerifyTrust(nullptr, &v.action, &v.data), E_INVALIDARG);
  EXPECT_EQ(standin::trust::openStates(), 0u);
  CloseHandle(writeOnly);
  CloseHandle(handle);
}

TEST_F(Trust, PathAloneIsOpenedAndRead) {
  quenfold::testing::signImage(image_, "publisher");
  // With a null handle, the file is found through pcwszFilePath alone.
  Verification signedImage(image_, nullptr);
  EXPECT_EQ(signedImage.result, 0);
  signedImage.close();
  signedImage.file.pcwszFilePath = L"C:\\absent.exe";
  signedImage.data.dwStateAction = WTD_STATEACTION_IGNORE;
  EXPECT_EQ(WinVerifyTrust(nullptr, &signedImage.action, &signedImage.data), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(Trust, CatalogHashCoversSignedBytesAndNoCatalogHoldsIt) {
  // Read before signing, so it holds exactly the bytes that the catalog hash should cover.
  const auto unsignedBytes = readAll(image_);
  quenfold::testing::signImage(image_, "publisher");
  HANDLE handle = openForTest();
  HCATADMIN admin = nullptr;
  ASSERT_TRUE(CryptCATAdminAcquireContext2(&admin, nullptr, L"SHA256", nullptr, 0));
  DWORD size = 0;
  // A null buffer asks for the size: the call fails with ERROR_INSUFFICIENT_BUFFER and sets size
  // to 32.
  EXPECT_FALSE(CryptCATAdminCalcHashFromFileHandle2(admin, handle, &size, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_EQ(size, 32u);
  BYTE hash[32];
  ASSERT_TRUE(CryptCATAdminCalcHashFromFileHandle2(admin, handle, &size, hash, 0));
  unsigned char expected[32];
  unsigned int length = 0;
  // OpenSSL computes the expected digest separately. A match shows that the hash of the signed
  // file leaves out what signing added.
  EVP_Digest(unsignedBytes.data(), unsignedBytes.size(), expected, &length, EVP_sha256(), nullptr);
  EXPECT_EQ(std::vector<BYTE>(hash, hash + 32), std::vector<BYTE>(expected, expected + 32));
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, hash, 32, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
  HCATADMIN md5 = nullptr;
  EXPECT_FALSE(CryptCATAdminAcquireContext2(&md5, nullptr, L"MD5", nullptr, 0));
  CloseHandle(handle);
}
}  // namespace
