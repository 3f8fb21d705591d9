// Development PKI of the build: every certificate and revocation list the build signs with
// and the stand-in machines trust, generated fresh into the build tree (no key is committed).
//
//   devpki <out-dir>
//
// Writes, each as <name>.cert.pem / <name>.key.pem (certificates chaining to the root also get
// <name>.chain.pem, the certificates between them and the root, root excluded):
//   root          trusted root CA (installed into each machine's trust store)
//   intermediate  issuing CA under the root
//   publisher     the product's code-signing certificate (its SHA-256 is the built-in pin)
//   unpinned      a valid code-signing certificate that the product does not pin
//   revoked       a code-signing certificate listed in the intermediate's revocation list
//   expired       a code-signing certificate whose validity ended a year ago
//   timestamp     the timestamping authority's certificate
//   microsoft     a code-signing certificate of O "Microsoft Corporation" (the system's programs)
//   stranger      a code-signing certificate under stranger-root, a root no machine trusts
// and root.crl.pem, intermediate.crl.pem, stranger-root.crl.pem, plus publisher_pin.h holding
// QUENFOLD_PUBLISHER_PIN, the pin of the publisher certificate.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

constexpr long kDay = 24 * 60 * 60;

struct Issued {
  Key key;
  Cert cert;
};

Key newKey() {
  Key key{EVP_EC_gen("P-256")};
  if (!key) fail("EC key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail(std::string("extension ") + value);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject` (CN and O), signed by issuer (self-signed when issuer is null).
Issued issue(const char* commonName, const char* organization, const Issued* issuer, long serial, long notBeforeOffset,
             long notAfterOffset, bool ca, const char* extendedUsage) {
  Issued out{newKey(), Cert{X509_new()}};
  X509* cert = out.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfterOffset);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(organization), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, issuerCert, NID_ext_key_usage, extendedUsage);
  }
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : out.key.get();
  if (X509_sign(cert, signingKey, EVP_sha256()) == 0) fail(std::string("sign ") + commonName);
  return out;
}

std::unique_ptr<X509_CRL, Free> revocationList(const Issued& issuer, const std::vector<const Issued*>& revoked) {
  std::unique_ptr<X509_CRL, Free> crl{X509_CRL_new()};
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last{X509_gmtime_adj(nullptr, -kDay), ASN1_TIME_free};
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next{X509_gmtime_adj(nullptr, 3650 * kDay), ASN1_TIME_free};
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  for (const Issued* entry : revoked) {
    X509_REVOKED* item = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(item, X509_get_serialNumber(entry->cert.get()));
    X509_REVOKED_set_revocationDate(item, last.get());
    X509_CRL_add0_revoked(crl.get(), item);
  }
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) == 0) fail("sign CRL");
  return crl;
}

std::unique_ptr<BIO, Free> openOut(const fs::path& path) {
  std::unique_ptr<BIO, Free> bio{BIO_new_file(path.c_str(), "w")};
  if (!bio) fail("cannot write " + path.string());
  return bio;
}

void writeIssued(const fs::path& dir, const std::string& name, const Issued& issued, const std::vector<const Issued*>& chain) {
  auto key = openOut(dir / (name + ".key.pem"));
  if (PEM_write_bio_PrivateKey(key.get(), issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("write key");
  auto cert = openOut(dir / (name + ".cert.pem"));
  if (PEM_write_bio_X509(cert.get(), issued.cert.get()) != 1) fail("write cert");
  auto chainOut = openOut(dir / (name + ".chain.pem"));
  for (const Issued* link : chain)
    if (PEM_write_bio_X509(chainOut.get(), link->cert.get()) != 1) fail("write chain");
}

void writeCrl(const fs::path& dir, const std::string& name, X509_CRL* crl) {
  auto out = openOut(dir / (name + ".crl.pem"));
  if (PEM_write_bio_X509_CRL(out.get(), crl) != 1) fail("write CRL");
}

std::string pinOf(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1 || length != 32) fail("certificate digest");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string pin;
  for (unsigned int i = 0; i < length; ++i) {
    pin += kHex[digest[i] >> 4];
    pin += kHex[digest[i] & 0xF];
  }
  return pin;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: devpki <out-dir>\n");
    return 64;
  }
  try {
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    constexpr long kYears10 = 3650 * kDay;
    const char* org = "Quenfold Development";
    const char* codeSigning = "codeSigning";

    // The authorities and the timestamping certificate reach back three years, so that a
    // signature stamped while the expired certificate was still valid can be made and checked.
    constexpr long kPast = -1095 * kDay;
    Issued root = issue("Quenfold Development Root", org, nullptr, 1, kPast, kYears10, true, nullptr);
    Issued intermediate = issue("Quenfold Development Issuing CA", org, &root, 2, kPast, kYears10, true, nullptr);
    Issued publisher = issue("Quenfold Setup Publisher", "Quenfold", &intermediate, 0x10, -kDay, kYears10, false, codeSigning);
    Issued unpinned = issue("Quenfold Unpinned Publisher", "Quenfold", &intermediate, 0x11, -kDay, kYears10, false, codeSigning);
    Issued revoked = issue("Quenfold Revoked Publisher", "Quenfold", &intermediate, 0x12, -kDay, kYears10, false, codeSigning);
    Issued expired =
        issue("Quenfold Expired Publisher", "Quenfold", &intermediate, 0x13, -730 * kDay, -365 * kDay, false, codeSigning);
    Issued timestamp =
        issue("Quenfold Development Timestamping", org, &intermediate, 0x14, kPast, kYears10, false, "critical,timeStamping");
    // A code-signing certificate of the operating system's vendor: the machine's own programs
    // (powershell.exe, catalogs) are signed with it under the same trusted root.
    Issued microsoft = issue("Microsoft Windows", "Microsoft Corporation", &intermediate, 0x15, -kDay, kYears10, false,
                             codeSigning);
    Issued strangerRoot = issue("Stranger Root", "Stranger", nullptr, 1, -kDay, kYears10, true, nullptr);
    Issued stranger = issue("Stranger Publisher", "Stranger", &strangerRoot, 2, -kDay, kYears10, false, codeSigning);

    writeIssued(dir, "root", root, {});
    writeIssued(dir, "intermediate", intermediate, {});
    for (auto [name, issued] : {std::pair{"publisher", &publisher}, std::pair{"unpinned", &unpinned},
                                std::pair{"revoked", &revoked}, std::pair{"expired", &expired},
                                std::pair{"timestamp", &timestamp}, std::pair{"microsoft", &microsoft}})
      writeIssued(dir, name, *issued, {&intermediate});
    writeIssued(dir, "stranger-root", strangerRoot, {});
    // The stranger's signature carries its own root: trust is refused for the root, not for a gap.
    writeIssued(dir, "stranger", stranger, {&strangerRoot});

    writeCrl(dir, "root", revocationList(root, {}).get());
    writeCrl(dir, "intermediate", revocationList(intermediate, {&revoked}).get());
    writeCrl(dir, "stranger-root", revocationList(strangerRoot, {}).get());

    const fs::path pinHeader = dir / "publisher_pin.h";
    std::ofstream pin(pinHeader.string() + ".tmp");
    pin << "// Generated by devpki: SHA-256 of the development publisher certificate.\n"
        << "#define QUENFOLD_PUBLISHER_PIN \"" << pinOf(publisher.cert.get()) << "\"\n";
    pin.close();
    if (!pin) fail("write pin header");
    fs::rename(pinHeader.string() + ".tmp", pinHeader);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "devpki: %s\n", failure.what());
    return 1;
  }
}
