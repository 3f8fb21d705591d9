// The local world and tools inside an installed product: their admission, the refusal to
// uninstall a product that carries them, and the rule that an install-mode replacement carries
// them over byte for byte.
#include "launcher/NativeHost/setupmaintenancecomponents.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "admission_fixture.h"
#include "support/images.h"
#include "support/signing.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::AdmissionTest;
using quenfold::testing::admissionSite;
using quenfold::testing::Bundle;
using quenfold::testing::kBundlesUnit;
using quenfold::testing::kTreeUnit;
using quenfold::testing::ProductTree;
using quenfold::testing::refusal;
using quenfold::testing::withListed;
using quenfold::testing::worldRelease;
using QuenfoldSetupComponents::Scope;

constexpr const char* kComponentsUnit = "setup/launcher/NativeHost/setupmaintenancecomponents.cpp";

std::optional<AdmissionSite> refusedAt(const char* check) { return refusal(kComponentsUnit, check); }

class Components : public AdmissionTest {
 protected:
  // The world and the tools admitted as the product admission does; every component object of
  // the inventory must be admitted, and nothing else.
  std::optional<AdmissionSite> admitComponents() {
    const Tree tree = inventory();
    AdmittedSet admitted{""};
    auto site = admissionSite([&] {
      admitWorld(tree, setupReleasePolicy(), admitted, pins());
      admitTools(tree, setupReleasePolicy(), admitted, pins());
    });
    if (site) return site;
    for (const auto& [path, object] : tree.objects) {
      EXPECT_EQ(admitted.contains(path), path.empty() || componentPath(path)) << path;
    }
    EXPECT_EQ(admitted.size(), tree.objects.size());
    return std::nullopt;
  }
};

TEST_F(Components, WorldAndToolsAreAdmittedWhole) {
  product().world().tools();
  EXPECT_EQ(admitComponents(), std::nullopt);
  // The TLS host is proved by its listed bytes alone: it is no signed image.
  renew();
  product().world(withListed(worldRelease(), "tls/Quenfold.WorldTls.Host.exe", "unsigned tls host"));
  EXPECT_EQ(admitComponents(), std::nullopt);
  renew();
  EXPECT_EQ(admitComponents(), std::nullopt);
}

TEST_F(Components, WorldRefusalsAtTheirChecks) {
  struct Case {
    const char* name;
    std::function<void(ProductTree&)> build;
    std::optional<AdmissionSite> refused;
  };
  const std::vector<Case> cases = {
      {"WorldsWithoutManifest", [](ProductTree& p) { p.files().directory("worlds"); },
       refusedAt("World tree requires signed manifest")},
      {"DataFileNotCritical",
       [](ProductTree& p) { p.world(withListed(worldRelease(), "data/world.xml", "<world/>", false)); },
       refusedAt("Fixed signed world runtime file")},
      {"LogUnderDataFolder",
       [](ProductTree& p) { p.world(withListed(worldRelease(), "data/logs/run.xml", "<log/>")); },
       refusedAt("Fixed signed world runtime file")},
      {"EntrypointIsAnotherImage",
       [](ProductTree& p) {
         p.world(quenfold::testing::withManifest(withListed(worldRelease(), "tls/Quenfold.WorldTls.Host.exe", "tls host"),
                                                 [](auto& d) { d["entrypoint"] = "tls/Quenfold.WorldTls.Host.exe"; }));
       },
       refusedAt("Signed local-world role")},
      {"EmptyWorldImage", [](ProductTree& p) { p.world(withListed(worldRelease(), "roveradavodur.exe", "")); },
       refusedAt("Nonempty signed world image")},
      {"DataFileChanged", [](ProductTree& p) { p.world().rewrite("worlds/drune-local-test/data/world.xml", "<w/>"); },
       refusal(kBundlesUnit, "Authenticated maintenance payload bytes")},
      {"DataFileMissing", [](ProductTree& p) { p.world().remove("worlds/drune-local-test/data/world.xml"); },
       refusal(kTreeUnit, "Required maintenance inventory object")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    c.build(product());
    EXPECT_EQ(admitComponents(), c.refused);
  }
}

TEST_F(Components, OnlyTheWorldImageGoesThroughThePublisherCheck) {
  const std::filesystem::path image = machine() / "unpinned.exe";
  quenfold::testing::writeBytes(image, quenfold::testing::signedImage("roveradavodur.exe"));
  quenfold::testing::signImage(image, "unpinned");
  product().world(withListed(worldRelease(), "roveradavodur.exe", quenfold::testing::readBytes(image)));
  try {
    admitComponents();
    FAIL() << "an unpinned world image was admitted";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Launcher publisher is not authorized.");
  }
}

TEST_F(Components, ToolsDeleteNothingAndWithoutManifestStayUnadmitted) {
  auto deleting = quenfold::testing::withManifest(quenfold::testing::toolsRelease(), [](nlohmann::ordered_json& d) {
    d["delete"] = nlohmann::ordered_json::array({"Quenfold.Old.dll"});
  });
  product().tools(deleting);
  try {
    admitComponents();
    FAIL() << "a tools release that deletes was admitted";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "World runtime cannot delete external objects");
  }

  renew();
  product().tools().remove("tools/release-manifest.json");
  const Tree tree = inventory();
  AdmittedSet admitted{""};
  admitTools(tree, setupReleasePolicy(), admitted, pins());
  EXPECT_EQ(admitted, AdmittedSet{""});
}

