// A fresh machine with an installed product tree, for the admission tests: the test runs as
// LocalSystem (as the maintenance worker does, and as the writers of the protected state do),
// builds the tree with the product tree builder and inventories it as maintenance does.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setupmaintenancebundles.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setuppins.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/machine_fixture.h"
#include "support/product_tree.h"

namespace quenfold::testing {

inline std::ostream& operator<<(std::ostream& out, const AdmissionSite& site) {
  return out << site.file << ":" << site.line << " code " << site.code;
}

// The launcher seed the admission tests install: release sequence 12, the compiled minimum.
inline const Bundle& installedSeed() {
  static const Bundle seed = launcherBundle(12);
  return seed;
}

class AdmissionTest : public MachineTest {
 public:
  static constexpr const wchar_t* kRoot = ProductTree::kRoot;

  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system");
    product_.emplace(machine());
  }
  void TearDown() override {
    product_.reset();
    MachineTest::TearDown();
  }
  // A fresh machine and product root, for tables whose cases each need their own.
  void renew() {
    TearDown();
    SetUp();
  }

  ProductTree& product() { return *product_; }
  // The installed seed, the world, the tools and committed launcher and game roots.
  ProductTree& installedProduct() {
    return product().base(installedSeed()).world().tools().committed("launcher", launcherBundle(13)).committed("game", gameBundle(2));
  }
  // The inventory maintenance admits: content-hashed, without delete access.
  static QuenfoldSetupMaintenance::Tree inventory() {
    return QuenfoldSetupMaintenance::scan<QuenfoldSetupMaintenance::ProductionAuthority>(kRoot, false);
  }
  static std::span<const std::string_view> pins() { return QuenfoldSetupPins::publisherPins(); }

 private:
  std::optional<ProductTree> product_;
};

// The refusal of the check whose text is given, as an AdmissionFailure of code 13 carries it.
inline std::optional<AdmissionSite> refusal(const std::string& unit, std::string_view check, int occurrence = 0) {
  const CheckSite site = checkSite(unit, check, occurrence);
  return AdmissionSite{site.file, site.line, 13};
}

// The name with its ASCII letters upper-cased: a version id as no writer of this product spells it.
inline std::string upperCase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

inline constexpr const char* kBundlesUnit = "setup/launcher/NativeHost/setupmaintenancebundles.cpp";
inline constexpr const char* kRecordsUnit = "setup/launcher/NativeHost/setupmaintenancerecords.cpp";
inline constexpr const char* kInstallationsUnit = "setup/launcher/NativeHost/setupmaintenanceinstallations.cpp";
inline constexpr const char* kTreeUnit = "setup/launcher/NativeHost/setupmaintenancetree.cpp";

}  // namespace quenfold::testing
