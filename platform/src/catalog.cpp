// Catalog administrator calls. These machines have no installed catalogs: a context can be
// acquired and a member hash computed, but no catalog ever holds a hash.
#include <windows.h>

#include <openssl/evp.h>

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "internal/trust.h"

namespace {
struct CatalogAdmin {
  const EVP_MD* digest;
};
}  // namespace

extern "C" {
BOOL WINAPI CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID*, PCWSTR hashAlgorithm, PCCERT_STRONG_SIGN_PARA,
                                         DWORD flags) {
  if (admin == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring name = hashAlgorithm == nullptr ? L"SHA1" : hashAlgorithm;
  const EVP_MD* digest = name == L"SHA256" ? EVP_sha256() : name == L"SHA1" ? EVP_sha1() : nullptr;
  if (digest == nullptr) {
    SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
    return FALSE;
  }
  *admin = new CatalogAdmin{digest};
  return TRUE;
}

BOOL WINAPI CryptCATAdminReleaseContext(HCATADMIN admin, DWORD) {
  if (admin == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  delete static_cast<CatalogAdmin*>(admin);
  return TRUE;
}

// The member hash of a file: the digest of the bytes its embedded signature would cover.
BOOL WINAPI CryptCATAdminCalcHashFromFileHandle2(HCATADMIN admin, HANDLE file, DWORD* size, BYTE* hash, DWORD flags) {
  if (admin == nullptr || size == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const EVP_MD* digest = static_cast<CatalogAdmin*>(admin)->digest;
  const DWORD length = static_cast<DWORD>(EVP_MD_get_size(digest));
  if (hash == nullptr || *size < length) {
    *size = length;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::vector<unsigned char> image;
  const DWORD code = standin::trust::readImage(file, image);
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return FALSE;
  }
  unsigned int written = 0;
  if (EVP_Digest(image.data(), standin::trust::signedLength(image), hash, &written, digest, nullptr) != 1) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *size = written;
  return TRUE;
}

HCATINFO WINAPI CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, BYTE* hash, DWORD hashSize, DWORD, HCATINFO*) {
  if (admin == nullptr || hash == nullptr || hashSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_NOT_FOUND);
  return nullptr;
}

BOOL WINAPI CryptCATCatalogInfoFromContext(HCATINFO, CATALOG_INFO*, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL WINAPI CryptCATAdminReleaseCatalogContext(HCATADMIN, HCATINFO, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
}  // extern "C"
