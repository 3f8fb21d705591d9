// Proof that an object carries the purge's private custody descriptor: owned by LocalSystem or
// BUILTIN\Administrators, DACL protected, and nothing in it but explicit full-access grants to
// those two, each of them granted at least once. The purge keeps its staging folder, journal,
// plan, lock, report and evidence this way, and trusts none of them before this proof.
#pragma once

#include <windows.h>

namespace PurgeCustody {

// Raises an AdmissionFailure at the first check the descriptor fails. The handle needs
// READ_CONTROL; it is neither kept nor closed. Any thread may call it.
void privateAcl(HANDLE object);

}  // namespace PurgeCustody
