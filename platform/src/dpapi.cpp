// Data protection in the calling account's scope. Each account has one 256-bit key, made on
// its first protect and kept under M/machine/dpapi/ (named by the account's SID); a blob is
// AES-256-GCM under that key with the blob's header and the caller's entropy as associated
// data, so the account SID (in the header) and the entropy are bound in. The account is the
// calling thread's token's user, as Windows takes the impersonated user's keys.
//
// Blob, version 1, integers little-endian:
//   "SDPB"  u32 version  u16 SID length  SID  u32 description bytes  description (UTF-16LE)
//   12-byte nonce  ciphertext  16-byte tag
//
// Failures answer what Windows answers: a blob of another account NTE_BAD_KEY_STATE (the
// caller holds no such key), a changed byte or another entropy ERROR_INVALID_DATA (the
// integrity check fails), a blob that is not one ERROR_INVALID_DATA.
#include <windows.h>
#include <wincrypt.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "internal/machine.h"
#include "internal/security.h"
#include "internal/tokens.h"
#include "internal/unicode.h"

namespace standin {
namespace {
constexpr char kMagic[4] = {'S', 'D', 'P', 'B'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using Key = std::array<unsigned char, kKeyBytes>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

void putU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Reads little-endian integers and byte runs from a blob, refusing to pass its end.
struct Reader {
  const unsigned char* data;
  std::size_t size;
  std::size_t at = 0;
  bool take(std::size_t n, std::string_view& out) {
    if (n > size - at) return false;
    out = std::string_view(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::string_view b;
    if (!take(2, b)) return false;
    v = static_cast<std::uint16_t>(static_cast<unsigned char>(b[0]) | static_cast<unsigned char>(b[1]) << 8);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::string_view b;
    if (!take(4, b)) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return true;
  }
};

std::filesystem::path keyFile(const sec::Sid& account) {
  return machineState("dpapi") / (toUtf8(sec::sidText(account)) + ".key");
}

bool readKey(const std::filesystem::path& file, Key& key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buffer[kKeyBytes + 1];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  const bool whole = n == static_cast<ssize_t>(kKeyBytes);
  if (whole) std::memcpy(key.data(), buffer, kKeyBytes);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return whole;
}

// The account's key; made once, by whichever process protects first (a complete file is
// linked into place, never replaced, so concurrent first protects agree on one key).
bool accountKey(const sec::Sid& account, bool create, Key& key) {
  const auto file = keyFile(account);
  if (readKey(file, key)) return true;
  if (!create) return false;
  KeyHolder fresh;
  if (RAND_bytes(fresh.key.data(), static_cast<int>(fresh.key.size())) != 1) return false;
  auto temporary = file;
  temporary += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = ::write(fd, fresh.key.data(), fresh.key.size()) == static_cast<ssize_t>(fresh.key.size()) &&
                 ::fsync(fd) == 0;
  ::close(fd);
  if (written) (void)::link(temporary.c_str(), file.c_str());
  ::unlink(temporary.c_str());
  return readKey(file, key);
}

// Associated data: the blob's header and the entropy, length-prefixed.
std::string associatedData(std::string_view header, const DATA_BLOB* entropy) {
  std::string aad(header);
  const std::uint32_t size = entropy != nullptr ? entropy->cbData : 0;
  putU32(aad, size);
  if (size > 0) aad.append(reinterpret_cast<const char*>(entropy->pbData), size);
  return aad;
}

bool validBlob(const DATA_BLOB* blob) { return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr); }

// GCM over `in` into `out` (same length); on decryption `tag` is checked, on encryption filled.
bool gcm(bool encrypt, const Key& key, std::string_view nonce, std::string_view aad, const unsigned char* in,
         std::size_t size, unsigned char* out, unsigned char* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  int length = 0;
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if ((encrypt ? EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv)
               : EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv)) != 1)
    return false;
  auto update = [&](unsigned char* to, const unsigned char* from, std::size_t n) {
    // GCM takes at most INT_MAX bytes per update call.
    while (n > 0) {
      const int piece = static_cast<int>(n > (1u << 30) ? (1u << 30) : n);
      int produced = 0;
      if ((encrypt ? EVP_EncryptUpdate(context.get(), to, &produced, from, piece)
                   : EVP_DecryptUpdate(context.get(), to, &produced, from, piece)) != 1)
        return false;
      if (to != nullptr) to += produced;
      from += piece;
      n -= static_cast<std::size_t>(piece);
    }
    return true;
  };
  if (!update(nullptr, reinterpret_cast<const unsigned char*>(aad.data()), aad.size())) return false;
  if (!update(out, in, size)) return false;
  if (encrypt) {
    return EVP_EncryptFinal_ex(context.get(), out + size, &length) == 1 &&
           EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  }
  return EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
         EVP_DecryptFinal_ex(context.get(), out + size, &length) == 1;
}

BOOL failWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The blobs, flags, reserved value and prompt the stand-in accepts: user scope, no prompt.
DWORD checkCall(const DATA_BLOB* in, const DATA_BLOB* entropy, const DATA_BLOB* out, DWORD flags, PVOID reserved,
                CRYPTPROTECT_PROMPTSTRUCT* prompt) {
  if (!validBlob(in) || out == nullptr || (entropy != nullptr && !validBlob(entropy)) || reserved != nullptr)
    return ERROR_INVALID_PARAMETER;
  if ((flags & ~static_cast<DWORD>(CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_AUDIT)) != 0 || prompt != nullptr)
    return ERROR_NOT_SUPPORTED;
  return ERROR_SUCCESS;
}

sec::Sid callerAccount() { return effectiveToken()->snapshot().user; }
}  // namespace
}  // namespace standin

