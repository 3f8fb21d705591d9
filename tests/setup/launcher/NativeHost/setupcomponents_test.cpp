#include "launcher/NativeHost/setupcomponents.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/NativeHost/setuptools.h"
#include "support/payload_archive.h"
#include "support/release_sites.h"

namespace {
using quenfold::testing::ArchiveBuilder;
using quenfold::testing::byteView;
using quenfold::testing::releaseFailureSite;
using quenfold::testing::ReleaseSite;
using quenfold::testing::RuleSites;
using QuenfoldSetupComponents::Scope;

const std::string kWorld = "installation/worlds/drune-local-test/";

// The archive-root Setup files and the given "installation/" names.
ArchiveBuilder archiveWith(const std::vector<std::string>& installation) {
  auto builder = ArchiveBuilder::withSetupFiles();
  for (const auto& name : installation) builder.add("installation/" + name);
  return builder;
}

std::optional<ReleaseSite> refusal(const ArchiveBuilder& builder, Scope scope) {
  const std::string bytes = builder.bytes();
  const auto archive = QuenfoldSetupArchive::inspect(byteView(bytes));
  return releaseFailureSite([&] { QuenfoldSetupComponents::requireArchive(archive, scope); });
}

const std::vector<std::string> kBase = {"bootstrap/launcher/release-manifest.json", "bootstrap/launcher/Quenfold.exe",
                                        "broker/QuenfoldBroker.exe"};
const std::vector<std::string> kComponents = {
    "worlds/drune-local-test/release-manifest.json", "worlds/drune-local-test/release-manifest.sig",
    "worlds/drune-local-test/roveradavodur.exe",     "worlds/drune-local-test/data/map.otbm",
    "tools/release-manifest.json",                   "tools/release-manifest.sig",
    "tools/Quenfold.Lot1.Provisioner.exe"};

std::vector<std::string> plus(std::vector<std::string> names, const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

TEST(ComponentFiles, WorldAndToolsPredicates) {
  const std::string w = "worlds/drune-local-test/";
  const std::vector<std::pair<std::string, bool>> world = {
      {w + "data/map.otbm", true},
      {w + "data-global/x/y.lua", true},
      {w + "data-crystal/a.xml", true},
      {w + "data/items.dat", true},
      {w + "data/a.b.json", true},
      {w + "tls/quenfold.worldtls.core.dll", true},
      {w + "roveradavodur.exe", true},
      {w + "license", true},
      {w + "data/logs/a.json", false},
      {w + "data-global/logs/x.lua", false},
      {w + "data/map.OTBM", false},
      {w + "data/readme.txt", false},
      {w + "data/noextension", false},
      {w + "data/map.otbm.bak", false},
      {w + "roveradavodur.dll", false},
      {w + "data", false},
      {w + "other/map.otbm", false},
      {"worlds/other/license", false},
      {"worlds/drune-local-test", false},
  };
  for (const auto& [path, expected] : world) EXPECT_EQ(QuenfoldSetupComponents::worldFile(path), expected) << path;

  const std::vector<std::pair<std::string, bool>> tools = {
      {"tools/Quenfold.Lot1.Provisioner.dll", true},
      {"tools/Quenfold.Lot1.Provisioner.runtimeconfig.json", true},
      {"tools/release-manifest.sig", true},
      {"tools/quenfold.lot1.provisioner.dll", false},
      {"tools/other.txt", false},
      {"tools/sub/Quenfold.Lot1.Provisioner.dll", false},
      {"Quenfold.Lot1.Provisioner.dll", false},
      {"TOOLS/release-manifest.json", false},
  };
  for (const auto& [path, expected] : tools) EXPECT_EQ(QuenfoldSetupComponents::toolsFile(path), expected) << path;
}

TEST(ComponentArchive, AcceptsWhatEachScopeAllows) {
  EXPECT_EQ(refusal(archiveWith(kBase), Scope::Base), std::nullopt);
  EXPECT_EQ(refusal(archiveWith(plus(kBase, {"worldsmith.txt", "toolset/a", "Worlds.txt"})), Scope::Base), std::nullopt);
  EXPECT_EQ(refusal(archiveWith(kComponents), Scope::Components), std::nullopt);
  // Archive-root entries are not looked at in either scope.
  EXPECT_EQ(refusal(archiveWith(kComponents).add("broker/x").add("worlds/y"), Scope::Components), std::nullopt);
  EXPECT_EQ(refusal(archiveWith(kBase).add("worlds/y").add("tools/z"), Scope::Base), std::nullopt);
}

TEST(ComponentArchive, RefusesEachBrokenRuleAtASiteOfItsOwn) {
  struct Case {
    const char* rule;
    Scope scope;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"base folder", Scope::Base, plus(kBase, {"Worlds/x"})},
      {"base folder", Scope::Base, plus(kBase, {"TOOLS/y"})},
      {"base folder", Scope::Base, plus(kBase, {"tools"})},
      {"base folder", Scope::Base, plus(kBase, {"worlds"})},
      {"base manifests", Scope::Base, {"bootstrap/launcher/Quenfold.exe", "broker/QuenfoldBroker.exe"}},
      {"base manifests", Scope::Base, {"bootstrap/launcher/Release-Manifest.json"}},
      {"component files", Scope::Components, plus(kComponents, {"broker/x"})},
      {"component files", Scope::Components, plus(kComponents, {"bootstrap/launcher/release-manifest.json"})},
      {"component files", Scope::Components, plus(kComponents, {"worlds/drune-local-test/data/logs/a.json"})},
      {"component manifests", Scope::Components, {"tools/release-manifest.json", "tools/release-manifest.sig"}},
      {"component manifests", Scope::Components,
       {"worlds/drune-local-test/release-manifest.json", "worlds/drune-local-test/license"}},
  };
  RuleSites sites;
  for (const auto& c : cases) {
    const auto site = refusal(archiveWith(c.names), c.scope);
    ASSERT_TRUE(site.has_value()) << c.rule << " " << c.names.back();
    EXPECT_EQ(site->file, "setupcomponents.cpp");
    sites.record(c.rule, *site, c.names.back());
  }
  sites.expectDistinct();
}

TEST(ComponentArchive, BaseScopeRefusesAComponentManifestBesideTheBootstrapOne) {
  // installation/tools/release-manifest.json breaks the folder rule before the manifest rule.
  EXPECT_TRUE(refusal(archiveWith(plus(kBase, {"tools/release-manifest.json"})), Scope::Base).has_value());
}

TEST(ComponentArchive, HasWorldComparesTheManifestNameExactly) {
  auto has = [](const std::vector<std::string>& names) {
    const std::string bytes = archiveWith(names).bytes();
    return QuenfoldSetupComponents::hasWorld(QuenfoldSetupArchive::inspect(byteView(bytes)).entries);
  };
  EXPECT_TRUE(has(kComponents));
  EXPECT_FALSE(has(kBase));
  EXPECT_FALSE(has({"worlds/drune-local-test/Release-Manifest.json"}));
  const std::string bytes = ArchiveBuilder::withSetupFiles().add("worlds/drune-local-test/release-manifest.json").bytes();
  EXPECT_FALSE(QuenfoldSetupComponents::hasWorld(QuenfoldSetupArchive::inspect(byteView(bytes)).entries));
}

TEST(ComponentPolicies, PrefixTheSetupPolicysChannelAndKeepTheRest) {
  const auto base = setupReleasePolicy();
  const auto world = QuenfoldSetupComponents::worldPolicy(base);
  const auto tools = QuenfoldSetupComponents::toolsPolicy(setupReleasePolicy());
  EXPECT_EQ(world.channel, "world-closed-pilot");
  EXPECT_EQ(tools.channel, "tools-closed-pilot");
  for (const auto* policy : {&world, &tools}) {
    EXPECT_EQ(policy->launcherVersion, (std::array<std::int32_t, 3>{1, 1, 0}));
    EXPECT_EQ(policy->minimumSequence, 1);
    ASSERT_EQ(policy->keys.size(), 2u);
    EXPECT_EQ(policy->keys.at("pilot-1").publicKey, base.keys.at("pilot-1").publicKey);
    EXPECT_EQ(policy->keys.at("pilot-2").publicKey, base.keys.at("pilot-2").publicKey);
    EXPECT_FALSE(policy->keys.at("pilot-1").revoked);
  }
  EXPECT_EQ(base.channel, "closed-pilot");
}

TEST(ComponentManifests, RequireNoWorldDeletes) {
  auto check = [](const std::string& text) {
    QuenfoldSetupComponents::requireNoWorldDeletes(byteView(text));
  };
  EXPECT_NO_THROW(check(R"({"delete": [], "files": []})"));
  for (const char* text : {R"({"delete": ["worlds/x"]})", R"({"delete": {}})", R"({"delete": null})"}) {
    try {
      check(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), "World runtime cannot delete external objects") << text;
    }
  }
  EXPECT_THROW(check(R"({"files": []})"), nlohmann::json::out_of_range);
  EXPECT_THROW(check(R"({"delete": [] /* note */})"), nlohmann::json::parse_error);
}

