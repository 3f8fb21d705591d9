// A fresh machine with a sealed product tree, for the inventory tests: the test runs as
// LocalSystem (as the maintenance worker does) and reaches the tree both through the stand-in
// and, for hostile changes Windows callers could not make, through the host file system.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/handles.h"
#include "launcher/NativeHost/hostfailures.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/sealed_tree.h"

namespace quenfold::testing {

class InventoryTest : public MachineTest {
 public:
  static constexpr const wchar_t* kRoot = L"C:\\Program Files\\Quenfold";

  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system");
    tree_.emplace(kRoot);
    baseline_ = standin::openHandleCount();
  }
  void TearDown() override {
    tree_.reset();
    MachineTest::TearDown();
  }

  using MachineTest::machine;
  SealedTree& tree() { return *tree_; }
  // The host path of a relative path of the tree.
  std::filesystem::path host(const std::string& relative = {}) const {
    auto path = machine() / "c" / "Program Files" / "Quenfold";
    return relative.empty() ? path : path / relative;
  }
  // Handles the test process holds beyond those it held when the tree was built.
  std::size_t extraHandles() const { return standin::openHandleCount() - baseline_; }

 private:
  std::optional<SealedTree> tree_;
  std::size_t baseline_ = 0;
};

// The site of a maintenance failure raised by f (empty when f returned).
template <class F>
CheckSite inventorySite(F&& f) {
  return failureSite<QuenfoldSetupMaintenance::Detail::AdmissionFailure>(std::forward<F>(f));
}

}  // namespace quenfold::testing
