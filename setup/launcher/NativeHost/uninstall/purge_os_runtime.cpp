#include "launcher/NativeHost/uninstall/purge_os_runtime.h"

#include <mscat.h>
#include <softpub.h>

#include <array>
#include <string_view>
#include <utility>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launchertext.h"

namespace QuenfoldIntegratedPurgeOs {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Detail::fail;
using Detail::require;

constexpr DWORD kPathBuffer = 32768;
// WTD_DISABLE_MD2_MD4: not every SDK's wintrust.h names it.
constexpr DWORD kDisableMd2Md4 = 0x00002000;
constexpr std::wstring_view kMicrosoft = L"Microsoft Corporation";

struct LibraryTraits {
  static HMODULE empty() noexcept { return nullptr; }
  static bool valid(HMODULE module) noexcept { return module != nullptr; }
  static void close(HMODULE module) noexcept { FreeLibrary(module); }
};
using Library = QuenfoldLauncher::UniqueResource<HMODULE, LibraryTraits>;

struct CatalogAdminTraits {
  static HCATADMIN empty() noexcept { return nullptr; }
  static bool valid(HCATADMIN admin) noexcept { return admin != nullptr; }
  static void close(HCATADMIN admin) noexcept { CryptCATAdminReleaseContext(admin, 0); }
};
using CatalogAdmin = QuenfoldLauncher::UniqueResource<HCATADMIN, CatalogAdminTraits>;

// A found catalog, released with the administrator context that found it.
class CatalogContext {
 public:
  CatalogContext(HCATADMIN admin, HCATINFO catalog) : admin_(admin), catalog_(catalog) {}
  CatalogContext(const CatalogContext&) = delete;
  CatalogContext& operator=(const CatalogContext&) = delete;
  ~CatalogContext() {
    if (catalog_ != nullptr) CryptCATAdminReleaseCatalogContext(admin_, catalog_, 0);
  }
  HCATINFO get() const { return catalog_; }

 private:
  HCATADMIN admin_;
  HCATINFO catalog_;
};

using AcquireContext2 = BOOL(WINAPI*)(HCATADMIN*, const GUID*, PCWSTR, PCCERT_STRONG_SIGN_PARA, DWORD);
using CalcHashFromFileHandle2 = BOOL(WINAPI*)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD);

std::wstring upperHex(const std::array<BYTE, 32>& bytes) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text;
  for (BYTE byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The signer certificate's organisation, from the open verification state.
bool signedByMicrosoft(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer = provider == nullptr ? nullptr : WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr || signer->dwError != 0 || signer->csCertChain == 0) return false;
  CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, 0);
  if (certificate == nullptr || certificate->pCert == nullptr) return false;
  std::array<wchar_t, 256> organisation{};
  const DWORD length = CertGetNameStringW(certificate->pCert, CERT_NAME_ATTR_TYPE, 0,
                                          const_cast<char*>(szOID_ORGANIZATION_NAME), organisation.data(),
                                          static_cast<DWORD>(organisation.size()));
  return length >= 1 && std::wstring_view(organisation.data(), length - 1) == kMicrosoft;
}
}  // namespace

Runtime::Runtime(Runtime&& other) noexcept
    : path(std::move(other.path)),
      file(std::exchange(other.file, nullptr)),
      ownsFile(std::exchange(other.ownsFile, false)),
      ancestors(std::move(other.ancestors)),
      links(other.links) {}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    if (ownsFile && file != nullptr) CloseHandle(file);
    path = std::move(other.path);
    file = std::exchange(other.file, nullptr);
    ownsFile = std::exchange(other.ownsFile, false);
    ancestors = std::move(other.ancestors);
    links = other.links;
  }
  return *this;
}

Runtime::~Runtime() {
  if (ownsFile && file != nullptr) CloseHandle(file);
}

