// Known folders and the system folders. The per-user folders follow the token's account.
// Machine settings "known-folder-<Name>" (Name as in FOLDERID_<Name>) steer a folder for
// tests: "fail" makes the call fail, any other value is answered as the folder's path, as a
// folder redirected away from its default place is (for every user).
#include <windows.h>
#include <userenv.h>

#include <cstring>
#include <string>

#include "internal/profiles.h"
#include "internal/settings.h"
#include "internal/tokens.h"
#include "internal/unicode.h"

extern "C" {
const GUID FOLDERID_ProgramFiles = {0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
const GUID FOLDERID_ProgramData = {0x62ab5d82, 0xfdc1, 0x4dc3, {0xa9, 0xdd, 0x07, 0x0d, 0x1d, 0x49, 0x5d, 0x97}};
const GUID FOLDERID_System = {0x1ac14e77, 0x02e7, 0x4e5d, {0xb7, 0x44, 0x2e, 0xb1, 0xae, 0x51, 0x98, 0xb7}};
const GUID FOLDERID_Windows = {0xf38bf404, 0x1d43, 0x42f2, {0x93, 0x05, 0x67, 0xde, 0x0b, 0x28, 0xfc, 0x23}};
const GUID FOLDERID_Profile = {0x5e6c858f, 0x0e22, 0x4760, {0x9a, 0xfe, 0xea, 0x33, 0x17, 0xb6, 0x71, 0x73}};
const GUID FOLDERID_LocalAppData = {0xf1b32785, 0x6fba, 0x4fcf, {0x9d, 0x55, 0x7b, 0x8e, 0x7f, 0x15, 0x70, 0x91}};
const GUID FOLDERID_RoamingAppData = {0x3eb685db, 0x65f9, 0x4cf6, {0xa0, 0x3a, 0xe3, 0xef, 0x65, 0x72, 0x9f, 0x3d}};
const GUID FOLDERID_Downloads = {0x374de290, 0x123f, 0x4565, {0x91, 0x64, 0x39, 0xc4, 0x92, 0x5e, 0x46, 0x7b}};
const GUID FOLDERID_Programs = {0xa77f5d77, 0x2e2b, 0x44c3, {0xa6, 0xa2, 0xab, 0xa6, 0x01, 0x05, 0x4a, 0x51}};
const GUID FOLDERID_UserProfiles = {0x0762d272, 0xc50a, 0x4bb0, {0xa3, 0x82, 0x69, 0x7d, 0xcd, 0x72, 0x9b, 0x80}};
}

namespace standin {
namespace {
// GUID is 16 bytes with no padding, so comparing the raw memory compares each field and nothing
// else.
bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One known folder and how its path is found. The name is only the suffix of the "known-folder-"
// machine setting, while callers are matched by id.
struct Folder {
  const GUID* id;
  const char* name;
  bool perUser;
  const wchar_t* path;  // machine folders; below the profile for per-user ones
};

// Per-user entries begin with a backslash because they are appended directly to the profile path:
// a profile P gives P\Downloads. A new entry needs the same form, or the two parts run together.
constexpr Folder kFolders[] = {
    {&FOLDERID_ProgramFiles, "ProgramFiles", false, L"C:\\Program Files"},
    {&FOLDERID_ProgramData, "ProgramData", false, L"C:\\ProgramData"},
    {&FOLDERID_System, "System", false, L"C:\\Windows\\System32"},
    {&FOLDERID_Windows, "Windows", false, L"C:\\Windows"},
    {&FOLDERID_Profile, "Profile", true, L""},
    {&FOLDERID_LocalAppData, "LocalAppData", true, L"\\AppData\\Local"},
    {&FOLDERID_RoamingAppData, "RoamingAppData", true, L"\\AppData\\Roaming"},
    {&FOLDERID_Downloads, "Downloads", true, L"\\Downloads"},
    {&FOLDERID_Programs, "Programs", true, L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {&FOLDERID_UserProfiles, "UserProfiles", false, L"C:\\Users"},
};

}  // namespace
}  // namespace standin

// Finds the folder by id, builds its path and hands the caller a copy to release with
// CoTaskMemFree. The flags argument is ignored, and folders are not created or checked for
// existence. The output is cleared before the lookup, so a failure after the null check leaves a
// null pointer behind.
extern "C" HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD, HANDLE hToken, PWSTR* ppszPath) {
  if (ppszPath == nullptr) return E_INVALIDARG;
  *ppszPath = nullptr;
  for (const auto& folder : standin::kFolders) {
    if (!standin::same(rfid, *folder.id)) continue;
    std::wstring path = folder.path;
    // The setting is tested before the per-user branch, so an override also bypasses the token:
    // neither the handle nor its access rights are looked at.
    if (auto setting = standin::machineSetting(std::string("known-folder-") + folder.name)) {
      if (*setting == "fail") return E_FAIL;
      path = standin::fromUtf8(*setting);
    } else if (folder.perUser) {
      // A null handle means the caller's effective token. A handle that is given replaces it
      // below, but only after the rights check.
      std::shared_ptr<standin::TokenState> token = standin::effectiveToken();
      if (hToken != nullptr) {
        ACCESS_MASK access = 0;
        auto object = standin::lookupAs<standin::TokenObject>(hToken, &access);
        if (!object) return E_INVALIDARG;
        // Another user's folders are read while impersonating that user's token.
        if ((access & (TOKEN_QUERY | TOKEN_IMPERSONATE)) != (TOKEN_QUERY | TOKEN_IMPERSONATE)) {
          SetLastError(ERROR_ACCESS_DENIED);
          return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        }
        token = object->state;
      }
      // The table holds only the part below the profile, so the profile goes in front. Machine
      // folders skip this and keep their absolute path.
      path = standin::profileOf(token->snapshot()) + path;
    }
    // The extra character holds the terminator, which the copy below takes from c_str().
    auto* out = static_cast<PWSTR>(CoTaskMemAlloc((path.size() + 1) * sizeof(wchar_t)));
    if (out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    *ppszPath = out;
    return S_OK;
  }
  // Reached only when no table entry has this id.
  return E_INVALIDARG;
}

// Reports the profile folder of the token's account. Unlike SHGetKnownFolderPath it needs only
// TOKEN_QUERY, does not fall back to the effective token and reads no known-folder setting.
extern "C" BOOL WINAPI GetUserProfileDirectoryW(HANDLE hToken, LPWSTR lpProfileDir, LPDWORD lpcchSize) {
  if (lpcchSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ACCESS_MASK access = 0;
  auto object = standin::lookupAs<standin::TokenObject>(hToken, &access);
  if (!object) return FALSE;
  if ((access & TOKEN_QUERY) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const std::wstring path = standin::profileOf(object->state->snapshot());
  // Sizes are in characters and include the terminator: a 12-character path needs 13.
  const DWORD needed = static_cast<DWORD>(path.size() + 1);
  // A null buffer serves as a size query. In both cases the needed size is stored before failing,
  // so the caller can allocate that much and call again.
  if (lpProfileDir == nullptr || *lpcchSize < needed) {
    *lpcchSize = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpProfileDir, path.c_str(), needed * sizeof(wchar_t));
  *lpcchSize = needed;
  return TRUE;
}
