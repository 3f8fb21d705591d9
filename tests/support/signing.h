// Signing fixtures: sign, re-sign or strip images with the build's development PKI.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quenfold::testing {

struct SignOptions {
  bool timestamp = true;
  // Signing time of the timestamp, as YYYYMMDDHHMMSSZ; empty for now.
  std::string stampedAt;
};

// Signs (or re-signs) the image with the PKI's certificate `signer` ("publisher", "unpinned",
// "revoked", "expired", "stranger").
void signImage(const std::filesystem::path& image, const std::string& signer, const SignOptions& options = {});
void stripSignature(const std::filesystem::path& image);
// Writes a catalog signed by `signer` that lists the member hashes of `members`.
void writeCatalog(const std::filesystem::path& catalog, const std::string& signer,
                  const std::vector<std::filesystem::path>& members);
// A file of the build's PKI directory, e.g. "intermediate.crl.pem".
std::filesystem::path pkiFile(const std::string& name);
// The pin form (64 upper-case hex digits of the SHA-256 of the DER) of a PKI certificate.
std::string pinOf(const std::string& signer);
// A time `days` days from now in the form --stamped-at takes.
std::string stampTime(int days);

}  // namespace quenfold::testing
