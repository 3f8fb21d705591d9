// A fresh machine with a sealed maintenance root, run as LocalSystem (as the maintenance
// worker is), and Setup images to anchor: the built one, or copies stamped with another file
// version, product name or signer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setuppins.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/sealed_tree.h"
#include "support/signing.h"

namespace quenfold::testing {

// The failure a refusal at `check` of `unit` raises: its site and the code 13.
inline AdmissionSite refusalAt(const char* unit, const char* check) {
  const auto where = checkSite(unit, check);
  return AdmissionSite{where.file, where.line, 13};
}

struct ImageVariant {
  std::string fileVersion;                          // empty: the build's
  std::string productName = "Quenfold.Setup";
  std::string signer = "publisher";
};

// A Setup image at <folder>\Quenfold.Setup.exe on drive C: (outside Program Files); its
// Windows path. The anchor rules look only at the signature, the product name and the bytes,
// so a small program of the build stamped as Quenfold.Setup stands for the (much larger)
// built Setup.
inline std::wstring anchorImage(const std::filesystem::path& machine, const std::string& folder,
                                const ImageVariant& variant = {}) {
  const std::filesystem::path file = onDriveC(machine, folder + "\\Quenfold.Setup.exe");
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::copy_file(std::filesystem::path(QUENFOLD_BUILD_DIR) / "QuenfoldLauncher", file);
  stripSignature(file);
  const std::string version = variant.fileVersion.empty() ? "1.1.0.0" : variant.fileVersion;
  EXPECT_EQ(stampImage(file, {"--file-version", version, "--product-version", version, "--string",
                              "ProductName=" + variant.productName}),
            0);
  signImage(file, variant.signer);
  const std::string windows = folder + "\\Quenfold.Setup.exe";
  return std::wstring(windows.begin(), windows.end());
}

class AnchorTest : public MachineTest {
 public:
  static constexpr const wchar_t* kMaintenanceRoot = L"C:\\Program Files\\QuenfoldMaintenance";

  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system");
    root_.emplace(kMaintenanceRoot);
  }
  void TearDown() override {
    root_.reset();
    MachineTest::TearDown();
  }

  std::span<const std::string_view> pins() const { return QuenfoldSetupPins::publisherPins(); }
  SealedTree& root() { return *root_; }
  std::filesystem::path host(const std::wstring& windowsPath) const {
    std::string narrow(windowsPath.begin(), windowsPath.end());
    return onDriveC(machine(), narrow);
  }

  // A Setup image on drive C: outside Program Files; its Windows path.
  std::wstring image(const ImageVariant& variant = {}) {
    return anchorImage(machine(), "C:\\Images\\" + std::to_string(++images_), variant);
  }

 private:
  std::optional<SealedTree> root_;
  int images_ = 0;
};

}  // namespace quenfold::testing
