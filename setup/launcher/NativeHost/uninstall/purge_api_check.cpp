#include "launcher/NativeHost/uninstall/purge_api_check.h"

#include <windows.h>

#include "launcher/NativeHost/hostfailures.h"

namespace QuenfoldFullPurgeNative {

void apiCheck(bool succeeded, const char*, const std::source_location& location) {
  if (!succeeded) throw PredicateFailure(GetLastError(), location);
}

}  // namespace QuenfoldFullPurgeNative
