// The authority of the maintenance root: every object passes the machine storage test, except
// the companion state file, which BUILTIN\Administrators may also own (it still may not hold a
// right that changes it).
#pragma once

#include <windows.h>

#include <string>

#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/uninstall/purge_authority.h"

namespace QuenfoldFullPurgeNative {

// The companion state file's path relative to the maintenance root, in lower case.
inline constexpr const char* kCompanionStatePath = "seed11-to12-companion-v1/state.bin";

struct MaintenanceAuthority {
  // `name` is the object's path relative to the root ('/' separators, "" for the root); it is
  // compared with ASCII letters folded. A refused object raises an AdmissionFailure carrying the
  // verdict; the companion path opened as anything but a file raises PredicateFailure.
  static void inspectAt(HANDLE object, QuenfoldMachineStorage::ObjectRole role, const std::string& name);
};

template <>
QuenfoldMachineStorage::Verdict inspectDescriptor<MaintenanceAuthority>(PSECURITY_DESCRIPTOR descriptor,
                                                                        QuenfoldMachineStorage::ObjectRole role);

}  // namespace QuenfoldFullPurgeNative
