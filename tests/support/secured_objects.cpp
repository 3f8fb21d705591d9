#include "support/secured_objects.h"

#include <sddl.h>

#include "launcher/NativeHost/setupstorage.h"

namespace quenfold::testing {

QuenfoldLauncher::Handle createSecured(const std::wstring& path, const std::wstring& sddl, bool directory, DWORD access) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) return {};
  const QuenfoldLauncher::LocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
  {
    QuenfoldSetupStorage::RestorePrivilege restore;
    if (directory) {
      if (!CreateDirectoryW(path.c_str(), &attributes)) return {};
    } else {
      QuenfoldLauncher::Handle created{
          CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
      if (!created.valid()) return {};
    }
  }
  return QuenfoldLauncher::Handle{CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr)};
}

}  // namespace quenfold::testing
