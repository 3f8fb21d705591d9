// The inventory walk: the only way an inventory with live handles comes into being. Every
// object below a root, the root included, is opened without following reparse points, pinned
// (read and delete sharing only), tested for its owner and DACL, measured and handed to a
// visitor that gives files their digest. A reparse point, a case alias, a named stream, a
// second link, a name outside the release path rules, a refused authority or a tree over the
// bounds stops the walk, and nothing of the partial inventory survives.
//
// The walk is one template over two policies.
//
// An authority policy says how objects are opened and which owner/DACL test each must pass:
//   static void inspect(HANDLE, QuenfoldMachineStorage::ObjectRole)  or
//   static void inspectAt(HANDLE, QuenfoldMachineStorage::ObjectRole, const std::string& name)
//     raises on refusal; `name` is the object's path relative to the root ("" for the root).
//     When a policy has inspectAt, the walk calls it instead of inspect.
//   static constexpr bool dataAccess  (optional, true when absent): false opens files with
//     READ_CONTROL | DELETE | FILE_READ_ATTRIBUTES only, whatever delete access was asked.
// Both are called from up to four worker threads at once.
//
// A visitor is a callable (HANDLE, Object&) that may set the object's digest and `hashed`,
// and may fail. One visitor is shared by all workers and must be safe for concurrent calls.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenancetree.h"

namespace QuenfoldSetupMaintenance {

// The installed product's authority: data access, and the machine storage authority test.
struct ProductionAuthority {
  static void inspect(HANDLE object, QuenfoldMachineStorage::ObjectRole role) { Detail::authority(object, role); }
};

// The visitor of scan: a file's digest is the SHA-256 of its whole content.
struct ContentScan {
  void operator()(HANDLE object, Object& entry) const;
};

namespace Detail {

inline constexpr std::uint64_t kInventoryObjects = 500000;
inline constexpr std::uint64_t kInventoryBytes = 68719476736ull;  // 64 GiB
inline constexpr unsigned kInventoryWorkers = 4;

// The fixed limits; only tests and benchmarks of the limits themselves choose others.
struct WalkLimits {
  std::uint64_t objects = kInventoryObjects;
  std::uint64_t bytes = kInventoryBytes;
  unsigned workers = kInventoryWorkers;
};

// The two policies as the walk uses them, without their types.
struct WalkPolicy {
  bool fileData = true;
  void (*check)(HANDLE, QuenfoldMachineStorage::ObjectRole, const std::string&) = nullptr;
  void* visitor = nullptr;
  void (*visit)(void*, HANDLE, Object&) = nullptr;
};

template <class Authority>
void checkAuthority(HANDLE object, QuenfoldMachineStorage::ObjectRole role, const std::string& name) {
  if constexpr (requires { Authority::inspectAt(object, role, name); })
    Authority::inspectAt(object, role, name);
  else
    Authority::inspect(object, role);
}

template <class Authority>
constexpr bool fileDataAccess() {
  if constexpr (requires { Authority::dataAccess; })
    return Authority::dataAccess;
  else
    return true;
}

template <class Authority, class Visitor>
WalkPolicy walkPolicy(Visitor& visitor) {
  return WalkPolicy{fileDataAccess<Authority>(), &checkAuthority<Authority>, &visitor,
                    [](void* state, HANDLE object, Object& entry) { (*static_cast<Visitor*>(state))(object, entry); }};
}

Tree walk(const std::wstring& root, bool deleteAccess, const WalkPolicy& policy, const WalkLimits& limits = {});

}  // namespace Detail

// deleteAccess also opens every object that is opened with data access with DELETE, so that
// the caller can later delete or rename through the tree's handles.
template <class Authority, class Visitor>
Tree inspectTree(const std::wstring& root, bool deleteAccess, Visitor visitor) {
  return Detail::walk(root, deleteAccess, Detail::walkPolicy<Authority>(visitor));
}

// The inventory admission reads: every file with its content digest.
template <class Authority>
Tree scan(const std::wstring& root, bool deleteAccess) {
  return inspectTree<Authority>(root, deleteAccess, ContentScan{});
}

}  // namespace QuenfoldSetupMaintenance
