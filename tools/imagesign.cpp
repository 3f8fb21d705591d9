// The image signer: appends (or replaces) the signature block of an executable image.
//
//   imagesign sign <image> --pki <dir> --signer <name> [--no-timestamp] [--stamped-at <YYYYMMDDHHMMSSZ>]
//   imagesign strip <image>
//   imagesign catalog <catalog> --pki <dir> --signer <name> --member <file> [--member <file>...]
//
// The block is a DER CMS SignedData whose encapsulated content is the SHA-256 of every byte
// before the block, signed by <name>.cert.pem / <name>.key.pem of the development PKI and
// carrying <name>.chain.pem. Unless --no-timestamp is given, the signer info gets a timestamp
// countersignature: an unsigned attribute (1.3.6.1.4.1.311.3.3.1) holding a detached CMS
// SignedData by the PKI's timestamping certificate over the signer's signature value, whose
// signing time is the moment of stamping (or --stamped-at).
//
// A catalog is a file of its own: a DER CMS SignedData (signed and stamped the same way) whose
// encapsulated content is the catalog magic followed by the member hashes, each the SHA-256 of
// the bytes a member's embedded signature would cover (see internal/image_format.h).
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../platform/src/internal/image_format.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  // One read of the whole file: images are tens of megabytes.
  Bytes bytes(static_cast<std::size_t>(fs::file_size(path)));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    fail("cannot read " + path.string());
  return bytes;
}

void writeFileReplacing(const fs::path& path, const Bytes& bytes) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) fail("cannot stat " + path.string());
  const fs::path temporary = path.string() + ".signing";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + temporary.string());
  }
  if (chmod(temporary.c_str(), info.st_mode & 07777) != 0) fail("cannot set mode of " + temporary.string());
  fs::rename(temporary, path);
}

std::uint64_t readLe64(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// The image without its signature block (the image itself when it has none).
Bytes unsigned_(Bytes image) {
  using namespace standin::image;
  if (image.size() < kTrailerSize) return image;
  const unsigned char* trailer = image.data() + image.size() - kTrailerSize;
  if (std::memcmp(trailer, kSignatureMagic, 8) != 0) return image;
  const std::uint64_t length = readLe64(trailer + 8);
  if (length < kTrailerSize || length > image.size()) fail("malformed signature block");
  image.resize(image.size() - length);
  return image;
}

Owned<BIO> memory(const unsigned char* data, std::size_t size) {
  Owned<BIO> bio{BIO_new_mem_buf(data, static_cast<int>(size))};
  if (!bio) fail("memory BIO");
  return bio;
}

Owned<X509> loadCert(const fs::path& path) {
  Owned<BIO> in{BIO_new_file(path.c_str(), "r")};
  if (!in) fail("cannot read " + path.string());
  Owned<X509> cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)};
  if (!cert) fail("bad certificate " + path.string());
  return cert;
}

Owned<EVP_PKEY> loadKey(const fs::path& path) {
  Owned<BIO> in{BIO_new_file(path.c_str(), "r")};
  if (!in) fail("cannot read " + path.string());
  Owned<EVP_PKEY> key{PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)};
  if (!key) fail("bad key " + path.string());
  return key;
}

Owned<STACK_OF(X509)> loadChain(const fs::path& path) {
  Owned<STACK_OF(X509)> chain{sk_X509_new_null()};
  Owned<BIO> in{BIO_new_file(path.c_str(), "r")};
  if (!in) return chain;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), cert);
  return chain;
}

struct Signer {
  Owned<X509> cert;
  Owned<EVP_PKEY> key;
  Owned<STACK_OF(X509)> chain;
};

Signer loadSigner(const fs::path& pki, const std::string& name) {
  return Signer{loadCert(pki / (name + ".cert.pem")), loadKey(pki / (name + ".key.pem")), loadChain(pki / (name + ".chain.pem"))};
}

Bytes der(CMS_ContentInfo* cms) {
  unsigned char* out = nullptr;
  const int length = i2d_CMS_ContentInfo(cms, &out);
  if (length <= 0) fail("encode CMS");
  Bytes bytes(out, out + length);
  OPENSSL_free(out);
  return bytes;
}

// Detached CMS by the timestamping authority over `signature`, signed at `stampedAt` (now if empty).
Bytes timestampToken(const Signer& authority, const ASN1_OCTET_STRING* signature, const std::string& stampedAt) {
  constexpr unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
  Owned<CMS_ContentInfo> cms{CMS_sign(nullptr, nullptr, authority.chain.get(), nullptr, flags)};
  if (!cms) fail("timestamp CMS");
  CMS_SignerInfo* info = CMS_add1_signer(cms.get(), authority.cert.get(), authority.key.get(), EVP_sha256(), flags);
  if (info == nullptr) fail("timestamp signer");
  if (!stampedAt.empty()) {
    Owned<ASN1_TIME> when{ASN1_TIME_new()};
    if (!when || ASN1_TIME_set_string_X509(when.get(), stampedAt.c_str()) != 1) fail("bad --stamped-at time");
    if (CMS_signed_add1_attr_by_NID(info, NID_pkcs9_signingTime, when->type, when.get(), -1) != 1)
      fail("timestamp signing time");
  }
  auto content = memory(ASN1_STRING_get0_data(signature), static_cast<std::size_t>(ASN1_STRING_length(signature)));
  if (CMS_final(cms.get(), content.get(), nullptr, flags) != 1) fail("timestamp signature");
  return der(cms.get());
}

