// Sealed trees on the current machine for the inventory tests: folders and files created the
// way the maintenance code creates them (owner SYSTEM, a protected DACL the machine storage
// authority accepts), or with a descriptor of the test's choosing. Missing parents are
// created sealed, parents before children.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

namespace quenfold::testing {

class SealedTree {
 public:
  // Creates the root folder; its parent must exist.
  explicit SealedTree(std::wstring root, const std::wstring& sddl = {});
  // The tree of a root folder that exists already; the root is left as it is.
  static SealedTree existing(std::wstring root);

  // An empty sddl seals the object as maintenance does.
  SealedTree& directory(const std::string& relative, const std::wstring& sddl = {});
  SealedTree& file(const std::string& relative, const std::string& bytes, const std::wstring& sddl = {});

  const std::wstring& root() const { return root_; }
  // The Windows path of a '/'-separated relative path.
  std::wstring path(const std::string& relative) const;

 private:
  SealedTree(std::wstring root, std::true_type) : root_(std::move(root)) {}
  void parents(const std::string& relative);
  std::wstring root_;
};

// The exact descriptor of a broker reservation folder or record.
std::wstring reservationSddl(bool directory);

}  // namespace quenfold::testing
