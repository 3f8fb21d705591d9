// WinVerifyTrust for embedded image signatures, its provider data, and the machine's trust
// store. The signature block of an image (see internal/image_format.h) is a CMS SignedData
// whose content is the SHA-256 of every byte before the block; its signer info may carry a
// timestamp countersignature (unsigned attribute 1.3.6.1.4.1.311.3.3.1: a detached CMS by a
// timestamping certificate over the signer's signature value). Trust comes only from the roots
// and revocation lists of M/machine/trust/.
#include "internal/trust.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/certificates.h"
#include "internal/files.h"
#include "internal/handles.h"
#include "internal/image_format.h"
#include "internal/machine.h"
#include "internal/settings.h"

namespace fs = std::filesystem;

namespace standin::trust {
namespace {
using Bytes = std::vector<unsigned char>;

constexpr GUID kGenericVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
constexpr const char* kTimestampAttribute = "1.3.6.1.4.1.311.3.3.1";
// No image this machine signs comes near this; a larger file is refused before it is read.
constexpr std::uint64_t kMaximumImage = 512ull << 20;

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Owned<X509> upRef(X509* cert) {
  X509_up_ref(cert);
  return Owned<X509>{cert};
}

// --- Trust store -------------------------------------------------------------------------

struct Store {
  std::vector<Owned<X509>> roots;
  std::vector<Owned<X509_CRL>> crls;
};

template <class Read>
void readPemFolder(const fs::path& folder, Read read) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error) || entry.path().extension() != ".pem") continue;
    Owned<BIO> in{BIO_new_file(entry.path().c_str(), "r")};
    if (in) read(in.get());
  }
}

Store loadStore() {
  Store store;
  const fs::path base = machineState("trust");
  readPemFolder(base / "roots", [&](BIO* in) {
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) store.roots.emplace_back(cert);
  });
  readPemFolder(base / "crls", [&](BIO* in) {
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr)) store.crls.emplace_back(crl);
  });
  return store;
}

// --- Verification ------------------------------------------------------------------------

struct Chain {
  HRESULT error = S_OK;
  std::vector<Owned<X509>> certs;  // leaf first, root last
};

struct Evidence {
  HRESULT result = S_OK;
  std::time_t asOf = 0;
  bool haveSigner = false;
  Chain signer;
  bool haveCounterSigner = false;
  Chain counterSigner;
};

HRESULT chainError(int code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
      return TRUST_E_CERT_SIGNATURE;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_E_WRONG_USAGE;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return TRUST_E_BASIC_CONSTRAINTS;
    default:
      return CERT_E_CHAINING;
  }
}

// The chain of `leaf` through `untrusted` to a root of the store, valid at `when`.
Chain buildChain(const Store& store, X509* leaf, STACK_OF(X509) * untrusted, std::time_t when, int purpose) {
  Chain chain;
  Owned<X509_STORE> roots{X509_STORE_new()};
  for (const auto& root : store.roots) X509_STORE_add_cert(roots.get(), root.get());
  Owned<X509_STORE_CTX> context{X509_STORE_CTX_new()};
  if (!roots || !context || X509_STORE_CTX_init(context.get(), roots.get(), leaf, untrusted) != 1) {
    chain.error = TRUST_E_SYSTEM_ERROR;
    return chain;
  }
  X509_STORE_CTX_set_time(context.get(), 0, when);
  X509_STORE_CTX_set_purpose(context.get(), purpose);
  if (X509_verify_cert(context.get()) != 1) {
    chain.error = chainError(X509_STORE_CTX_get_error(context.get()));
    chain.certs.push_back(upRef(leaf));
    return chain;
  }
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context.get());
  for (int i = 0; i < sk_X509_num(built); ++i) chain.certs.push_back(upRef(sk_X509_value(built, i)));
  return chain;
}

std::time_t asTime(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  return timegm(&parts);
}

bool revocationOffline() {
  auto value = machineSetting("revocationOffline");
  return value && !value->empty() && *value != "0";
}

struct Revocation {
  bool check = false;
  bool leafOnly = false;
  bool excludeRoot = false;
};