// A CMS SignedData over `signedContent`, by the PKI's `signerName`, stamped unless `stamp` is false.
Bytes signedData(const Bytes& signedContent, const fs::path& pki, const std::string& signerName, bool stamp,
                 const std::string& stampedAt) {
  const Signer signer = loadSigner(pki, signerName);
  constexpr unsigned flags = CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
  Owned<CMS_ContentInfo> cms{CMS_sign(nullptr, nullptr, signer.chain.get(), nullptr, flags)};
  if (!cms) fail("CMS");
  CMS_SignerInfo* info = CMS_add1_signer(cms.get(), signer.cert.get(), signer.key.get(), EVP_sha256(), flags);
  if (info == nullptr) fail("signer");
  auto contentBio = memory(signedContent.data(), signedContent.size());
  if (CMS_final(cms.get(), contentBio.get(), nullptr, flags) != 1) fail("signature");

  if (stamp) {
    const Signer authority = loadSigner(pki, "timestamp");
    const Bytes token = timestampToken(authority, CMS_SignerInfo_get0_signature(info), stampedAt);
    Owned<ASN1_OBJECT> type{OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1)};
    if (!type || CMS_unsigned_add1_attr_by_OBJ(info, type.get(), V_ASN1_SEQUENCE, token.data(), static_cast<int>(token.size())) != 1)
      fail("timestamp attribute");
  }

  return der(cms.get());
}

Bytes digestOf(const Bytes& content) {
  Bytes digest(32);
  unsigned int digestLength = 0;
  if (EVP_Digest(content.data(), content.size(), digest.data(), &digestLength, EVP_sha256(), nullptr) != 1) fail("digest");
  return digest;
}

Bytes signatureBlock(const Bytes& content, const fs::path& pki, const std::string& signerName, bool stamp,
                     const std::string& stampedAt) {
  Bytes block = signedData(digestOf(content), pki, signerName, stamp, stampedAt);
  const std::uint64_t length = block.size() + standin::image::kTrailerSize;
  block.insert(block.end(), standin::image::kSignatureMagic, standin::image::kSignatureMagic + 8);
  for (int i = 0; i < 8; ++i) block.push_back(static_cast<unsigned char>(length >> (8 * i)));
  return block;
}

int usage() {
  std::fprintf(stderr,
               "usage: imagesign sign <image> --pki <dir> --signer <name> [--no-timestamp] [--stamped-at <time>]\n"
               "       imagesign strip <image>\n"
               "       imagesign catalog <catalog> --pki <dir> --signer <name> --member <file>...\n");
  return 64;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const fs::path image = argv[2];
  fs::path pki;
  std::string signer, stampedAt;
  std::vector<fs::path> members;
  bool stamp = true;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-timestamp") {
      stamp = false;
    } else if (i + 1 < argc && option == "--pki") {
      pki = argv[++i];
    } else if (i + 1 < argc && option == "--signer") {
      signer = argv[++i];
    } else if (i + 1 < argc && option == "--member") {
      members.emplace_back(argv[++i]);
    } else if (i + 1 < argc && option == "--stamped-at") {
      stampedAt = argv[++i];
    } else {
      return usage();
    }
  }
  try {
    if (command == "catalog") {
      if (pki.empty() || signer.empty() || members.empty()) return usage();
      Bytes listing(standin::image::kCatalogMagic, standin::image::kCatalogMagic + 8);
      for (const fs::path& member : members) {
        const Bytes hash = digestOf(unsigned_(readFile(member)));
        listing.insert(listing.end(), hash.begin(), hash.end());
      }
      std::ofstream out(image, std::ios::binary | std::ios::trunc);
      const Bytes catalog = signedData(listing, pki, signer, stamp, stampedAt);
      out.write(reinterpret_cast<const char*>(catalog.data()), static_cast<std::streamsize>(catalog.size()));
      if (!out) fail("cannot write " + image.string());
      return 0;
    }
    if (!members.empty()) return usage();
    Bytes content = unsigned_(readFile(image));
    if (command == "strip" && argc == 3) {
      writeFileReplacing(image, content);
      return 0;
    }
    if (command != "sign" || pki.empty() || signer.empty()) return usage();
    const Bytes block = signatureBlock(content, pki, signer, stamp, stampedAt);
    content.insert(content.end(), block.begin(), block.end());
    writeFileReplacing(image, content);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "imagesign: %s: %s\n", image.c_str(), failure.what());
    return 1;
  }
}
