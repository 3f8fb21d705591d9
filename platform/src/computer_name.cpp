// The computer name: the machine setting "computer-name" (UTF-8), "QUENFOLD-PC" when the
// setting is absent, so a test can rename the machine or give it a name Windows would never
// accept (empty, longer than a NetBIOS name). The machine is not in a domain: the DNS host
// name is the NetBIOS name and the DNS domain is empty.
#include <windows.h>

#include <cwchar>
#include <string>

#include "internal/settings.h"
#include "internal/unicode.h"

namespace {
constexpr const char* kDefaultName = "QUENFOLD-PC";
}  // namespace

extern "C" BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer, LPDWORD nSize) {
  if (nSize == nullptr || NameType < ComputerNameNetBIOS || NameType >= ComputerNameMax) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring name = standin::fromUtf8(standin::machineSetting("computer-name").value_or(kDefaultName));
  std::wstring answer;
  switch (NameType) {
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      break;
    default:
      answer = name;
  }
  if (lpBuffer == nullptr || *nSize < answer.size() + 1) {
    *nSize = static_cast<DWORD>(answer.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::wmemcpy(lpBuffer, answer.c_str(), answer.size() + 1);
  *nSize = static_cast<DWORD>(answer.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
