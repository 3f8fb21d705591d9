#include "support/folder_access.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "src/client/launcherhandle.h"

namespace quenfold::testing {
bool appendAce(const std::wstring& folder, const std::wstring& ace) {
  QuenfoldLauncher::Handle object{CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (!object.valid()) return false;
  PSECURITY_DESCRIPTOR current = nullptr;
  if (GetSecurityInfo(object.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                      &current) != ERROR_SUCCESS)
    return false;
  QuenfoldLauncher::LocalMemory ownedCurrent{current};
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(current, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                            nullptr))
    return false;
  QuenfoldLauncher::LocalMemory ownedText{text};
  PSECURITY_DESCRIPTOR widened = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW((std::wstring(text) + ace).c_str(), SDDL_REVISION_1, &widened,
                                                            nullptr))
    return false;
  QuenfoldLauncher::LocalMemory ownedWidened{widened};
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  return GetSecurityDescriptorDacl(widened, &present, &dacl, &defaulted) && present &&
         SetSecurityInfo(object.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr) ==
             ERROR_SUCCESS;
}
}  // namespace quenfold::testing
