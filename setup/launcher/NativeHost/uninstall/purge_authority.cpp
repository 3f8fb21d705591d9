#include "launcher/NativeHost/uninstall/purge_authority.h"

#include "launcher/NativeHost/hostfailures.h"

namespace QuenfoldFullPurgeNative {

void requireAccepted(QuenfoldMachineStorage::Verdict verdict, const char*, const std::source_location& location) {
  if (verdict != QuenfoldMachineStorage::Accepted) throw QuenfoldSetupMaintenance::Detail::AdmissionFailure(13, location, verdict);
}

PurgeTrust::PurgeTrust() {
  DWORD size = sizeof administrators;
  administratorsBuilt = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) != FALSE;
}

bool PurgeTrust::administrator(PSID sid) const {
  return administratorsBuilt && sid != nullptr && IsValidSid(sid) && EqualSid(sid, const_cast<BYTE*>(administrators));
}

}  // namespace QuenfoldFullPurgeNative
