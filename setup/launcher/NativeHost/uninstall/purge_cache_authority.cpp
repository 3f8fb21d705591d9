#include "launcher/NativeHost/uninstall/purge_cache_authority.h"

#include "launcher/NativeHost/hostfailures.h"

namespace QuenfoldFullPurgeNative {
namespace {
using QuenfoldMachineStorage::ObjectRole;

class CacheTrust final : public PurgeTrust {
 public:
  bool owner(PSID sid, ObjectRole) const override { return trusted(sid); }
  bool writer(PSID sid, ObjectRole) const override { return trusted(sid); }

 private:
  // LocalSystem or the broker (what the machine test trusts with a sealed file), or Administrators.
  bool trusted(PSID sid) const { return machine.contains(sid, ObjectRole::SealedFile) || administrator(sid); }
};
}  // namespace

template <>
QuenfoldMachineStorage::Verdict inspectDescriptor<CacheAuthority>(PSECURITY_DESCRIPTOR descriptor, ObjectRole role) {
  return QuenfoldMachineStorage::inspectDescriptor(descriptor, role, &threadTrust<CacheTrust>);
}

void CacheAuthority::inspect(HANDLE object, ObjectRole role) {
  require(role == ObjectRole::SealedDirectory || role == ObjectRole::SealedFile, "Sealed cache authority role");
  requireAccepted(QuenfoldMachineStorage::inspectObject(object, role, &threadTrust<CacheTrust>), "Cache authority accepts the object");
}

}  // namespace QuenfoldFullPurgeNative
