#include "support/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quenfold::testing {
namespace {
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }
}  // namespace

void signImage(const fs::path& image, const std::string& signer, const SignOptions& options) {
  std::string command = std::string(QUENFOLD_IMAGESIGN) + " sign " + quoted(image) + " --pki " + quoted(QUENFOLD_PKI_DIR) +
                        " --signer " + signer;
  if (!options.timestamp) command += " --no-timestamp";
  if (!options.stampedAt.empty()) command += " --stamped-at " + options.stampedAt;
  run(command);
}

void stripSignature(const fs::path& image) { run(std::string(QUENFOLD_IMAGESIGN) + " strip " + quoted(image)); }

void writeCatalog(const fs::path& catalog, const std::string& signer, const std::vector<fs::path>& members) {
  std::string command = std::string(QUENFOLD_IMAGESIGN) + " catalog " + quoted(catalog) + " --pki " +
                        quoted(QUENFOLD_PKI_DIR) + " --signer " + signer;
  for (const fs::path& member : members) command += " --member " + quoted(member);
  run(command);
}

fs::path pkiFile(const std::string& name) { return fs::path(QUENFOLD_PKI_DIR) / name; }

std::string pinOf(const std::string& signer) {
  FILE* in = std::fopen(pkiFile(signer + ".cert.pem").c_str(), "r");
  if (in == nullptr) throw std::runtime_error("no certificate " + signer);
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (cert == nullptr) throw std::runtime_error("bad certificate " + signer);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  X509_free(cert);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string pin;
  for (unsigned int i = 0; i < length; ++i) {
    pin += kHex[digest[i] >> 4];
    pin += kHex[digest[i] & 0xF];
  }
  return pin;
}

std::string stampTime(int days) {
  const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(days) * 24 * 60 * 60;
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
  return text;
}

}  // namespace quenfold::testing
