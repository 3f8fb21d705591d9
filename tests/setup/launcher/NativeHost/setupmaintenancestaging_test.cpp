// Staging the replacement: what is carried from the installed product and what comes from
// the embedded installation, the refusal of a source that is no longer the inventoried file,
// and the sealed objects of the staging root.
#include "launcher/NativeHost/setupmaintenancestaging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenancepredicates.h"
#include "launcher/NativeHost/setupreservations.h"
#include "replacement_fixture.h"
#include "src/client/launchertext.h"
#include "support/probe_process.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::admissionSite;
using quenfold::testing::refusal;
using quenfold::testing::ReplacementTest;
using quenfold::testing::sha256Hex;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenancestaging.cpp";
constexpr const char* kHelpers = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";

TEST(StagingTables, CarriedKeys) {
  struct Case {
    const char* key;
    bool withState, withoutState;
  };
  const Case cases[] = {
      {"", false, false},
      {"broker", false, false},
      {"broker/quenfoldbroker.exe", false, false},
      {"broker/identity-provision-v1/attempt.txt", false, false},
      {"bootstrap", false, false},
      {"bootstrap/launcher/release-manifest.json", false, false},
      {"launcher", true, false},
      {"launcher/current.json", true, false},
      {"launcher/versions/1/quenfold.launcher.exe", true, false},
      {"game", true, true},
      {"game/current.json", true, true},
      {"worlds/drune-local-test/roveradavodur.exe", true, true},
      {"tools", true, true},
      {"brokerage", true, true},
      {"bootstrapped/x", true, true},
      {"launchers/x", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Detail::carried(c.key, true), c.withState) << c.key;
    EXPECT_EQ(Detail::carried(c.key, false), c.withoutState) << c.key;
  }
}

TEST(StagingTables, EmbeddedForms) {
  const std::pair<const char*, bool> cases[] = {
      {"broker/quenfoldbroker.exe", true},
      {"bootstrap/launcher/release-manifest.json", true},
      {"bootstrap/launcher/release-manifest.sig", true},
      {"bootstrap/launcher/payload/quenfold.launcher.exe", true},
      {"bootstrap/launcher/payload/sub/data.bin", true},
      {"bootstrap/launcher/payload/", false},
      {"bootstrap/launcher/payload", false},
      {"bootstrap/launcher/other.json", false},
      {"broker/identity-provision-v1/attempt.txt", false},
      {"broker/quenfoldbroker.dll", false},
      {"state/installation.json", false},
      {"launcher/current.json", false},
  };
  for (const auto& [path, fixed] : cases) EXPECT_EQ(Detail::embeddedForm(path), fixed) << path;
}

class Staging : public ReplacementTest {
 protected:
  Tree retained() { return scan<ProductionAuthority>(kRoot, true); }
  Tree stageFrom(const Tree& retained, const std::map<std::string, std::string>& files, HANDLE parent = nullptr) {
    return stage<ProductionAuthority, ProductionCreation>(retained, kStaging, archive(files), parent,
                                                          QuenfoldSetupComponents::Scope::Base);
  }
};

// The staged root is the embedded installation, the reservations and every carried object of
// the product, each with the bytes of its source; the product root is left as it was.
TEST_F(Staging, ReplacementIsTheInstallationPlusTheCarriedRoots) {
  buildProduct();
  const auto files = installation();
  const Tree product = retained();
  const Tree staged = stageFrom(product, files);

  std::map<std::string, std::string> expected;  // folded key -> digest ("" for a folder)
  for (const auto& [key, object] : product.objects)
    if (Detail::carried(key, true) || underReservation(key)) expected[key] = object.digest;
  expected[""] = "";
  for (const auto& [path, bytes] : files) {
    const std::string key = QuenfoldLauncher::lowerAscii(path);
    expected[key] = sha256Hex(bytes);
    for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
      expected[key.substr(0, slash)] = "";
  }
  std::map<std::string, std::string> found;
  for (const auto& [key, object] : staged.objects) found[key] = object.digest;
  EXPECT_EQ(found, expected);
  for (const char* key : {"launcher/current.json", "game/initial-install.json", "worlds/drune-local-test/roveradavodur.exe",
                          "tools/release-manifest.json", "broker/identity-provision-v2/broker-spki.der"})
    EXPECT_TRUE(staged.objects.contains(key)) << key;
  EXPECT_NE(staged.at("broker/quenfoldbroker.exe").digest, product.at("broker/quenfoldbroker.exe").digest);

  EXPECT_NO_THROW(matches(scan<ProductionAuthority>(kRoot, false), product.objects, false));
}

TEST_F(Staging, ALauncherWithoutItsStateIsNotCarried) {
  product().base().firstLauncherUnpublished().committed("game", quenfold::testing::gameBundle(2));
  const Tree product = retained();
  ASSERT_TRUE(product.objects.contains("launcher/update.lock"));
  const Tree staged = stageFrom(product, installation());
  for (const auto& [key, object] : staged.objects) EXPECT_FALSE(key == "launcher" || key.starts_with("launcher/")) << key;
  EXPECT_TRUE(staged.objects.contains("game/current.json"));
}

