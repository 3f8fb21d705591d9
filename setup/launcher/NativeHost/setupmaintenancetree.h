// An inventory: everything the maintenance code knows about one directory tree, with one open
// handle per object that pins it until the inventory is destroyed. The handles deny write
// sharing, so nobody can rewrite an inventoried file, and each object's identity proves that a
// later open by path reaches the same object. Only the walk and re-acquisition build trees
// with handles; journals build objects without them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldSetupMaintenance {

struct Object {
  std::string name;  // relative to the root as found on disk, '/'-separated; "" for the root
  bool directory = false;
  std::uint64_t size = 0;  // 0 for a directory
  std::string digest;      // empty or 64 lower-case hex digits; always empty for a directory
  Detail::Identity identity;
  bool hashed = true;  // false when the digest was taken from a version record, not the content
};

// Byte order of inventory paths with only 'A' to 'Z' folded; bytes of 0x80 and above compare as
// they are. Two names are equivalent exactly when they differ only in ASCII letter case.
struct PathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using ObjectMap = std::map<std::string, Object, PathLess>;

class Tree {
 public:
  Tree() = default;
  Tree(Tree&& other) noexcept;
  Tree& operator=(Tree&& other) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() = default;  // the handles close before the objects and the root are freed

  // The object whose key is equivalent to the path; an absent path fails.
  const Object& at(const std::string& path) const;
  // The whole content of a content-hashed file of the tree, opened anew and proved to be the
  // inventoried object and content. For small metadata files only: it is read into memory.
  std::vector<std::uint8_t> bytes(const std::string& path, std::uint64_t limit) const;

  std::wstring root;
  ObjectMap objects;
  // One per object, in the order the objects were finished; each in its own allocation so
  // that a handle's address stays put while the walk appends.
  std::vector<std::unique_ptr<QuenfoldLauncher::Handle>> handles;
};

// Placed by the walk on the tree it builds: unless committed, it closes every handle of the
// tree and erases its objects, so that nothing of a failed walk stays pinned.
struct TreeRollback {
  explicit TreeRollback(Tree* tree) noexcept : tree(tree) {}
  TreeRollback(const TreeRollback&) = delete;
  TreeRollback& operator=(const TreeRollback&) = delete;
  ~TreeRollback();

  Tree* tree;
  bool committed = false;
};

namespace Detail {
// A file-system name in the narrow (ANSI) form and back. A name the code page cannot carry
// fails with the conversion's system error.
std::string narrowName(std::wstring_view name);
std::wstring wideName(std::string_view name);
}  // namespace Detail

}  // namespace QuenfoldSetupMaintenance
