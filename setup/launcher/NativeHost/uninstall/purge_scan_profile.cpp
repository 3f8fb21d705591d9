#include "launcher/NativeHost/uninstall/purge_scan_profile.h"

#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/uninstall/purge_api_check.h"
#include "launcher/NativeHost/uninstall/purge_user_token.h"
#include "src/client/launcherrelease.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {
namespace {
using QuenfoldSetupMaintenance::Object;
using QuenfoldSetupMaintenance::Tree;
namespace Detail = QuenfoldSetupMaintenance::Detail;

// "C:\": a drive's root folder, the last ancestor a profile tree pins.
bool volumeRoot(std::wstring_view path) {
  return path.size() == 3 && path[1] == L':' && QuenfoldLauncher::isPathSeparator(path[2]);
}

// The object must belong to the original user and carry a DACL.
void userOwned(HANDLE object, PSID sid) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &raw);
  const QuenfoldLauncher::LocalMemory descriptor{raw};
  Detail::require(status == ERROR_SUCCESS && descriptor.valid() && owner != nullptr && dacl != nullptr &&
                      EqualSid(owner, sid) != FALSE,
                  "Original-user-owned profile object");
}

// The path of an object below the root, '/'-separated, as the file system spells it.
std::string relativeName(const std::wstring& root, const std::wstring& path) {
  if (path.size() <= root.size()) return {};
  const std::size_t prefix = root.size() + (QuenfoldLauncher::isPathSeparator(root.back()) ? 0 : 1);
  std::string name = Detail::narrowName(std::wstring_view(path).substr(prefix));
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

void pinAncestors(const std::wstring& root, Tree& tree) {
  for (std::wstring ancestor = QuenfoldLauncher::parentPath(root); !ancestor.empty();
       ancestor = QuenfoldLauncher::parentPath(ancestor)) {
    tree.handles.push_back(std::make_unique<QuenfoldLauncher::Handle>(
        Detail::open(ancestor, true, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE)));
    if (volumeRoot(ancestor)) break;
  }
}

void listChildren(const std::wstring& directory, std::vector<std::wstring>& stack) {
  WIN32_FIND_DATAW found{};
  const QuenfoldLauncher::FindHandle search{
      FindFirstFileW(QuenfoldLauncher::joinPath(Detail::native(directory), L"*").c_str(), &found)};
  apiCheck(search.valid(), "FindFirstFileW");
  for (;;) {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") {
      require((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0, "Profile reparse entry refused");
      stack.push_back(QuenfoldLauncher::joinPath(directory, name));
    }
    if (!FindNextFileW(search.get(), &found)) break;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) throw PredicateFailure(error, std::source_location::current());
}
}  // namespace

Tree scanProfile(const std::wstring& root, PSID sid, bool deleteAccess, const ProfileLimits& limits) {
  requireOriginalUserContext(sid);
  Tree tree;
  tree.root = root;
  QuenfoldSetupMaintenance::TreeRollback rollback(&tree);
  pinAncestors(root, tree);

  std::uint64_t total = 0;
  std::vector<std::wstring> stack{root};
  while (!stack.empty()) {
    const std::wstring path = std::move(stack.back());
    stack.pop_back();
    const DWORD attributes = GetFileAttributesW(Detail::native(path).c_str());
    apiCheck(attributes != INVALID_FILE_ATTRIBUTES, "GetFileAttributesW");
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Read sharing only: nobody may write, rename or delete an object while the tree holds it.
    auto held = std::make_unique<QuenfoldLauncher::Handle>(
        Detail::open(path, directory, GENERIC_READ | (deleteAccess ? DELETE : 0), FILE_SHARE_READ));
    userOwned(held->get(), sid);
    requireOriginalUserContext(sid);
    Detail::streams(path);

    std::string name = relativeName(root, path);
    if (!name.empty()) QuenfoldLauncher::validateReleasePath(name);
    const std::uint64_t size = directory ? 0 : Detail::length(held->get());
    std::string digest = directory ? std::string() : Detail::hash(held->get());
    const Detail::Identity identity = Detail::identity(held->get());

    require(tree.objects.size() < limits.objects && size <= limits.bytes && total <= limits.bytes - size,
            "Bounded profile inventory");
    total += size;
    std::string key = QuenfoldLauncher::lowerAscii(name);
    require(tree.objects.emplace(std::move(key), Object{std::move(name), directory, size, std::move(digest), identity, true})
                .second,
            "Profile case alias refused");
    tree.handles.push_back(std::move(held));
    if (directory) listChildren(path, stack);
  }
  rollback.committed = true;
  return tree;
}

}  // namespace QuenfoldFullPurgeNative