// The installed manifest is read before its signature is checked: it gets the release
// reader's depth bound, so a deep nest is refused at once instead of being built.
TEST(ComponentManifests, RequireNoWorldDeletesBoundsTheDepth) {
  const std::string nested = R"({"delete": [], "x": )" + std::string(1000, '[') + std::string(1000, ']') + "}";
  const std::string open = std::string(QuenfoldLauncher::kReleaseManifestMaxBytes, '[');
  for (const std::string* text : {&nested, &open}) {
    const auto reader = quenfold::testing::releaseFailureSite([&] { QuenfoldLauncher::parseReleaseManifest(byteView(*text)); });
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(quenfold::testing::releaseFailureSite([&] { QuenfoldSetupComponents::requireNoWorldDeletes(byteView(*text)); }),
              reader);
  }
}

QuenfoldLauncher::VerifiedRelease toolsRelease() {
  QuenfoldLauncher::VerifiedRelease release;
  release.entrypoint = "Quenfold.Lot1.Provisioner.exe";
  release.buildId = "tools-1";
  release.releaseSequence = 1;
  for (const char* name : {"Quenfold.Lot1.Provisioner.exe", "Quenfold.Lot1.Provisioner.dll",
                           "Quenfold.Lot1.Provisioner.deps.json", "Quenfold.Lot1.Provisioner.runtimeconfig.json"})
    release.files.push_back({name, 100, std::string(64, 'a'), true});
  return release;
}

