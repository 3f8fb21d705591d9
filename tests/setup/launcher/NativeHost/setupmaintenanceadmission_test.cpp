// Admission of the installed product for an upgrade or repair: a whole product built by the
// product tree builder is admitted and gives its seed's release, and every change that no rule
// explains is refused at its own check.
#include "launcher/NativeHost/setupmaintenanceadmission.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "admission_fixture.h"
#include "support/images.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionTest;
using quenfold::testing::Bundle;
using quenfold::testing::checkSite;
using quenfold::testing::gameBundle;
using quenfold::testing::installedSeed;
using quenfold::testing::kBundlesUnit;
using quenfold::testing::kInstallationsUnit;
using quenfold::testing::kTreeUnit;
using quenfold::testing::launcherBundle;
using quenfold::testing::ProductTree;

constexpr const char* kAdmissionUnit = "setup/launcher/NativeHost/setupmaintenanceadmission.cpp";
constexpr const char* kComponentsUnit = "setup/launcher/NativeHost/setupmaintenancecomponents.cpp";
constexpr const char* kInternalUnit = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";
constexpr const char* kUnpinned = "Launcher publisher is not authorized.";

// How a call ended: "" when it returned, "file:line (code)" for an admission failure, the text
// of any other failure.
template <class F>
std::string outcome(F&& call) {
  try {
    call();
  } catch (const Detail::AdmissionFailure& failure) {
    return failure.file + ":" + std::to_string(failure.line) + " (" + std::to_string(failure.code().value()) + ")";
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return {};
}

// The outcome of a refusal at the check whose text is given.
std::string at(const std::string& unit, std::string_view check) {
  const auto site = checkSite(unit, check);
  return site.file + ":" + std::to_string(site.line) + " (13)";
}

class Admission : public AdmissionTest {
 public:
  // Everything a product root may hold: the base with both reservation folders, the world, the
  // tools, committed launcher and game roots and the empty state folder.
  void full() {
    installedProduct().files().directory("state");
  }

  QuenfoldLauncher::VerifiedRelease admitted() {
    const Tree tree = inventory();
    return admit(tree, kRoot, launcherReleasePolicy(), setupReleasePolicy(), pins());
  }
  std::string admission() {
    return outcome([&] { admitted(); });
  }

  // The broker's image re-made: its product name stamped anew, signed by `signer`.
  std::string brokerImage(const std::string& productName, const std::string& signer) {
    const fs::path image = machine() / "broker-image.exe";
    fs::copy_file(quenfold::testing::buildTool("QuenfoldBroker"), image, fs::copy_options::overwrite_existing);
    quenfold::testing::stripSignature(image);
    EXPECT_EQ(quenfold::testing::stampImage(image, {"--string", "ProductName=" + productName}), 0);
    quenfold::testing::signImage(image, signer);
    return quenfold::testing::readBytes(image);
  }
};

TEST_F(Admission, WholeProductAdmitsAndGivesTheSeedRelease) {
  full();
  const auto release = admitted();
  EXPECT_EQ(release.entrypoint, "Quenfold.Launcher.exe");
  EXPECT_EQ(release.releaseSequence, 12);
  EXPECT_EQ(release.buildId, installedSeed().release().buildId);
}

TEST_F(Admission, SmallestProductsAdmit) {
  // Without launcher and game roots, world, tools or state; and a seed below the compiled
  // minimum, which only a new seed must meet.
  product().base(launcherBundle(1));
  EXPECT_EQ(admitted().releaseSequence, 1);
  // Twelve reservation objects: both folders with all five records each.
  // (the base already holds attempt.txt in the first and broker-spki.der in the second).
  for (const auto* record : {"failure.json", "broker.csr.der", "broker-spki.der", "broker-provision-receipt.json"})
    product().reservation("broker/identity-provision-v1", record);
  for (const auto* record : {"attempt.txt", "failure.json", "broker.csr.der", "broker-provision-receipt.json"})
    product().reservation("broker/identity-provision-v2", record);
  EXPECT_EQ(admission(), "");
}

TEST_F(Admission, EveryTamperingIsRefusedAtItsCheck) {
  struct Case {
    const char* name;
    std::function<void(Admission&, ProductTree&)> change;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"StrayRootFile", [](Admission&, ProductTree& p) { p.stray("readme.txt"); },
       at(kAdmissionUnit, "Unknown product objects prevent maintenance")},
      {"FileUnderState", [](Admission&, ProductTree& p) { p.stray("state/notes.txt"); },
       at(kAdmissionUnit, "Unknown product objects prevent maintenance")},
      {"StateIsAFile", [](Admission&, ProductTree& p) { p.remove("state").stray("state"); },
       at(kAdmissionUnit, "Maintenance optional state root")},
      {"UpdateLockByte", [](Admission&, ProductTree& p) { p.rewrite("launcher/update.lock", "x"); },
       at(kBundlesUnit, "Authenticated maintenance payload bytes")},
      {"SeventeenthTemporary",
       [](Admission&, ProductTree& p) {
         for (int i = 0; i < 17; ++i) {
           std::string token(32, '0');
           token[0] = "0123456789abcdef"[i / 16];
           token[1] = "0123456789abcdef"[i % 16];
           p.temporary("game", "current.json", token);
         }
       },
       at(kInstallationsUnit, "Bounded committed installation temporary")},
      {"BrokerMissing", [](Admission&, ProductTree& p) { p.remove("broker/QuenfoldBroker.exe"); },
       at(kTreeUnit, "Required maintenance inventory object")},
      {"BrokerEmpty", [](Admission&, ProductTree& p) { p.rewrite("broker/QuenfoldBroker.exe", ""); },
       at(kAdmissionUnit, "Maintenance broker image")},
      {"BrokerProductName",
       [](Admission& t, ProductTree& p) { p.rewrite("broker/QuenfoldBroker.exe", t.brokerImage("Quenfoldbroker", "publisher")); },
       at(kInternalUnit, "Exact maintenance product role")},
      {"BrokerUnpinnedSigner",
       [](Admission& t, ProductTree& p) { p.rewrite("broker/QuenfoldBroker.exe", t.brokerImage("QuenfoldBroker", "unpinned")); },
       kUnpinned},
      {"WorldWithoutManifest", [](Admission&, ProductTree& p) { p.remove("worlds/drune-local-test/release-manifest.json"); },
       at(kComponentsUnit, "World tree requires signed manifest")},
      {"ToolsWithoutManifest", [](Admission&, ProductTree& p) { p.remove("tools/release-manifest.json"); },
       at(kAdmissionUnit, "Unknown product objects prevent maintenance")},
      {"SeedPayloadByte", [](Admission&, ProductTree& p) { p.rewrite("bootstrap/launcher/payload/data/build.txt", "x"); },
       at(kBundlesUnit, "Authenticated maintenance payload bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    full();
    c.change(*this, product());
    EXPECT_EQ(admission(), c.refused);
  }
}

// The walk already refuses what no reservation may be; admission judges the inventory's records
// again, as it is handed them.
TEST_F(Admission, ReservationRecordsAreJudgedAgain) {
  full();
  struct Case {
    const char* name;
    std::function<void(ObjectMap&)> edit;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"StrayRecord",
       [](ObjectMap& objects) {
         objects.emplace("broker/identity-provision-v2/notes.txt", objects.at("broker/identity-provision-v2/broker-spki.der"));
       },
       at(kAdmissionUnit, "Fixed public reservation inventory")},
      {"RootIsAFile", [](ObjectMap& objects) { objects.at("broker/identity-provision-v1").directory = false; },
       at(kAdmissionUnit, "Fixed public reservation inventory")},
      {"RootMissing", [](ObjectMap& objects) { objects.erase("broker/identity-provision-v1"); },
       at(kTreeUnit, "Required maintenance inventory object")},
      // Keyed so that the reservation rule passes it by, yet found where the root is looked up.
      {"RootIsAFileOutsideTheReservationKeys",
       [](ObjectMap& objects) {
         auto root = objects.extract("broker/identity-provision-v1");
         root.key() = "BROKER/identity-provision-v1";
         root.mapped().directory = false;
         objects.insert(std::move(root));
       },
       at(kAdmissionUnit, "Reservation directory exists")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree = inventory();
    c.edit(tree.objects);
    EXPECT_EQ(outcome([&] { admit(tree, kRoot, launcherReleasePolicy(), setupReleasePolicy(), pins()); }), c.refused);
  }
}

// As many objects as admitted paths is not enough: each inventoried path must be one of them.
// The broker folder is admitted with its image, so a tree without it but with one stray object
// has the admitted set's size.
TEST_F(Admission, InventoryAndAdmittedSetAgreeByName) {
  full();
  Tree tree = inventory();
  ASSERT_EQ(tree.objects.erase("broker"), 1u);
  tree.objects.emplace("readme.txt", tree.objects.at("broker/quenfoldbroker.exe"));
  EXPECT_EQ(outcome([&] { admit(tree, kRoot, launcherReleasePolicy(), setupReleasePolicy(), pins()); }),
            at(kAdmissionUnit, "Exact authenticated maintenance inventory"));
}

TEST_F(Admission, CompiledChannelsMustAgree) {
  product().base(installedSeed());
  auto launcher = launcherReleasePolicy();
  launcher.channel = "launcher-other";
  const Tree tree = inventory();
  EXPECT_EQ(outcome([&] { admit(tree, kRoot, launcher, setupReleasePolicy(), pins()); }),
            at(kAdmissionUnit, "Maintenance compiled channels agree"));
}

}  // namespace
