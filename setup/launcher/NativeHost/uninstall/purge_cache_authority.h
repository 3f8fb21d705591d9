// The authority of the setup cache, the maintenance-workers root and the preserved evidence
// files: sealed objects that LocalSystem, the broker service or BUILTIN\Administrators own and
// only they may change. TrustedInstaller is never trusted here, and nothing is Administered.
#pragma once

#include <windows.h>

#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/uninstall/purge_authority.h"

namespace QuenfoldFullPurgeNative {

struct CacheAuthority {
  // A role other than SealedDirectory or SealedFile raises PredicateFailure before anything is
  // read; any verdict but Accepted raises an AdmissionFailure carrying it. The handle needs
  // READ_CONTROL and is neither kept nor closed.
  static void inspect(HANDLE object, QuenfoldMachineStorage::ObjectRole role);
};

template <>
QuenfoldMachineStorage::Verdict inspectDescriptor<CacheAuthority>(PSECURITY_DESCRIPTOR descriptor,
                                                                  QuenfoldMachineStorage::ObjectRole role);

// The setup cache holds nothing but runtime\{GUID}\... : raises at the first object outside
// that layout (names compared byte for byte, letter case included).
void validateSetupCacheLayout(const QuenfoldSetupMaintenance::ObjectMap& objects);

}  // namespace QuenfoldFullPurgeNative