Runtime powershell() {
  std::vector<wchar_t> buffer(kPathBuffer);
  const UINT length = GetSystemDirectoryW(buffer.data(), kPathBuffer);
  if (length == 0 || length > kPathBuffer - 1) fail("Fixed Windows system directory", GetLastError());
  Runtime runtime;
  runtime.path = QuenfoldLauncher::joinPath(std::wstring_view(buffer.data(), length),
                                            L"WindowsPowerShell\\v1.0\\powershell.exe");

  // Each folder is held without delete sharing, so none can be renamed or replaced while the
  // executable below it is proven and started.
  for (std::wstring folder = QuenfoldLauncher::parentPath(runtime.path);;) {
    QuenfoldLauncher::Handle directory{CreateFileW(Detail::native(folder).c_str(), GENERIC_READ,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (!directory.valid()) fail("Retain OS runtime ancestry", GetLastError());
    Detail::authority(directory.get(), QuenfoldMachineStorage::ObjectRole::Administered);
    runtime.ancestors.push_back(std::move(directory));
    if (folder.size() == 3 && folder[1] == L':') break;
    const std::wstring parent = QuenfoldLauncher::parentPath(folder);
    require(!parent.empty() && parent != folder, "Physical OS ancestry");
    folder = parent;
  }

  const std::wstring native = Detail::native(runtime.path);
  runtime.file = CreateFileW(native.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (runtime.file == INVALID_HANDLE_VALUE) {
    runtime.file = nullptr;
    fail("Retain fixed OS runtime without write/delete sharing", GetLastError());
  }
  runtime.ownsFile = true;

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(runtime.file, &info)) fail("OS runtime identity", GetLastError());
  runtime.links = info.nNumberOfLinks;
  require((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
              info.nNumberOfLinks >= 1,
          "Physical OS executable");

  const DWORD size = GetFinalPathNameByHandleW(runtime.file, buffer.data(), kPathBuffer,
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (size == 0) fail("Resolve retained OS executable", GetLastError());
  // A result that does not fit answers the size it needs and sets no error.
  if (size >= kPathBuffer) fail("Resolve retained OS executable", ERROR_INVALID_DATA);
  require(QuenfoldSetupStorage::equalPath(std::wstring_view(buffer.data(), size), native), "Exact OS runtime path");

  Detail::authority(runtime.file, QuenfoldMachineStorage::ObjectRole::Administered);
  Detail::streams(runtime.path);
  requireMicrosoftSignature(runtime.path, runtime.file);
  return runtime;
}

void requireMicrosoftSignature(const std::wstring& path, HANDLE file) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  fileInfo.hFile = file;
  WINTRUST_DATA embedded{};
  embedded.dwUnionChoice = WTD_CHOICE_FILE;
  embedded.pFile = &fileInfo;
  if (microsoftSigner(embedded)) return;

  // Loaded by its System32 name only: a copy beside any executable is never searched.
  Library wintrust{LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)};
  if (!wintrust.valid()) fail("Load OS catalog verifier", GetLastError());
  const auto acquire = reinterpret_cast<AcquireContext2>(
      reinterpret_cast<void*>(GetProcAddress(wintrust.get(), "CryptCATAdminAcquireContext2")));
  const auto calcHash = reinterpret_cast<CalcHashFromFileHandle2>(
      reinterpret_cast<void*>(GetProcAddress(wintrust.get(), "CryptCATAdminCalcHashFromFileHandle2")));
  require(acquire != nullptr && calcHash != nullptr, "Required modern OS catalog APIs");

  HCATADMIN rawAdmin = nullptr;
  if (!acquire(&rawAdmin, nullptr, L"SHA256", nullptr, 0)) fail("OS SHA256 catalog context", GetLastError());
  CatalogAdmin admin{rawAdmin};
  DWORD hashSize = 0;
  if (!calcHash(admin.get(), file, &hashSize, nullptr, 0)) {
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) fail("Size OS catalog member hash", error);
  }
  std::array<BYTE, 32> hash{};
  require(hashSize == hash.size(), "SHA256 OS catalog hash");
  if (!calcHash(admin.get(), file, &hashSize, hash.data(), 0)) fail("Hash retained OS component", GetLastError());

  CatalogContext catalog(admin.get(), CryptCATAdminEnumCatalogFromHash(admin.get(), hash.data(), hashSize, 0, nullptr));
  require(catalog.get() != nullptr, "Installed signed OS catalog member");
  CATALOG_INFO catalogInfo{};
  catalogInfo.cbStruct = sizeof catalogInfo;
  if (!CryptCATCatalogInfoFromContext(catalog.get(), &catalogInfo, 0)) fail("Read OS catalog identity", GetLastError());

  const std::wstring tag = upperHex(hash);
  WINTRUST_CATALOG_INFO member{};
  member.cbStruct = sizeof member;
  member.pcwszCatalogFilePath = catalogInfo.wszCatalogFile;
  member.pcwszMemberTag = tag.c_str();
  member.pcwszMemberFilePath = path.c_str();
  member.hMemberFile = file;
  member.pbCalculatedFileHash = hash.data();
  member.cbCalculatedFileHash = hashSize;
  member.hCatAdmin = admin.get();
  WINTRUST_DATA throughCatalog{};
  throughCatalog.dwUnionChoice = WTD_CHOICE_CATALOG;
  throughCatalog.pCatalog = &member;
  require(microsoftSigner(throughCatalog), "Trusted Microsoft OS catalog signature");
}

bool microsoftSigner(WINTRUST_DATA& data) {
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | kDisableMd2Md4;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.hWVTStateData = nullptr;
  const LONG result = WinVerifyTrust(nullptr, &action, &data);
  const bool trusted = result == ERROR_SUCCESS && signedByMicrosoft(data.hWVTStateData);
  // The state is closed in every case, also after a failed verification.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  return trusted;
}

}  // namespace QuenfoldIntegratedPurgeOs
