// Catalog administrator calls. A machine's installed catalogs are the files of its catalog
// folder (internal/trust.h); a catalog is found by a member hash it lists, in name order.
// Finding one proves nothing: WinVerifyTrust's catalog choice verifies its signature.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "internal/paths.h"
#include "internal/trust.h"

namespace {
struct CatalogAdmin {
  const EVP_MD* digest;
};

struct CatalogInfo {
  HCATADMIN admin;
  std::wstring name;  // file name within the catalog folder
};

// The installed catalogs' file names and host paths, in name order.
std::vector<std::pair<std::wstring, std::filesystem::path>> installedCatalogs() {
  std::vector<std::pair<std::wstring, std::filesystem::path>> catalogs;
  standin::WindowsPath folder;
  standin::ResolvedPath resolved;
  if (standin::parseWindowsPath(standin::trust::kCatalogFolder, folder) != ERROR_SUCCESS ||
      standin::resolvePath(folder, true, resolved) != ERROR_SUCCESS || !resolved.exists)
    return catalogs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(resolved.host, error)) {
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    catalogs.emplace_back(standin::windowsPathOf(entry.path()).parts.back(), entry.path());
  }
  std::sort(catalogs.begin(), catalogs.end());
  return catalogs;
}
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

HCATINFO WINAPI CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, BYTE* hash, DWORD hashSize, DWORD flags,
                                                 HCATINFO* previous) {
  if (admin == nullptr || hash == nullptr || hashSize == 0 || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A previous answer continues the search after it and is released by this call.
  std::wstring after;
  if (previous != nullptr && *previous != nullptr) {
    auto* info = static_cast<CatalogInfo*>(*previous);
    after = info->name;
    delete info;
    *previous = nullptr;
  }
  if (hashSize == 32) {
    std::array<unsigned char, 32> wanted{};
    std::memcpy(wanted.data(), hash, wanted.size());
    for (const auto& [name, host] : installedCatalogs()) {
      if (!after.empty() && name <= after) continue;
      std::ifstream in(host, std::ios::binary);
      const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const auto members = standin::trust::catalogMembers(bytes);
      if (members && std::find(members->begin(), members->end(), wanted) != members->end())
        return new CatalogInfo{admin, name};
    }
  }
  SetLastError(ERROR_NOT_FOUND);
  return nullptr;
}

BOOL WINAPI CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, DWORD flags) {
  if (catalog == nullptr || info == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring path = std::wstring(standin::trust::kCatalogFolder) + L"\\" + static_cast<CatalogInfo*>(catalog)->name;
  if (path.size() >= MAX_PATH) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wmemcpy(info->wszCatalogFile, path.c_str(), path.size() + 1);
  return TRUE;
}

BOOL WINAPI CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, DWORD flags) {
  auto* info = static_cast<CatalogInfo*>(catalog);
  if (admin == nullptr || info == nullptr || flags != 0 || info->admin != admin) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  delete info;
  return TRUE;
}
}  // extern "C"