// The staging root, a carried folder and file, a folder made for the embedded files and an
// embedded file all carry the sealed descriptors maintenance gives what it creates.
TEST_F(Staging, EveryStagedObjectIsSealed) {
  buildProduct();
  const Tree staged = stageFrom(retained(), installation());
  createDirectory(L"C:\\Program Files\\Sealed");
  const auto referenceFile = createFile(L"C:\\Program Files\\Sealed\\file");
  const auto referenceFolder = Detail::open(L"C:\\Program Files\\Sealed", true, READ_CONTROL, FILE_SHARE_READ);
  const auto folderSecurity = QuenfoldSetupReservations::security(referenceFolder.get());
  const auto fileSecurity = QuenfoldSetupReservations::security(referenceFile.get());
  for (const char* key : {"", "launcher", "launcher/current.json", "bootstrap/launcher/payload",
                          "bootstrap/launcher/payload/quenfold.launcher.exe", "broker/quenfoldbroker.exe"}) {
    const Object& object = staged.at(key);
    const std::wstring path = QuenfoldLauncher::joinPath(kStaging, Detail::wideName(object.name));
    const auto handle = Detail::open(path, object.directory, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_TRUE(QuenfoldSetupReservations::sameSecurity(QuenfoldSetupReservations::security(handle.get()),
                                                        object.directory ? folderSecurity : fileSecurity))
        << key;
  }
}

// A carried source that is no longer the inventoried single-link file stops the copy at its
// check; the product root keeps what it had.
TEST_F(Staging, ASourceThatChangedAfterTheInventoryIsRefused) {
  const std::string carried = "launcher/current.json";
  struct Case {
    const char* name;
    std::function<void(quenfold::testing::ProductTree&)> change;
    std::optional<AdmissionSite> expected;
  };
  const std::vector<Case> cases = {
      {"Replaced", [&](auto& p) { p.newIdentity(carried); }, refusal(kUnit, "Retained upgrade source identity")},
      // The pinned file moved aside (its handles share delete) and a link put in its place.
      {"SymbolicLink",
       [&](auto& p) {
         std::filesystem::rename(p.host(carried), p.host("launcher/moved.json"));
         p.symbolicLink(carried, "launcher/update.lock");
       },
       refusal(kHelpers, "Physical single-link maintenance object")},
      {"HardLink", [&](auto& p) { p.hardLink(carried, "game/second.json"); },
       refusal(kHelpers, "Physical single-link maintenance object")},
  };
  for (const auto& c : cases) {
    renew();
    buildProduct();
    const Tree product = retained();
    c.change(this->product());
    EXPECT_EQ(admissionSite([&] { stageFrom(product, installation()); }), c.expected) << c.name;
    EXPECT_TRUE(Detail::absent(QuenfoldLauncher::joinPath(kStaging, L"launcher\\current.json"))) << c.name;
  }
}

TEST_F(Staging, AnEndedParentStopsTheCopyBeforeAnyFile) {
  buildProduct();
  const Tree product = retained();
  const QuenfoldLauncher::Handle parent{quenfold::testing::exitedProbe()};
  const auto failure = admissionSite([&] { stageFrom(product, installation(), parent.get()); });
  EXPECT_EQ(failure, (AdmissionSite{"setupmaintenanceinternal.cpp",
                                    quenfold::testing::checkSite(kHelpers, "Maintenance parent exited").line, 1223}));
  EXPECT_TRUE(Detail::absent(QuenfoldLauncher::joinPath(kStaging, L"launcher")));
}

// Embedded entries: a letter-case variant of a fixed form is written as stored, an empty entry
// is created, and an entry outside the fixed forms stops staging before it is written.
TEST_F(Staging, EmbeddedEntriesHoldTheirFixedForms) {
  product().base();
  auto files = installation();
  const std::string image = files.at("broker/QuenfoldBroker.exe");
  files.erase("broker/QuenfoldBroker.exe");
  files["Broker/QUENFOLDBROKER.EXE"] = image;
  files["bootstrap/launcher/payload/empty.dat"] = "";
  {
    const Tree staged = stageFrom(retained(), files);
    EXPECT_EQ(staged.at("broker/quenfoldbroker.exe").name, "broker/QUENFOLDBROKER.EXE");
    EXPECT_EQ(staged.at("broker/quenfoldbroker.exe").digest, sha256Hex(image));
    EXPECT_EQ(staged.at("bootstrap/launcher/payload/empty.dat").size, 0u);
  }

  renew();
  product().base();
  files = installation();
  files["state/installation.json"] = "{}";
  EXPECT_EQ(admissionSite([&] { stageFrom(retained(), files); }), refusal(kUnit, "Fixed replacement installation scope"));
  EXPECT_FALSE(Detail::absent(QuenfoldLauncher::joinPath(kStaging, L"broker\\QuenfoldBroker.exe")))
      << "entries before the refused one stay written";
  EXPECT_TRUE(Detail::absent(QuenfoldLauncher::joinPath(kStaging, L"state")));
}

}  // namespace
