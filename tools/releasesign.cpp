// Release manifest signer: releasesign <private-key.pem> <manifest.json> <folder>
// Copies the manifest text unchanged to <folder>/release-manifest.json and writes the detached
// <folder>/release-manifest.sig: ECDSA P-256 over SHA-256 of those exact bytes, as r||s of
// 32 big-endian bytes each. The text is signed as given; nothing re-serialises it.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Signs a text file with an EC private key and puts a copy and the signature into a folder. main
// checks the key, reads the text, creates the folder and signs in memory before it writes either
// file, so a wrong key, an empty manifest or a failed signing leaves both outputs as they were.
// Helpers end the process here on failure, so whatever they return can be used without a check.
[[noreturn]] void die(const std::string& message) {
  std::cerr << "releasesign: " << message << "\n";
  std::exit(1);
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing first pushes out buffered bytes, so the test below also sees errors from that last
  // write.
  out.close();
  if (!out) die("cannot write " + path.string());
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> readKey(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) die("cannot read key " + path.string());
  // With neither callback nor passphrase given, OpenSSL asks on the terminal when the key is
  // encrypted.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::fclose(file);
  if (!key) die("not a private key: " + path.string());
  // "prime256v1" is OpenSSL's name for P-256. signRaw relies on this check: its 32-byte halves fit
  // the numbers of a 256-bit curve, and a P-384 key would need 48.
  char group[80] = {};
  std::size_t length = 0;
  if (EVP_PKEY_is_a(key.get(), "EC") != 1 ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof(group), &length) != 1 ||
      std::string(group, length) != "prime256v1")
    die("the key is not a P-256 EC key: " + path.string());
  return key;
}

// OpenSSL returns an ECDSA signature in DER, whose length varies; this decodes it and lays out r
// and s at fixed width.
std::vector<unsigned char> signRaw(EVP_PKEY* key, const std::string& text) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t length = 0;
  // With a null buffer the call only reports the largest possible size. The second call sets
  // `length` to the real one, which can be smaller, so decoding uses `length` and not der.size().
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, data, text.size()) != 1)
    die("signing failed");
  std::vector<unsigned char> der(length);
  if (EVP_DigestSign(context.get(), der.data(), &length, data, text.size()) != 1) die("signing failed");
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), ECDSA_SIG_free);
  std::vector<unsigned char> raw(64);
  // DER drops leading zero bytes, and BN_bn2binpad puts them back: an r that fits in 31 bytes
  // still fills 32, so s starts at byte 32.
  if (!signature || BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + 32, 32) != 32)
    die("signature conversion failed");
  return raw;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: releasesign <private-key.pem> <manifest.json> <folder>");
  const auto key = readKey(argv[1]);
  const std::string text = readAll(argv[2]);
  if (text.empty()) die("the manifest is empty");
  const std::filesystem::path folder = argv[3];
  std::error_code error;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(folder, error);
  if (error) die("cannot create " + folder.string());
  const auto signature = signRaw(key.get(), text);
  writeAll(folder / "release-manifest.json", text.data(), text.size());
  writeAll(folder / "release-manifest.sig", signature.data(), signature.size());
  return 0;
}