Revocation revocationOf(const WINTRUST_DATA& data) {
  Revocation revocation;
  if (data.fdwRevocationChecks != WTD_REVOKE_WHOLECHAIN || (data.dwProvFlags & WTD_REVOCATION_CHECK_NONE) != 0)
    return revocation;
  revocation.check = true;
  revocation.leafOnly = (data.dwProvFlags & WTD_REVOCATION_CHECK_END_CERT) != 0;
  revocation.excludeRoot = (data.dwProvFlags & WTD_REVOCATION_CHECK_CHAIN) == 0;
  return revocation;
}

// Every certificate of the chain in scope must have a current revocation list from its issuer
// that does not list it.
HRESULT checkRevocation(const Store& store, const Chain& chain, const Revocation& revocation, std::time_t now) {
  if (!revocation.check || chain.certs.empty()) return S_OK;
  if (revocationOffline()) return CRYPT_E_REVOCATION_OFFLINE;
  const std::size_t last = chain.certs.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    if (revocation.leafOnly && i > 0) break;
    if (i == last && revocation.excludeRoot) break;
    X509* cert = chain.certs[i].get();
    X509* issuer = chain.certs[i < last ? i + 1 : last].get();
    const X509_CRL* current = nullptr;
    for (const auto& crl : store.crls) {
      if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0) continue;
      if (X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer)) != 1) continue;
      const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
      if (next != nullptr && asTime(next) < now) continue;
      current = crl.get();
      break;
    }
    if (current == nullptr) return CERT_E_REVOCATION_FAILURE;
    X509_REVOKED* entry = nullptr;
    if (X509_CRL_get0_by_cert(const_cast<X509_CRL*>(current), &entry, cert) == 1) return CERT_E_REVOKED;
  }
  return S_OK;
}

bool isSha256(CMS_SignerInfo* info) {
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digest, nullptr);
  const ASN1_OBJECT* algorithm = nullptr;
  if (digest != nullptr) X509_ALGOR_get0(&algorithm, nullptr, nullptr, digest);
  return algorithm != nullptr && OBJ_obj2nid(algorithm) == NID_sha256;
}

X509* signerCertificate(CMS_SignerInfo* info) {
  X509* cert = nullptr;
  CMS_SignerInfo_get0_algs(info, nullptr, &cert, nullptr, nullptr);
  return cert;
}

// The timestamp token of the signer, verified; its signing time in `stampedAt`.
HRESULT verifyTimestamp(const Store& store, CMS_SignerInfo* signer, const Revocation& revocation, std::time_t now,
                        Evidence& evidence, std::time_t& stampedAt) {
  Owned<ASN1_OBJECT> type{OBJ_txt2obj(kTimestampAttribute, 1)};
  const int index = CMS_unsigned_get_attr_by_OBJ(signer, type.get(), -1);
  if (index < 0) return S_FALSE;
  evidence.haveCounterSigner = true;
  X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, index);
  ASN1_TYPE* value = attribute != nullptr ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return TRUST_E_TIME_STAMP;
  const unsigned char* cursor = value->value.sequence->data;
  const long length = value->value.sequence->length;
  Owned<CMS_ContentInfo> token{d2i_CMS_ContentInfo(nullptr, &cursor, length)};
  if (!token || cursor != value->value.sequence->data + length) return TRUST_E_TIME_STAMP;

  const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
  Owned<BIO> content{BIO_new_mem_buf(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature))};
  constexpr unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(token.get());
  if (sk_CMS_SignerInfo_num(infos) != 1 || CMS_verify(token.get(), nullptr, nullptr, content.get(), nullptr, flags) != 1)
    return TRUST_E_TIME_STAMP;
  CMS_SignerInfo* authority = sk_CMS_SignerInfo_value(infos, 0);
  const int timeIndex = CMS_signed_get_attr_by_NID(authority, NID_pkcs9_signingTime, -1);
  ASN1_TYPE* time = timeIndex >= 0 ? X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(authority, timeIndex), 0) : nullptr;
  if (time == nullptr || (time->type != V_ASN1_UTCTIME && time->type != V_ASN1_GENERALIZEDTIME)) return TRUST_E_TIME_STAMP;
  stampedAt = asTime(time->value.utctime);
  if (stampedAt == 0 || stampedAt > now) return TRUST_E_TIME_STAMP;

  Owned<STACK_OF(X509)> certs{CMS_get1_certs(token.get())};
  X509* leaf = signerCertificate(authority);
  if (leaf == nullptr) return TRUST_E_TIME_STAMP;
  evidence.counterSigner = buildChain(store, leaf, certs.get(), stampedAt, X509_PURPOSE_TIMESTAMP_SIGN);
  if (evidence.counterSigner.error == S_OK)
    evidence.counterSigner.error = checkRevocation(store, evidence.counterSigner, revocation, now);
  return evidence.counterSigner.error == S_OK ? S_OK : TRUST_E_TIME_STAMP;
}

