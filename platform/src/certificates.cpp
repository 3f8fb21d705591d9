// Certificate contexts: their encoded form, hash properties and names.
#include "internal/certificates.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/unicode.h"

namespace standin {
namespace {
struct Certificate {
  CERT_CONTEXT context{};
  std::vector<BYTE> encoded;
  X509* x509 = nullptr;
  int references = 1;
  ~Certificate() { X509_free(x509); }
};

struct Registry {
  std::mutex lock;
  std::map<const CERT_CONTEXT*, std::unique_ptr<Certificate>> live;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

Certificate* find(PCCERT_CONTEXT context) {
  auto& r = registry();
  auto found = r.live.find(context);
  return found == r.live.end() ? nullptr : found->second.get();
}

// The first entry of `oid` in the name, as wide text; empty when absent.
std::wstring attribute(X509_NAME* name, const char* oid) {
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  if (object == nullptr) return {};
  const int index = X509_NAME_get_index_by_OBJ(name, object, -1);
  ASN1_OBJECT_free(object);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) return {};
  std::wstring text = fromUtf8(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
  OPENSSL_free(utf8);
  return text;
}
}  // namespace

PCCERT_CONTEXT newCertificateContext(X509* certificate) {
  auto entry = std::make_unique<Certificate>();
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return nullptr;
  entry->encoded.assign(der, der + length);
  OPENSSL_free(der);
  X509_up_ref(certificate);
  entry->x509 = certificate;
  entry->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  entry->context.pbCertEncoded = entry->encoded.data();
  entry->context.cbCertEncoded = static_cast<DWORD>(entry->encoded.size());
  const CERT_CONTEXT* context = &entry->context;
  auto& r = registry();
  std::lock_guard guard(r.lock);
  r.live.emplace(context, std::move(entry));
  return context;
}

X509* certificateOf(PCCERT_CONTEXT context) {
  std::lock_guard guard(registry().lock);
  Certificate* entry = find(context);
  return entry == nullptr ? nullptr : entry->x509;
}
}  // namespace standin

using namespace standin;

extern "C" {
PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  std::lock_guard guard(registry().lock);
  Certificate* entry = find(context);
  if (entry == nullptr) return nullptr;
  ++entry->references;
  return context;
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return TRUE;
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto found = r.live.find(context);
  if (found == r.live.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (--found->second->references == 0) r.live.erase(found);
  return TRUE;
}

BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD property, void* data, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const EVP_MD* digest = property == CERT_SHA256_HASH_PROP_ID ? EVP_sha256()
                         : property == CERT_SHA1_HASH_PROP_ID ? EVP_sha1()
                                                              : nullptr;
  if (digest == nullptr) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  {
    std::lock_guard guard(registry().lock);
    Certificate* entry = find(context);
    if (entry == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (EVP_Digest(entry->encoded.data(), entry->encoded.size(), value, &length, digest, nullptr) != 1) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
  }
  if (data == nullptr) {
    *size = length;
    return TRUE;
  }
  if (*size < length) {
    *size = length;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(data, value, length);
  *size = length;
  return TRUE;
}

DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* typePara, LPWSTR name,
                                DWORD capacity) {
  std::wstring text;
  {
    std::lock_guard guard(registry().lock);
    Certificate* entry = find(context);
    if (entry != nullptr) {
      X509_NAME* subject = (flags & CERT_NAME_ISSUER_FLAG) != 0 ? X509_get_issuer_name(entry->x509)
                                                                : X509_get_subject_name(entry->x509);
      if (type == CERT_NAME_ATTR_TYPE && typePara != nullptr) {
        text = attribute(subject, static_cast<const char*>(typePara));
      } else if (type == CERT_NAME_SIMPLE_DISPLAY_TYPE || type == CERT_NAME_FRIENDLY_DISPLAY_TYPE) {
        for (const char* oid : {szOID_COMMON_NAME, szOID_ORGANIZATIONAL_UNIT_NAME, szOID_ORGANIZATION_NAME}) {
          text = attribute(subject, oid);
          if (!text.empty()) break;
        }
      }
    }
  }
  // The answer counts the terminating NUL; an absent name is the empty string (1).
  const DWORD needed = static_cast<DWORD>(text.size()) + 1;
  if (name == nullptr || capacity == 0) return needed;
  const DWORD copied = needed <= capacity ? needed - 1 : capacity - 1;
  std::wmemcpy(name, text.data(), copied);
  name[copied] = L'\0';
  return copied + 1;
}
}  // extern "C"
