// An installed product and the replacement of it, for the tests of staging, the commit and
// the cleanup: a product built by the product tree builder, a payload archive whose
// "installation/" part is the embedded installation, and the journal inventories a
// transaction records once its replacement is staged.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "admission_fixture.h"
#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupmaintenancejournal.h"
#include "launcher/NativeHost/setupmaintenancestaging.h"
#include "support/payload_archive.h"
#include "support/product_tree.h"

namespace quenfold::testing {

class ReplacementTest : public AdmissionTest {
 public:
  static constexpr const wchar_t* kStaging = L"C:\\Program Files\\QuenfoldMaintenance-new-{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}";
  static constexpr const wchar_t* kBackup = L"C:\\Program Files\\QuenfoldMaintenance-old-{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}";

  // The embedded installation: a rebuilt broker image and a newer launcher seed, by path
  // below "installation/" as stored.
  std::map<std::string, std::string> installation() const {
    std::map<std::string, std::string> files{{"broker/QuenfoldBroker.exe", signedImage("QuenfoldBroker.exe") + "rebuilt"}};
    const Bundle seed = launcherBundle(14);
    files["bootstrap/launcher/release-manifest.json"] = seed.manifest.text;
    files["bootstrap/launcher/release-manifest.sig"] =
        std::string(seed.manifest.signature.begin(), seed.manifest.signature.end());
    for (const auto& [path, bytes] : seed.files) files["bootstrap/launcher/payload/" + path] = bytes;
    return files;
  }

  // The checked archive of the Setup files and these installation files; it stays valid
  // until the next call.
  const QuenfoldSetupArchive::Archive& archive(const std::map<std::string, std::string>& files) {
    ArchiveBuilder builder = ArchiveBuilder::withSetupFiles();
    for (const auto& [path, bytes] : files) builder.add("installation/" + path, bytes);
    archiveBytes_ = builder.bytes();
    archive_ = QuenfoldSetupArchive::inspect(byteView(archiveBytes_));
    return *archive_;
  }

  // A product with broker, seed, both reservation generations, world and tools, a committed
  // launcher root (with current.json) and a first game installation.
  void buildProduct() {
    product()
        .base()
        .world()
        .tools()
        .committed("launcher", launcherBundle(13))
        .firstGame(gameBundle(2), std::string(32, 'a'));
  }

  // The journal of a transaction whose replacement is staged: the product's inventory as
  // `old`, the staged root's as `replacement`. No handle stays open.
  QuenfoldSetupMaintenance::Journal stageJournal() {
    using namespace QuenfoldSetupMaintenance;
    Journal journal;
    journal.id = L"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}";
    journal.package = std::string(64, 'f');
    const Tree retained = scan<ProductionAuthority>(kRoot, true);
    const Tree staged = stage<ProductionAuthority, ProductionCreation>(retained, kStaging, archive(installation()),
                                                                      nullptr, QuenfoldSetupComponents::Scope::Base);
    journal.old = retained.objects;
    journal.replacement = staged.objects;
    return journal;
  }

 private:
  std::string archiveBytes_;
  std::optional<QuenfoldSetupArchive::Archive> archive_;
};

}  // namespace quenfold::testing