std::uint64_t readLe64(const unsigned char* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// The signer and timestamp of a parsed SignedData whose content was already checked.
Evidence verifySigner(CMS_ContentInfo* cms, CMS_SignerInfo* signer, const WINTRUST_DATA& data, Evidence evidence) {
  const std::time_t now = evidence.asOf;
  auto fail = [&](HRESULT result) {
    evidence.result = result;
    return std::move(evidence);
  };
  if (CMS_verify(cms, nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return fail(TRUST_E_BAD_DIGEST);
  X509* leaf = signerCertificate(signer);
  if (leaf == nullptr) return fail(TRUST_E_NO_SIGNER_CERT);
  evidence.haveSigner = true;

  const Store store = loadStore();
  const Revocation revocation = revocationOf(data);
  std::time_t stampedAt = 0;
  const HRESULT stamp = verifyTimestamp(store, signer, revocation, now, evidence, stampedAt);
  if (stamp == S_OK) evidence.asOf = stampedAt;

  Owned<STACK_OF(X509)> certs{CMS_get1_certs(cms)};
  evidence.signer = buildChain(store, leaf, certs.get(), evidence.asOf, X509_PURPOSE_ANY);
  if (evidence.signer.error == S_OK && (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0)
    evidence.signer.error = CERT_E_WRONG_USAGE;
  if (evidence.signer.error == S_OK) evidence.signer.error = checkRevocation(store, evidence.signer, revocation, now);
  if (evidence.signer.error != S_OK) return fail(evidence.signer.error);
  if (stamp != S_OK && stamp != S_FALSE) return fail(stamp);
  return evidence;
}

// A DER SignedData with exactly one SHA-256 signer; null when the bytes are anything else.
Owned<CMS_ContentInfo> parseSignedData(const unsigned char* bytes, std::size_t size, CMS_SignerInfo*& signer) {
  const unsigned char* cursor = bytes;
  Owned<CMS_ContentInfo> cms{d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(size))};
  if (!cms || cursor != bytes + size || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(infos) != 1) return nullptr;
  signer = sk_CMS_SignerInfo_value(infos, 0);
  if (!isSha256(signer)) return nullptr;
  return cms;
}

const ASN1_OCTET_STRING* signedContent(CMS_ContentInfo* cms) {
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  return content == nullptr ? nullptr : *content;
}

Evidence verifyImage(const Bytes& image, const WINTRUST_DATA& data) {
  Evidence evidence;
  evidence.asOf = std::time(nullptr);
  auto fail = [&](HRESULT result) {
    evidence.result = result;
    return std::move(evidence);
  };
  using namespace standin::image;
  if (image.size() < kTrailerSize) return fail(TRUST_E_NOSIGNATURE);
  const unsigned char* trailer = image.data() + image.size() - kTrailerSize;
  if (std::memcmp(trailer, kSignatureMagic, sizeof kSignatureMagic) != 0) return fail(TRUST_E_NOSIGNATURE);
  const std::uint64_t blockLength = readLe64(trailer + 8);
  if (blockLength <= kTrailerSize || blockLength > image.size()) return fail(TRUST_E_BAD_DIGEST);
  const std::size_t contentLength = image.size() - blockLength;
  CMS_SignerInfo* signer = nullptr;
  Owned<CMS_ContentInfo> cms = parseSignedData(image.data() + contentLength, blockLength - kTrailerSize, signer);
  if (!cms) return fail(TRUST_E_BAD_DIGEST);

  unsigned char digest[32];
  unsigned int digestLength = 0;
  if (EVP_Digest(image.data(), contentLength, digest, &digestLength, EVP_sha256(), nullptr) != 1)
    return fail(TRUST_E_SYSTEM_ERROR);
  const ASN1_OCTET_STRING* content = signedContent(cms.get());
  if (content == nullptr || ASN1_STRING_length(content) != 32 || std::memcmp(ASN1_STRING_get0_data(content), digest, 32) != 0)
    return fail(TRUST_E_BAD_DIGEST);
  return verifySigner(cms.get(), signer, data, std::move(evidence));
}

// A member of a catalog: the catalog's signature is verified, the member tag must be the
// upper-case hex of the given hash, the catalog must list that hash, and a member file given
// by handle must have it.
Evidence verifyCatalog(const WINTRUST_CATALOG_INFO& info, const WINTRUST_DATA& data) {
  Evidence evidence;
  evidence.asOf = std::time(nullptr);
  auto fail = [&](HRESULT result) {
    evidence.result = result;
    return std::move(evidence);
  };
  if (info.cbStruct < sizeof info || info.pcwszCatalogFilePath == nullptr || info.pbCalculatedFileHash == nullptr ||
      info.cbCalculatedFileHash != 32 || info.pcwszMemberTag == nullptr)
    return fail(E_INVALIDARG);
  std::array<unsigned char, 32> hash{};
  std::memcpy(hash.data(), info.pbCalculatedFileHash, hash.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::wstring tag;
  for (unsigned char byte : hash) {
    tag += static_cast<wchar_t>(kHex[byte >> 4]);
    tag += static_cast<wchar_t>(kHex[byte & 15]);
  }
  if (tag != info.pcwszMemberTag) return fail(TRUST_E_NOSIGNATURE);
  if (info.hMemberFile != nullptr && info.hMemberFile != INVALID_HANDLE_VALUE) {
    Bytes member;
    const DWORD code = readImage(info.hMemberFile, member);
    if (code != ERROR_SUCCESS) return fail(HRESULT_FROM_WIN32(code));
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_Digest(member.data(), signedLength(member), digest, &length, EVP_sha256(), nullptr) != 1)
      return fail(TRUST_E_SYSTEM_ERROR);
    if (std::memcmp(digest, hash.data(), 32) != 0) return fail(TRUST_E_BAD_DIGEST);
  }
  Bytes catalog;
  HANDLE opened = CreateFileW(info.pcwszCatalogFilePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return fail(HRESULT_FROM_WIN32(GetLastError()));
  const DWORD code = readImage(opened, catalog);
  CloseHandle(opened);
  if (code != ERROR_SUCCESS) return fail(HRESULT_FROM_WIN32(code));
  const auto members = catalogMembers(catalog);
  if (!members) return fail(TRUST_E_BAD_DIGEST);
  if (std::find(members->begin(), members->end(), hash) == members->end()) return fail(TRUST_E_NOSIGNATURE);
  CMS_SignerInfo* signer = nullptr;
  Owned<CMS_ContentInfo> cms = parseSignedData(catalog.data(), catalog.size(), signer);
  return verifySigner(cms.get(), signer, data, std::move(evidence));
}

// --- Verification states -------------------------------------------------------------------

FILETIME fileTime(std::time_t when) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(when) + 11644473600ull) * 10000000ull;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

struct State {
  CRYPT_PROVIDER_DATA data{};
  GUID action{};
  CRYPT_PROVIDER_SGNR signer{};
  CRYPT_PROVIDER_SGNR counterSigner{};
  std::vector<CRYPT_PROVIDER_CERT> signerCerts;
  std::vector<CRYPT_PROVIDER_CERT> counterSignerCerts;
  std::vector<PCCERT_CONTEXT> contexts;

  ~State() {
    for (PCCERT_CONTEXT context : contexts) CertFreeCertificateContext(context);
  }

  void fill(const Chain& chain, CRYPT_PROVIDER_SGNR& out, std::vector<CRYPT_PROVIDER_CERT>& certs, std::time_t asOf) {
    for (std::size_t i = 0; i < chain.certs.size(); ++i) {
      PCCERT_CONTEXT context = standin::newCertificateContext(chain.certs[i].get());
      if (context == nullptr) continue;
      contexts.push_back(context);
      CRYPT_PROVIDER_CERT cert{};
      cert.cbStruct = sizeof cert;
      cert.pCert = context;
      cert.fSelfSigned = X509_self_signed(chain.certs[i].get(), 0) == 1;
      cert.fTrustedRoot = chain.error == S_OK && i + 1 == chain.certs.size() && cert.fSelfSigned;
      cert.dwError = i == 0 ? static_cast<DWORD>(chain.error) : 0;
      certs.push_back(cert);
    }
    out.cbStruct = sizeof out;
    out.sftVerifyAsOf = fileTime(asOf);
    out.csCertChain = static_cast<DWORD>(certs.size());
    out.pasCertChain = certs.empty() ? nullptr : certs.data();
    out.dwError = static_cast<DWORD>(chain.error);
  }

  State(WINTRUST_DATA* wintrust, const GUID& actionId, const Evidence& evidence) : action(actionId) {
    data.cbStruct = sizeof data;
    data.pWintrustData = wintrust;
    data.fOpenedFile = FALSE;
    data.pgActionID = &action;
    data.dwEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    data.dwSubjectChoice = wintrust->dwUnionChoice;
    data.sftSystemTime = fileTime(std::time(nullptr));
    data.dwProvFlags = wintrust->dwProvFlags;
    data.dwFinalError = static_cast<DWORD>(evidence.result);
    if (!evidence.haveSigner) return;
    fill(evidence.signer, signer, signerCerts, evidence.asOf);
    if (evidence.haveCounterSigner) {
      fill(evidence.counterSigner, counterSigner, counterSignerCerts, evidence.asOf);
      if (evidence.counterSigner.certs.empty()) counterSigner.dwError = static_cast<DWORD>(TRUST_E_TIME_STAMP);
      signer.csCounterSigners = 1;
      signer.pasCounterSigners = &counterSigner;
    }
    data.csSigners = 1;
    data.pasSigners = &signer;
  }
};

struct States {
  std::mutex lock;
  std::set<State*> open;
  std::size_t strayCloses = 0;
};

States& states() {
  static auto* instance = new States;
  return *instance;
}

LONG closeState(WINTRUST_DATA& data) {
  auto& s = states();
  State* state = static_cast<State*>(data.hWVTStateData);
  {
    std::lock_guard guard(s.lock);
    if (s.open.erase(state) == 0) {
      ++s.strayCloses;
      return E_INVALIDARG;
    }
  }
  delete state;
  data.hWVTStateData = nullptr;
  return ERROR_SUCCESS;
}
}  // namespace

DWORD readImage(HANDLE handle, std::vector<unsigned char>& content) {
  content.clear();
  auto file = lookupFile(handle);
  if (!file) return ERROR_INVALID_HANDLE;
  if (file->directory) return ERROR_INVALID_FUNCTION;
  if ((file->granted & FILE_READ_DATA) == 0) return ERROR_ACCESS_DENIED;
  if (file->reparsePoint) return ERROR_SUCCESS;  // a link opened as itself has no content
  if (file->isStream()) {
    if (file->streamData.size() > kMaximumImage) return ERROR_NOT_ENOUGH_MEMORY;
    content.assign(file->streamData.begin(), file->streamData.end());
    return ERROR_SUCCESS;
  }
  struct stat info{};
  if (fstat(file->fd, &info) != 0) return ERROR_GEN_FAILURE;
  if (static_cast<std::uint64_t>(info.st_size) > kMaximumImage) return ERROR_NOT_ENOUGH_MEMORY;
  content.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = pread(file->fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_GEN_FAILURE;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return ERROR_SUCCESS;
}

std::size_t signedLength(const std::vector<unsigned char>& image) {
  using namespace standin::image;
  if (image.size() < kTrailerSize) return image.size();
  const unsigned char* trailer = image.data() + image.size() - kTrailerSize;
  if (std::memcmp(trailer, kSignatureMagic, sizeof kSignatureMagic) != 0) return image.size();
  const std::uint64_t blockLength = readLe64(trailer + 8);
  return blockLength <= image.size() ? image.size() - blockLength : image.size();
}

bool installTrustStore(const fs::path& machineRoot, const fs::path& pki, std::string& error) {
  std::error_code code;
  const fs::path base = machineRoot / "machine" / "trust";
  fs::create_directories(base / "roots", code);
  fs::create_directories(base / "crls", code);
  if (!code) fs::copy_file(pki / "root.cert.pem", base / "roots" / "root.cert.pem", fs::copy_options::overwrite_existing, code);
  for (const auto& entry : fs::directory_iterator(pki, code)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.ends_with(".crl.pem"))
      fs::copy_file(entry.path(), base / "crls" / name, fs::copy_options::overwrite_existing, code);
    if (code) break;
  }
  if (code) error = code.message();
  return !code;
}

std::optional<std::vector<std::array<unsigned char, 32>>> catalogMembers(const std::vector<unsigned char>& catalog) {
  CMS_SignerInfo* signer = nullptr;
  Owned<CMS_ContentInfo> cms = parseSignedData(catalog.data(), catalog.size(), signer);
  const ASN1_OCTET_STRING* content = cms ? signedContent(cms.get()) : nullptr;
  if (content == nullptr) return std::nullopt;
  const unsigned char* bytes = ASN1_STRING_get0_data(content);
  const std::size_t size = static_cast<std::size_t>(ASN1_STRING_length(content));
  using standin::image::kCatalogMagic;
  if (size < sizeof kCatalogMagic || (size - sizeof kCatalogMagic) % 32 != 0 ||
      std::memcmp(bytes, kCatalogMagic, sizeof kCatalogMagic) != 0)
    return std::nullopt;
  std::vector<std::array<unsigned char, 32>> members((size - sizeof kCatalogMagic) / 32);
  for (std::size_t i = 0; i < members.size(); ++i)
    std::memcpy(members[i].data(), bytes + sizeof kCatalogMagic + 32 * i, 32);
  return members;
}

std::size_t openStates() {
  std::lock_guard guard(states().lock);
  return states().open.size();
}

std::size_t strayCloses() {
  std::lock_guard guard(states().lock);
  return states().strayCloses;
}
}  // namespace standin::trust

using namespace standin::trust;

extern "C" {
LONG WINAPI WinVerifyTrust(HWND, GUID* action, LPVOID argument) {
  auto* data = static_cast<WINTRUST_DATA*>(argument);
  if (action == nullptr || data == nullptr || data->cbStruct < offsetof(WINTRUST_DATA, dwUIContext)) return E_INVALIDARG;
  if (std::memcmp(action, &kGenericVerifyV2, sizeof(GUID)) != 0) return TRUST_E_PROVIDER_UNKNOWN;
  if (data->dwStateAction == WTD_STATEACTION_CLOSE) return closeState(*data);

  Evidence evidence;
  if (data->dwUnionChoice == WTD_CHOICE_FILE && data->pFile != nullptr) {
    const WINTRUST_FILE_INFO& file = *data->pFile;
    Bytes image;
    DWORD code = ERROR_SUCCESS;
    if (file.hFile != nullptr && file.hFile != INVALID_HANDLE_VALUE) {
      code = readImage(file.hFile, image);
    } else if (file.pcwszFilePath != nullptr) {
      HANDLE opened = CreateFileW(file.pcwszFilePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      code = opened == INVALID_HANDLE_VALUE ? GetLastError() : readImage(opened, image);
      if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
    } else {
      code = ERROR_INVALID_PARAMETER;
    }
    const HRESULT read = code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(code);
    if (read == S_OK) {
      evidence = verifyImage(image, *data);
    } else {
      evidence.result = read;
    }
  } else if (data->dwUnionChoice == WTD_CHOICE_CATALOG && data->pCatalog != nullptr) {
    evidence = verifyCatalog(*data->pCatalog, *data);
  } else {
    evidence.result = TRUST_E_SUBJECT_FORM_UNKNOWN;
  }

  if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
    auto* state = new State(data, *action, evidence);
    {
      auto& s = states();
      std::lock_guard guard(s.lock);
      s.open.insert(state);
    }
    data->hWVTStateData = state;
  }
  return evidence.result;
}

CRYPT_PROVIDER_DATA* WINAPI WTHelperProvDataFromStateData(HANDLE stateData) {
  auto& s = states();
  std::lock_guard guard(s.lock);
  auto found = s.open.find(static_cast<State*>(stateData));
  return found == s.open.end() ? nullptr : &(*found)->data;
}

CRYPT_PROVIDER_SGNR* WINAPI WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signerIndex, BOOL counterSigner,
                                                           DWORD counterSignerIndex) {
  if (data == nullptr || signerIndex >= data->csSigners || data->pasSigners == nullptr) return nullptr;
  CRYPT_PROVIDER_SGNR* signer = &data->pasSigners[signerIndex];
  if (!counterSigner) return signer;
  if (counterSignerIndex >= signer->csCounterSigners || signer->pasCounterSigners == nullptr) return nullptr;
  return &signer->pasCounterSigners[counterSignerIndex];
}

CRYPT_PROVIDER_CERT* WINAPI WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD index) {
  if (signer == nullptr || index >= signer->csCertChain || signer->pasCertChain == nullptr) return nullptr;
  return &signer->pasCertChain[index];
}
}  // extern "C"
