#include "launcher/NativeHost/uninstall/controller_ack_creation.h"

#include <windows.h>

#include <source_location>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/purge_private_acl.h"

namespace QuenfoldFullPurgeNative {

QuenfoldLauncher::Handle ControllerAckCreation::file(const std::wstring& path) {
  const QuenfoldSetupStorage::Descriptor descriptor(kControllerAckSddl);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  QuenfoldLauncher::Handle file{CreateFileW(QuenfoldSetupMaintenance::Detail::native(path).c_str(),
                                            GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, &attributes,
                                            CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file.valid()) throw PredicateFailure(GetLastError(), std::source_location::current());
  PurgeCustody::privateAcl(file.get());
  return file;
}

}  // namespace QuenfoldFullPurgeNative
