// Provisioning, start and maintenance checks of the broker service QuenfoldBroker.
#include "launcher/NativeHost/setupbroker.h"

#include <windows.h>
#include <winsvc.h>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupbrokerinternal.h"

namespace QuenfoldSetupBroker {

void failCall(const char* message) { failWin32(message, GetLastError()); }
void refuse(const char* message) { failWin32(message, ERROR_INVALID_DATA); }

std::wstring displayName(std::wstring_view tag) {
  require(tag.size() == 64 && tag.find_first_not_of(L"0123456789abcdef") == std::wstring_view::npos,
          "Verified installation SCM correlation tag");
  return std::wstring(kDisplayNamePrefix) + std::wstring(tag) + kDisplayNameSuffix;
}

}  // namespace QuenfoldSetupBroker