TEST_F(Components, UninstallRefusesAProductWithLocalComponents) {
  struct Case {
    const char* name;
    std::function<void(ProductTree&)> build;
    Mode mode;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"ToolsUninstall", [](ProductTree& p) { p.tools(); }, Mode::Uninstall, true},
      {"WorldUninstall", [](ProductTree& p) { p.world(); }, Mode::Uninstall, true},
      {"ToolsInstall", [](ProductTree& p) { p.world().tools(); }, Mode::Install, false},
      {"BareUninstall", [](ProductTree&) {}, Mode::Uninstall, false},
  };
  const auto refused = refusedAt("Player uninstall cannot remove separately maintained local components");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    c.build(product());
    const Tree tree = inventory();
    for (const bool service : {false, true}) {
      const auto site = admissionSite([&] { requireComponentContext(tree, c.mode, Scope::Base, service); });
      EXPECT_EQ(site, c.refused ? refused : std::nullopt);
    }
  }
}

// Inventories as records (no handles): the transition compares recorded objects only.
Tree recorded(std::initializer_list<std::pair<std::string, Object>> objects) {
  Tree tree;
  for (const auto& [path, object] : objects) tree.objects.emplace(path, object);
  return tree;
}

Object fileOf(std::uint64_t size, char digit, std::uint32_t index) {
  Object object;
  object.size = size;
  object.digest = std::string(64, digit);
  object.identity.fileIndexLow = index;
  return object;
}

Object folder(std::uint32_t index) {
  Object object;
  object.directory = true;
  object.identity.fileIndexLow = index;
  return object;
}

TEST(ComponentTransition, TheReplacementCarriesComponentsOverByteForByte) {
  const Tree installed = recorded({{"", folder(1)},
                                   {"tools", folder(2)},
                                   {"tools/a.dll", fileOf(3, 'a', 3)},
                                   {"worlds", folder(4)},
                                   {"worlds/drune-local-test", folder(5)},
                                   {"bootstrap", folder(6)}});
  struct Case {
    const char* name;
    std::function<void(Tree&)> change;
    std::optional<AdmissionSite> refused;
  };
  const std::vector<Case> cases = {
      {"CopiesWithNewIdentities", [](Tree&) {}, std::nullopt},
      {"BaseChangedFreely", [](Tree& t) { t.objects.erase("bootstrap"); }, std::nullopt},
      {"ChangedByte", [](Tree& t) { t.objects["tools/a.dll"].digest = std::string(64, 'b'); },
       refusedAt("Component maintenance preserves every unrelated byte")},
      {"FolderBecameFile", [](Tree& t) { t.objects["worlds/drune-local-test"] = fileOf(0, '0', 9); },
       refusedAt("Component maintenance preserves every unrelated byte")},
      {"LeftOut", [](Tree& t) { t.objects.erase("tools/a.dll"); },
       refusal(kTreeUnit, "Required maintenance inventory object")},
      {"Added", [](Tree& t) { t.objects.emplace("tools/b.dll", fileOf(1, 'c', 20)); },
       refusedAt("Component cannot introduce unrelated objects")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree staged;
    for (const auto& [path, object] : installed.objects) {
      Object copy = object;
      copy.identity.fileIndexLow += 100;
      staged.objects.emplace(path, copy);
    }
    c.change(staged);
    EXPECT_EQ(admissionSite([&] { requireComponentTransition(installed, staged, Scope::Base); }), c.refused);
  }
}

// The components scope: only an install on a product that has the local world, the tools and the
// broker service may run; no replacement is ever staged in it.
TEST(ComponentContext, TheComponentsScopeNeedsTheWholeLocalEnvironment) {
  const auto environment = [](bool tools) {
    Tree tree = recorded({{"", folder(1)},
                          {"tools", folder(2)},
                          {"worlds", folder(4)},
                          {"worlds/drune-local-test", folder(5)},
                          {"worlds/drune-local-test/release-manifest.json", fileOf(3, 'b', 6)}});
    if (tools) tree.objects.emplace("tools/release-manifest.json", fileOf(3, 'a', 3));
    return tree;
  };
  const Tree both = environment(true);
  const Tree worldOnly = environment(false);
  const auto local = refusedAt("Local maintenance requires an existing admitted local environment and broker");
  struct Case {
    const char* name;
    const Tree* tree;
    Mode mode;
    bool broker;
    std::optional<AdmissionSite> refused;
  };
  const std::vector<Case> cases = {
      {"InstallWithBoth", &both, Mode::Install, true, std::nullopt},
      {"WithoutBroker", &both, Mode::Install, false, local},
      {"WithoutTools", &worldOnly, Mode::Install, true, local},
      {"Uninstall", &both, Mode::Uninstall, true, local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admissionSite([&] { requireComponentContext(*c.tree, c.mode, Scope::Components, c.broker); }),
              c.refused);
  }
  EXPECT_EQ(admissionSite([&] { requireComponentTransition(both, both, Scope::Components); }),
            refusedAt("Component transition of the base scope only"));
}

}  // namespace
