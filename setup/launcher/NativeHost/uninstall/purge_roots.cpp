#include "launcher/NativeHost/uninstall/purge_roots.h"

#include <shlobj.h>

#include <optional>
#include <string_view>
#include <utility>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenancereacquire.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/purge_api_check.h"
#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "launcher/NativeHost/uninstall/purge_cache_authority.h"
#include "launcher/NativeHost/uninstall/purge_maintenance_authority.h"
#include "launcher/NativeHost/uninstall/purge_scan_profile.h"
#include "launcher/NativeHost/uninstall/purge_user_token.h"
#include "launcher/NativeHost/uninstall/purge_version_inventory.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {

using QuenfoldLauncher::isPathSeparator;
using QuenfoldLauncher::joinPath;
using QuenfoldSetupMaintenance::Tree;
namespace Maintenance = QuenfoldSetupMaintenance::Detail;

namespace {

constexpr const wchar_t* kRootFolder = L"Quenfold";

bool driveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Drive-absolute ("C:\"), or another root name ("\\server", "\\?") followed by a separator;
// then elements that are neither empty nor "." nor "..". One trailing separator is its own
// normal form.
bool normalAbsolute(std::wstring_view path) {
  std::size_t start = 0;
  if (path.size() >= 3 && driveLetter(path[0]) && path[1] == L':' && isPathSeparator(path[2])) {
    start = 3;
  } else if (path.size() >= 4 && isPathSeparator(path[0]) && isPathSeparator(path[1])) {
    const std::size_t separator = path.find_first_of(L"\\/", 2);
    if (separator == std::wstring_view::npos || separator == 2) return false;
    start = separator + 1;
  } else {
    return false;
  }
  while (start < path.size()) {
    std::size_t end = path.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = path.size();
    const std::wstring_view element = path.substr(start, end - start);
    if (element.empty() || element == L"." || element == L"..") return false;
    if (end + 1 == path.size()) break;  // trailing separator
    start = end + 1;
  }
  return true;
}

Backend::Root newRoot(const char* alias, std::wstring directory, bool personal) {
  Backend::Root root;
  root.alias = alias;
  root.directory = std::move(directory);
  root.personal = personal;
  return root;
}

}  // namespace

HANDLE originalToken(const Backend& backend) {
  require(backend.userToken.has_value() && backend.userToken->valid(), "Original user token held for personal roots");
  return backend.userToken->get();
}

PSID originalSid(Backend& backend) { return reinterpret_cast<PSID>(backend.sid.data()); }

std::wstring known(const GUID& folder, HANDLE token) {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(folder, 0, token, &raw);
  const QuenfoldLauncher::TaskMemory path{raw};
  apiCheck(SUCCEEDED(result) && path.valid(), "SHGetKnownFolderPath");
  std::wstring text = path.get();
  require(normalAbsolute(text), "Absolute normal known folder");
  return text;
}

std::array<std::wstring, 3> personalRootFolders(HANDLE token) {
  const std::wstring profile = known(FOLDERID_Profile, token);
  require(QuenfoldSetupStorage::equalPath(QuenfoldLauncher::parentPath(profile), known(FOLDERID_UserProfiles, nullptr)),
          "Profile directly in the user-profiles folder");
  const std::wstring roaming = joinPath(joinPath(profile, L"AppData"), L"Roaming");
  require(QuenfoldSetupStorage::equalPath(known(FOLDERID_LocalAppData, token), joinPath(joinPath(profile, L"AppData"), L"Local")),
          "Local application data in its default place");
  require(QuenfoldSetupStorage::equalPath(known(FOLDERID_RoamingAppData, token), roaming),
          "Roaming application data in its default place");
  const std::wstring programs =
      joinPath(joinPath(joinPath(joinPath(roaming, L"Microsoft"), L"Windows"), L"Start Menu"), L"Programs");
  require(QuenfoldSetupStorage::equalPath(known(FOLDERID_Programs, token), programs),
          "Start menu programs in their default place");
  // Asked again: the roots are what the shell answers now, not what was compared.
  return {joinPath(known(FOLDERID_LocalAppData, token), kRootFolder),
          joinPath(known(FOLDERID_RoamingAppData, token), kRootFolder),
          joinPath(known(FOLDERID_Programs, token), kRootFolder)};
}

void Backend::fixedRoots(bool preflight) {
  const std::wstring programFiles = Maintenance::programFiles();
  for (const auto& machine : kMachineRoots) roots.push_back(newRoot(machine.alias, joinPath(programFiles, machine.folder), false));

  std::optional<std::array<std::wstring, 3>> personal;
  const auto bind = [&] { personal = personalRootFolders(originalToken(*this)); };
  if (preflight) {
    if (!report.check("personal-root-bindings", bind)) {
      for (const char* alias : kPersonalRoots) report.skip(alias);
      return;
    }
  } else {
    bind();
  }
  for (std::size_t i = 0; i < kPersonalRoots.size(); ++i)
    roots.push_back(newRoot(kPersonalRoots[i], std::move((*personal)[i]), true));
}

Backend::Root& Backend::root(const std::string& alias) {
  const std::string_view wanted = alias == "reservations" ? std::string_view("product") : std::string_view(alias);
  for (Root& candidate : roots)
    if (candidate.alias == wanted) return candidate;
  Maintenance::fail("Exact purge root alias", 13);
}

bool Backend::rootAbsent(Root& root) {
  if (!root.personal) return Maintenance::absent(root.directory);
  OriginalUserContext context(originalToken(*this), originalSid(*this));
  return Maintenance::absent(root.directory);
}

Tree Backend::inspect(Root& root, bool deleteAccess) {
  using QuenfoldSetupMaintenance::reacquire;
  using QuenfoldSetupMaintenance::scan;
  if (root.personal) {
    OriginalUserContext context(originalToken(*this), originalSid(*this));
    return scanProfile(root.directory, originalSid(*this), deleteAccess);
  }
  if (root.alias == "setup-cache") {
    Tree tree = scanVersioned(root.directory, deleteAccess);
    validateSetupCacheLayout(tree.objects);
    return tree;
  }
  if (root.alias == "maintenance-workers") {
    Tree tree = scan<CacheAuthority>(root.directory, false);
    verifyMaintenanceWorkers(tree, pins, &custody);
    if (!deleteAccess) return tree;
    return reacquire<CacheAuthority>(tree, true);  // the walk's own handles close with `tree`
  }
  if (root.alias == "maintenance") {
    Tree tree = scan<MaintenanceAuthority>(root.directory, false);
    // The re-acquisition only proves that every object can be opened for deletion; the tree
    // handed out keeps the walk's handles, opened without delete access.
    if (deleteAccess) static_cast<void>(reacquire<MaintenanceAuthority>(tree, true));
    return tree;
  }
  return scan<QuenfoldSetupMaintenance::ProductionAuthority>(root.directory, deleteAccess);
}

}  // namespace QuenfoldFullPurgeNative