extern "C" BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                        DATA_BLOB* pDataOut) {
  using namespace standin;
  const DWORD status = checkCall(pDataIn, pOptionalEntropy, pDataOut, dwFlags, pvReserved, pPromptStruct);
  if (status != ERROR_SUCCESS) return failWith(status);
  const sec::Sid account = callerAccount();
  KeyHolder key;
  if (!accountKey(account, true, key.key)) return failWith(ERROR_CANTWRITE);

  std::string header(kMagic, sizeof kMagic);
  putU32(header, kVersion);
  putU16(header, static_cast<std::uint16_t>(account.size()));
  header += account;
  const std::string description = toUtf16le(szDataDescr != nullptr ? std::wstring_view(szDataDescr) : std::wstring_view());
  putU32(header, static_cast<std::uint32_t>(description.size()));
  header += description;
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return failWith(ERROR_GEN_FAILURE);
  header.append(reinterpret_cast<const char*>(nonce), sizeof nonce);

  const std::size_t size = header.size() + pDataIn->cbData + kTagBytes;
  if (size > 0xFFFFFFFFu) return failWith(ERROR_INVALID_PARAMETER);
  auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
  if (out == nullptr) return failWith(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(out, header.data(), header.size());
  const std::string aad = associatedData(std::string_view(header).substr(0, header.size() - kNonceBytes), pOptionalEntropy);
  if (!gcm(true, key.key, std::string_view(header).substr(header.size() - kNonceBytes), aad, pDataIn->pbData,
           pDataIn->cbData, out + header.size(), out + header.size() + pDataIn->cbData)) {
    LocalFree(out);
    return failWith(ERROR_GEN_FAILURE);
  }
  pDataOut->pbData = out;
  pDataOut->cbData = static_cast<DWORD>(size);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                                          PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                                          DATA_BLOB* pDataOut) {
  using namespace standin;
  const DWORD status = checkCall(pDataIn, pOptionalEntropy, pDataOut, dwFlags, pvReserved, pPromptStruct);
  if (status != ERROR_SUCCESS) return failWith(status);

  Reader reader{pDataIn->pbData, pDataIn->cbData};
  std::string_view magic, sid, description, nonce;
  std::uint32_t version = 0, descriptionBytes = 0;
  std::uint16_t sidBytes = 0;
  if (!reader.take(sizeof kMagic, magic) || magic != std::string_view(kMagic, sizeof kMagic) || !reader.u32(version) ||
      version != kVersion || !reader.u16(sidBytes) || !reader.take(sidBytes, sid) ||
      sec::sidLength(sid.data(), sid.size()) != sid.size() || !reader.u32(descriptionBytes) ||
      descriptionBytes % 2 != 0 || !reader.take(descriptionBytes, description) ||
      !reader.take(kNonceBytes, nonce) || reader.size - reader.at < kTagBytes)
    return failWith(ERROR_INVALID_DATA);
  std::wstring descriptionText;
  if (!fromUtf16le(description, descriptionText)) return failWith(ERROR_INVALID_DATA);

  // Only the protecting account holds the key the blob names.
  KeyHolder key;
  if (sid != callerAccount() || !accountKey(sec::Sid(sid), false, key.key)) return failWith(static_cast<DWORD>(NTE_BAD_KEY_STATE));

  const std::size_t cipherBytes = reader.size - reader.at - kTagBytes;
  const unsigned char* cipher = pDataIn->pbData + reader.at;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, cipher + cipherBytes, kTagBytes);
  auto* out = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, cipherBytes));
  if (out == nullptr) return failWith(ERROR_NOT_ENOUGH_MEMORY);
  const std::string_view header(reinterpret_cast<const char*>(pDataIn->pbData), reader.at - kNonceBytes);
  if (!gcm(false, key.key, nonce, associatedData(header, pOptionalEntropy), cipher, cipherBytes, out, tag)) {
    OPENSSL_cleanse(out, cipherBytes);
    LocalFree(out);
    return failWith(ERROR_INVALID_DATA);
  }
  if (ppszDataDescr != nullptr) {
    auto* text = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (descriptionText.size() + 1) * sizeof(WCHAR)));
    if (text == nullptr) {
      OPENSSL_cleanse(out, cipherBytes);
      LocalFree(out);
      return failWith(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::wmemcpy(text, descriptionText.c_str(), descriptionText.size() + 1);
    *ppszDataDescr = text;
  }
  pDataOut->pbData = out;
  pDataOut->cbData = static_cast<DWORD>(cipherBytes);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
