/*
 * Creates a file or folder with a given security descriptor and reads an object's descriptor back
 * as SDDL text. Creation and the final open are separate steps, so the returned handle has the
 * access the caller asked for and not that of the creation. Neither function throws on a failed
 * Windows call: the result is an invalid handle or an empty string.
 */
#include "support/secured_objects.h"

#include <aclapi.h>
#include <sddl.h>

#include "launcher/NativeHost/setupstorage.h"

namespace quenfold::testing {

QuenfoldLauncher::Handle createSecured(const std::wstring& path, const std::wstring& sddl, bool directory, DWORD access) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) return {};
  const QuenfoldLauncher::LocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
  {
    // Lives only in this block, so it is gone before the reopen below.
    QuenfoldSetupStorage::RestorePrivilege restore;
    if (directory) {
      if (!CreateDirectoryW(path.c_str(), &attributes)) return {};
    } else {
      // Opened without sharing, so it must close at the end of this branch, or the reopen would
      // fail with a sharing violation.
      QuenfoldLauncher::Handle created{
          CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
      if (!created.valid()) return {};
    }
  }
  // Write sharing is left out: while the handle lives, nobody else can open the object for
  // writing. Folders can be opened only with FILE_FLAG_BACKUP_SEMANTICS.
  return QuenfoldLauncher::Handle{CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr)};
}

std::wstring sddlOf(const std::wstring& path, bool directory) {
  QuenfoldLauncher::Handle object{CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING,
                                              FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr)};
  if (!object.valid()) return {};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (GetSecurityInfo(object.get(), SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return {};
  QuenfoldLauncher::LocalMemory owned{descriptor};
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr)) return {};
  // The returned string is copied from text before this owner frees it.
  QuenfoldLauncher::LocalMemory ownedText{text};
  return text;
}

}  // namespace quenfold::testing