TEST(ToolsRelease, ShapeIsExactlyTheFourToolFiles) {
  const auto shape = [](const QuenfoldLauncher::VerifiedRelease& release) {
    return releaseFailureSite([&] { QuenfoldSetupTools::shape(release); });
  };
  EXPECT_EQ(shape(toolsRelease()), std::nullopt);
  auto largest = toolsRelease();
  largest.files[1].size = 16777216;
  largest.files[2].size = 1;
  EXPECT_EQ(shape(largest), std::nullopt);

  struct Case {
    const char* rule;
    const char* example;
    std::function<void(QuenfoldLauncher::VerifiedRelease&)> change;
  };
  const std::vector<Case> cases = {
      {"entrypoint and count", "five files", [](auto& r) { r.files.push_back({"extra.txt", 1, r.files[0].sha256, true}); }},
      {"entrypoint and count", "three files", [](auto& r) { r.files.pop_back(); }},
      {"entrypoint and count", "another entrypoint", [](auto& r) { r.entrypoint = "Quenfold.Lot1.Provisioner.dll"; }},
      {"entrypoint and count", "entrypoint in lower case", [](auto& r) { r.entrypoint = "quenfold.lot1.provisioner.exe"; }},
      {"each file once", "a duplicate instead of another", [](auto& r) { r.files[3] = r.files[1]; }},
      {"each file once", "not critical", [](auto& r) { r.files[2].critical = false; }},
      {"each file once", "empty", [](auto& r) { r.files[0].size = 0; }},
      {"each file once", "16 MiB + 1", [](auto& r) { r.files[3].size = 16777217; }},
      {"each file once", "in a folder", [](auto& r) { r.files[1].path = "bin/Quenfold.Lot1.Provisioner.dll"; }},
  };
  RuleSites sites;
  for (const auto& c : cases) {
    auto release = toolsRelease();
    c.change(release);
    const auto site = shape(release);
    ASSERT_TRUE(site.has_value()) << c.example;
    EXPECT_EQ(site->file, "setuptools.cpp") << c.example;
    sites.record(c.rule, *site, c.example);
  }
  sites.expectDistinct();
}

}  // namespace
