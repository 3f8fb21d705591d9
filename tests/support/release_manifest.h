// Signed release manifests from a few lines of test code: a valid document to edit, the
// build tree's release keys or fresh ones, and the exact bytes that were signed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/client/launcherrelease.h"

struct evp_pkey_st;

namespace quenfold::testing {

// A private EC key that signs manifests.
class SigningKey {
 public:
  // The build tree's development release key "pilot-1" or "pilot-2".
  static SigningKey release(const std::string& keyId);
  // A fresh key on the named curve ("P-256", "P-384").
  static SigningKey generate(const char* curve = "P-256");

  // DER SubjectPublicKeyInfo of the public half.
  std::vector<std::uint8_t> publicKey() const;
  // A ReleaseKey holding the public half.
  QuenfoldLauncher::ReleaseKey releaseKey(bool revoked = false) const;
  // ECDSA over SHA-256 of the bytes, as raw r||s of 32 bytes each (P-256 keys only).
  std::vector<std::uint8_t> sign(std::string_view bytes) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

struct SignedManifest {
  std::string text;                     // the exact bytes that were signed
  std::vector<std::uint8_t> signature;  // raw r||s

  std::span<const std::uint8_t> manifest() const {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  // Writes release-manifest.json and release-manifest.sig into the folder.
  void writeTo(const std::filesystem::path& folder) const;
};

// One member of "files".
nlohmann::ordered_json releaseFile(const std::string& path, std::int64_t size, bool critical = true,
                                   const std::string& sha256 = std::string(64, 'a'));
// The member of "files" that describes these contents.
nlohmann::ordered_json releaseFileFor(const std::string& path, std::string_view contents, bool critical = true);
std::string sha256Hex(std::string_view bytes);

// A manifest that the Setup policy accepts: entrypoint "Quenfold.Setup.exe", two files, key "pilot-1".
nlohmann::ordered_json setupManifest();
// A manifest that the launcher policy accepts.
nlohmann::ordered_json launcherManifest();

// Signs the document's compact text, or the exact text given.
SignedManifest signManifest(const nlohmann::ordered_json& document, const SigningKey& key);
SignedManifest signManifest(std::string text, const SigningKey& key);
// Signed with the build tree's key named by the document's "keyId".
SignedManifest signManifest(const nlohmann::ordered_json& document);

// The policy with its keys replaced by one key.
QuenfoldLauncher::ReleasePolicy policyWithKey(QuenfoldLauncher::ReleasePolicy policy, const std::string& keyId,
                                              QuenfoldLauncher::ReleaseKey key);

// The build tree's manifest signer and release key folder.
std::filesystem::path releaseSigner();
std::filesystem::path releaseKeyFile(const std::string& keyId);

}  // namespace quenfold::testing
