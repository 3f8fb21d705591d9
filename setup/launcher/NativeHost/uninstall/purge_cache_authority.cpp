#include "launcher/NativeHost/uninstall/purge_cache_authority.h"

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "src/client/launchertext.h"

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

void validateSetupCacheLayout(const QuenfoldSetupMaintenance::ObjectMap& objects) {
  constexpr std::string_view kRuntime = "runtime/";
  for (const auto& [key, object] : objects) {
    const std::string& name = object.name;
    if (name.empty() || name == "runtime") {
      require(object.directory, "Setup cache root and runtime are folders");
      continue;
    }
    require(name.starts_with(kRuntime), "Setup cache holds runtime only");
    const std::size_t slash = name.find('/', kRuntime.size());
    const std::string folder = name.substr(kRuntime.size(), slash == std::string::npos ? std::string::npos : slash - kRuntime.size());
    require(QuenfoldSetupMaintenance::Detail::canonicalGuid(QuenfoldLauncher::widen(folder)), "Setup cache runtime folder is a canonical GUID");
    if (slash == std::string::npos) require(object.directory, "Setup cache runtime GUID is a folder");
  }
}

}  // namespace QuenfoldFullPurgeNative
