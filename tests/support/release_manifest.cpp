/*
 * Produces release manifests as JSON, signs their exact text with an EC key and hands out the
 * matching public half for verification policies. A document usually starts from one of the two
 * templates, is edited, dumped once and signed; text and signature then travel together in one
 * value. Keys come from PEM files of the build tree or are generated, and OpenSSL's DER signatures
 * are turned into fixed-width raw form. Failures of the OpenSSL calls surface as exceptions.
 */
#include "support/release_manifest.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quenfold::testing {

namespace {

// Throws instead of using a test assertion, so these helpers can also be used where a value must
// be returned.
void check(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("release manifest support: ") + what);
}

// Accepts null: the result then compares equal to nullptr, which is what callers check next, and
// EVP_PKEY_free ignores null. Copies of a SigningKey share the one key, freed with the last copy.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

}  // namespace

std::filesystem::path releaseSigner() { return QUENFOLD_RELEASE_SIGNER; }

std::filesystem::path releaseKeyFile(const std::string& keyId) {
  return std::filesystem::path(QUENFOLD_RELEASE_KEY_DIR) / (keyId + ".pem");
}

SigningKey SigningKey::release(const std::string& keyId) {
  std::FILE* file = std::fopen(releaseKeyFile(keyId).c_str(), "rb");
  check(file != nullptr, "release key file missing");
  SigningKey key;
  key.key_ = own(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  // Closed before the key is checked, so an unreadable key does not leak the file when check
  // throws.
  std::fclose(file);
  check(key.key_ != nullptr, "release key unreadable");
  return key;
}

SigningKey SigningKey::generate(const char* curve) {
  SigningKey key;
  key.key_ = own(EVP_EC_gen(curve));
  check(key.key_ != nullptr, "key generation failed");
  return key;
}

std::vector<std::uint8_t> SigningKey::publicKey() const {
  // The first call, without a buffer, only measures. The second one writes and advances the
  // pointer it is given, hence the separate out variable; der itself stays at the start.
  const int length = i2d_PUBKEY(key_.get(), nullptr);
  check(length > 0, "public key encoding failed");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  check(i2d_PUBKEY(key_.get(), &out) == length, "public key encoding failed");
  return der;
}

QuenfoldLauncher::ReleaseKey SigningKey::releaseKey(bool revoked) const {
  QuenfoldLauncher::ReleaseKey key;
  key.publicKey = publicKey();
  key.revoked = revoked;
  return key;
}

std::vector<std::uint8_t> SigningKey::sign(std::string_view bytes) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  check(context && EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1, "sign init");
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Without an output buffer this gives the largest possible DER size. The second call sets length
  // to the real size, which is often smaller, so the decoding below goes by length and not by
  // der.size().
  check(EVP_DigestSign(context.get(), nullptr, &length, data, bytes.size()) == 1, "sign length");
  std::vector<unsigned char> der(length);
  check(EVP_DigestSign(context.get(), der.data(), &length, data, bytes.size()) == 1, "sign");
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), ECDSA_SIG_free);
  check(signature != nullptr, "signature decoding");
  std::vector<std::uint8_t> raw(64);
  // DER drops leading zeros, so r and s vary in length. Each is padded on the left to 32 bytes: an
  // r of 31 bytes gets one zero in front, and s still starts at offset 32. A number that needs
  // more than 32 bytes makes BN_bn2binpad return -1, which is how a P-384 signature is refused.
  check(BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + 32, 32) == 32,
        "signature does not fit 64 bytes (not a P-256 key?)");
  return raw;
}

void SignedManifest::writeTo(const std::filesystem::path& folder) const {
  std::filesystem::create_directories(folder);
  // Binary mode keeps newlines untranslated, so the file holds the signed bytes exactly.
  std::ofstream(folder / "release-manifest.json", std::ios::binary) << text;
  std::ofstream(folder / "release-manifest.sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1, "digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xaf gives 10 and 15, so "af".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The ordered type keeps the members in the order written here, and dump and the signature follow
// that order.
nlohmann::ordered_json releaseFile(const std::string& path, std::int64_t size, bool critical,
                                   const std::string& sha256) {
  return {{"path", path}, {"size", size}, {"sha256", sha256}, {"critical", critical}};
}

nlohmann::ordered_json releaseFileFor(const std::string& path, std::string_view contents, bool critical) {
  return releaseFile(path, static_cast<std::int64_t>(contents.size()), critical, sha256Hex(contents));
}

nlohmann::ordered_json setupManifest() {
  return {
      {"schemaVersion", 1},
      {"channel", "closed-pilot"},
      {"releaseVersion", "1.1.0"},
      {"buildId", "20240506.1-setup"},
      {"releaseSequence", 3},
      {"createdAt", "2024-05-06T07:08:09.123Z"},
      {"minimumLauncherVersion", "1.0.0"},
      {"entrypoint", "Quenfold.Setup.exe"},
      {"keyId", "pilot-1"},
      {"files",
       nlohmann::ordered_json::array({releaseFile("Quenfold.Setup.exe", 4096),
                                      releaseFile("data/Setup.dll", 100, false, std::string(64, 'b'))})},
      {"delete", nlohmann::ordered_json::array({"old"})},
  };
}

// Starts from setupManifest and overwrites what differs, so an edit there (keyId, createdAt,
// "delete") reaches launcher manifests too.
nlohmann::ordered_json launcherManifest() {
  auto document = setupManifest();
  document["channel"] = "launcher-closed-pilot";
  document["releaseSequence"] = 12;
  document["minimumLauncherVersion"] = "1.0.12";
  document["entrypoint"] = "Quenfold.Launcher.exe";
  document["files"] = nlohmann::ordered_json::array({releaseFile("Quenfold.Launcher.exe", 2048)});
  return document;
}

SignedManifest signManifest(std::string text, const SigningKey& key) {
  SignedManifest signed_;
  // Signs before the move; afterwards text no longer holds the manifest.
  signed_.signature = key.sign(text);
  signed_.text = std::move(text);
  return signed_;
}

SignedManifest signManifest(const nlohmann::ordered_json& document, const SigningKey& key) {
  return signManifest(document.dump(), key);
}

SignedManifest signManifest(const nlohmann::ordered_json& document) {
  // An edited keyId also changes the signing key: "pilot-2" signs with pilot-2.pem. A document
  // without keyId throws here.
  return signManifest(document, SigningKey::release(document.at("keyId").get<std::string>()));
}

QuenfoldLauncher::ReleasePolicy policyWithKey(QuenfoldLauncher::ReleasePolicy policy, const std::string& keyId,
                                              QuenfoldLauncher::ReleaseKey key) {
  // The policy is a copy, so the caller's keys stay. Clearing first leaves the given key as the
  // only one, even if its id was already present.
  policy.keys.clear();
  policy.keys.emplace(keyId, std::move(key));
  return policy;
}

}  // namespace quenfold::testing
