#include "launcher/NativeHost/setupstorage.h"

#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <string>

#include "launcher/NativeHost/machinestorage.h"
#include "src/client/launcherfailure.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupStorage {
namespace {
using QuenfoldLauncher::require;

struct FileFacts {
  bool valid = false;
  bool directory = false;
  bool reparse = false;
  DWORD links = 0;
};

FileFacts facts(HANDLE handle) {
  FileFacts f;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return f;
  f.valid = true;
  f.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  f.links = info.nNumberOfLinks;
  return f;
}

// "C:" followed by a separator, or a root name such as \\server or \\?\.
bool absolute(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':') return path.size() >= 3 && (path[2] == L'\\' || path[2] == L'/');
  return path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

}  // namespace

Descriptor::Descriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR converted = nullptr;
  require(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &converted, nullptr) != FALSE);
  descriptor_ = converted;
}

Descriptor::~Descriptor() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

std::wstring sealedSddl() {
  return std::wstring(L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;") + kBrokerServiceSid +
         L")(A;OICI;FRFX;;;BA)(A;OICI;FRFX;;;BU)";
}

QuenfoldLauncher::Handle RestorePrivilege::openToken() {
  HANDLE raw = nullptr;
  require(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw) != FALSE);
  return QuenfoldLauncher::Handle{raw};
}

RestorePrivilege::RestorePrivilege() : token_(openToken()) {
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  require(GetTokenInformation(token_.get(), TokenElevation, &elevation, sizeof elevation, &returned) != FALSE &&
          elevation.TokenIsElevated != 0);
  LUID restore{};
  require(LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore) != FALSE);
  TOKEN_PRIVILEGES enabled{};
  enabled.PrivilegeCount = 1;
  enabled.Privileges[0].Luid = restore;
  enabled.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  SetLastError(0);
  DWORD previousSize = 0;
  require(AdjustTokenPrivileges(token_.get(), FALSE, &enabled, sizeof enabled, &previous_, &previousSize) != FALSE);
  require(GetLastError() == ERROR_SUCCESS);
  adjusted_ = true;
}

void RestorePrivilege::restore() {
  SetLastError(0);
  require(AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr) != FALSE);
  require(GetLastError() == ERROR_SUCCESS);
  adjusted_ = false;
}

RestorePrivilege::~RestorePrivilege() {
  if (adjusted_) AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr);
}

std::wstring machineCacheBase() {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw);
  QuenfoldLauncher::TaskMemory owned{raw};
  require(SUCCEEDED(result) && raw != nullptr);
  const std::wstring programFiles = raw;
  require(absolute(programFiles));
  return QuenfoldLauncher::joinPath(QuenfoldLauncher::joinPath(programFiles, L"QuenfoldSetup"), L"runtime");
}

std::wstring addWorldAccess(std::wstring sddl, const std::wstring& path, bool directory) {
  std::string key;
  key.reserve(path.size());
  for (wchar_t c : path) {
    if (c == L'\\') c = L'/';
    c = QuenfoldLauncher::lowerAscii(c);
    key += c < 0x80 ? static_cast<char>(c) : '?';  // only ASCII takes part in the match
  }
  auto endsWith = [&](std::string_view tail) { return key.size() >= tail.size() && key.ends_with(tail); };
  auto contains = [&](std::string_view part) { return key.size() >= part.size() && key.find(part) != std::string::npos; };
  const std::wstring flags = directory ? L"OICI" : L"";
  if (endsWith("/worlds/drune-local-test") || contains("/worlds/drune-local-test/"))
    sddl += L"(A;" + flags + L";FRFX;;;" + kWorldLocalServiceSid + L")";
  if (contains("/worlds/drune-local-test/tls/") || endsWith("/worlds/drune-local-test/tls"))
    sddl += L"(A;" + flags + L";FRFX;;;" + kWorldLocalTlsServiceSid + L")";
  return sddl;
}

void createStagingDirectory(const std::wstring& path, bool mustBeNew) {
  const Descriptor descriptor(addWorldAccess(kStagingDirectorySddl, path, true).c_str());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  if (!CreateDirectoryW(path.c_str(), &attributes)) {
    const DWORD error = GetLastError();
    require(!mustBeNew && error == ERROR_ALREADY_EXISTS);
  }
  QuenfoldLauncher::Handle directory{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  require(directory.valid());
  const FileFacts f = facts(directory.get());
  require(f.valid && f.directory && !f.reparse);
  require(QuenfoldMachineStorage::inspectObject(directory.get(), QuenfoldMachineStorage::ObjectRole::Administered) ==
          QuenfoldMachineStorage::Accepted);
}

QuenfoldLauncher::Handle createStagingFile(const std::wstring& path) {
  const Descriptor descriptor(addWorldAccess(kStagingFileSddl, path, false).c_str());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  QuenfoldLauncher::Handle file{
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  require(file.valid());
  return file;
}

void sealObject(const std::wstring& path, bool directory) {
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  QuenfoldLauncher::Handle object{CreateFileW(path.c_str(), WRITE_OWNER | WRITE_DAC | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, flags, nullptr)};
  require(object.valid());
  const FileFacts f = facts(object.get());
  require(f.valid && !f.reparse && f.directory == directory && (directory || f.links == 1));
  const Descriptor sealed(sealedSddl().c_str());
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  require(GetSecurityDescriptorOwner(sealed.get(), &owner, &ownerDefaulted) != FALSE && owner != nullptr);
  BOOL present = FALSE, daclDefaulted = FALSE;
  PACL dacl = nullptr;
  require(GetSecurityDescriptorDacl(sealed.get(), &present, &dacl, &daclDefaulted) != FALSE && present && dacl != nullptr);
  require(SetSecurityInfo(object.get(), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          owner, nullptr, dacl, nullptr) == ERROR_SUCCESS);
  const auto role = directory ? QuenfoldMachineStorage::ObjectRole::SealedDirectory : QuenfoldMachineStorage::ObjectRole::SealedFile;
  require(QuenfoldMachineStorage::inspectObject(object.get(), role) == QuenfoldMachineStorage::Accepted);
}

bool equalPath(std::wstring_view a, std::wstring_view b) {
  if (a.size() > 0x7FFFFFFEu || b.size() > 0x7FFFFFFEu) return false;
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool within(const std::wstring& path, const std::wstring& base) {
  std::wstring current = path;
  while (!current.empty()) {
    if (equalPath(current, base)) return true;
    std::wstring parent = QuenfoldLauncher::parentPath(current);
    if (parent == current) break;
    current = std::move(parent);
  }
  return false;
}

}  // namespace QuenfoldSetupStorage
