// The authority of the maintenance root: every object passes the machine storage test, except
// the companion state file, which BUILTIN\Administrators may also own (it still may not hold a
// right that changes it).
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/uninstall/purge_authority.h"
#include "launcher/NativeHost/uninstall/purge_preserved_evidence.h"
#include "launcher/NativeHost/uninstall/purge_system_fixture.h"
#include "src/client/launcherhandle.h"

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

// The evidence the workers root may hold: the product passes the built-in table and manifest.
struct WorkerEvidence {
  EvidenceTable table = builtInEvidence();
  FixtureManifest manifest = builtInFixtureManifest();
};

// The maintenance-workers root holds {GUID} folders, each with at most its cached worker
// Quenfold.Setup.exe (any letter case here), besides preserved evidence that matches its row or
// its record (`records` null while the system fixture is not engaged).
void validateMaintenanceWorkersLayout(const QuenfoldSetupMaintenance::ObjectMap& objects,
                                      const QuenfoldSetupMaintenance::ObjectMap* records,
                                      EvidenceTable table = builtInEvidence());

// The layout, then every cached worker proved a signed Quenfold.Setup image that is still the
// inventoried file, and every evidence object's preserved copy proved. The copies and their
// folders are appended to `retained`, held open for the rest of the purge; nothing is appended
// when any object is refused.
void verifyMaintenanceWorkers(const QuenfoldSetupMaintenance::Tree& tree, std::span<const std::string_view> pins,
                              std::vector<QuenfoldLauncher::Handle>* retained, const WorkerEvidence& evidence = {});

}  // namespace QuenfoldFullPurgeNative
