// Pinned release bundles against signed launcher bundles on a sealed product tree: the seed
// and the installed launcher are pinned, hold while pinned, and every hostile change is
// refused at its own check. The test runs as LocalSystem in session 0, like the maintenance
// worker, and the installed launcher's current.json comes from the state writer tool.
#include "launcher/MachineBroker/storage.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "../../../../tools/state_writer.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/installation_state.h"
#include "support/machine_fixture.h"
#include "support/probe_process.h"
#include "support/release_bundles.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::LauncherBundle;
using quenfold::testing::versionId;

constexpr const char* kSource = "setup/launcher/MachineBroker/storagebundles.cpp";
const std::wstring kRoot = L"C:\\Program Files\\Quenfold";

// How a call ended: "ok", a release predicate's site, a system error's message and code, or
// any other failure's text.
std::string outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const QuenfoldLauncher::ReleasePredicateFailure& failure) {
    return "site " + failure.file + ":" + std::to_string(failure.line);
  } catch (const std::system_error& failure) {
    const std::string text = failure.what();
    return text.substr(0, text.find(':')) + " (" + std::to_string(failure.code().value()) + ")";
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "ok";
}

std::string site(const char* check) {
  return "site storagebundles.cpp:" + std::to_string(quenfold::testing::checkLine(kSource, check));
}

std::array<std::uint8_t, 32> digestOf(const std::string& text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Renames an object the way Windows does (opened for DELETE, then renamed by handle); the
// error of the first step that failed, 0 when it was renamed.
DWORD renameObject(const std::wstring& from, const std::wstring& to) {
  QuenfoldLauncher::Handle object{CreateFileW(from.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (!object.valid()) return GetLastError();
  std::vector<std::uint64_t> storage((sizeof(FILE_RENAME_INFO) + to.size() * sizeof(WCHAR)) / 8 + 1, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
  std::copy(to.begin(), to.end(), rename->FileName);
  if (!SetFileInformationByHandle(object.get(), FileRenameInfo, rename, static_cast<DWORD>(storage.size() * 8)))
    return GetLastError();
  return 0;
}

class PinnedBundles : public quenfold::testing::SealedProductTest {
 protected:
  QuenfoldBroker::PinnedSeed pinSeed(HANDLE parent = GetCurrentProcess()) {
    return QuenfoldBroker::pinSetupSeed(policy_, pins(), parent);
  }
  QuenfoldBroker::InstalledRelease readBack(HANDLE parent = GetCurrentProcess()) {
    return QuenfoldBroker::readBackLauncher(policy_, pins(), parent);
  }

  // An installed launcher version under launcher\versions\<id>.
  quenfold::testing::SignedManifest installVersion(const std::string& id, const LauncherBundle& bundle) {
    return quenfold::testing::writeLauncherBundle(tree(), "launcher/versions/" + id, bundle);
  }
  void writeCurrent(const std::string& active, const std::string& highest) {
    quenfold::testing::writeState(machine(), kRoot + L"\\launcher\\current.json",
                                  quenfold::statewriter::installStateRecord(active, highest));
  }

  QuenfoldLauncher::ReleasePolicy policy_ = launcherReleasePolicy();
};

TEST_F(PinnedBundles, SeedIsPinnedAndNothingBelowItMovesWhilePinned) {
  const auto written = quenfold::testing::writeLauncherBundle(tree(), "bootstrap/launcher", {});
  const std::wstring payload = kRoot + L"\\bootstrap\\launcher\\payload";
  {
    const auto seed = pinSeed();
    EXPECT_EQ(seed.payloadDirectory(), payload);
    EXPECT_EQ(seed.release().releaseSequence, 13);
    EXPECT_EQ(seed.release().buildId, "20240506.1-launcher");
    EXPECT_EQ(seed.release().manifestSha256, digestOf(written.text));

    for (const auto& [from, to] : std::vector<std::pair<std::wstring, std::wstring>>{
             {payload + L"\\Quenfold.UpdateHelper.exe", payload + L"\\moved.exe"},
             {payload, kRoot + L"\\bootstrap\\launcher\\moved"},
             {kRoot + L"\\bootstrap\\launcher\\release-manifest.sig", kRoot + L"\\bootstrap\\moved.sig"}}) {
      EXPECT_EQ(renameObject(from, to), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_EQ(CreateFileW((payload + L"\\Quenfold.Launcher.exe").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  // Released with its owner.
  EXPECT_EQ(renameObject(payload + L"\\Quenfold.UpdateHelper.exe", payload + L"\\moved.exe"), 0u);
}

TEST_F(PinnedBundles, HostileSeedsAreRefusedAtTheirChecks) {
  const fs::path scratch = machine() / "scratch";
  struct Case {
    const char* name;
    LauncherBundle bundle;
    std::function<void()> damage;  // applied after the bundle is written
    std::string expected;
  };
  const std::wstring payload = kRoot + L"\\bootstrap\\launcher\\payload";
  auto stream = [payload] {
    HANDLE marker = CreateFileW((payload + L"\\Quenfold.Launcher.exe:Zone.Identifier").c_str(), GENERIC_WRITE, 0,
                                nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(marker, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(marker);
  };
  LauncherBundle unsignedTool, unpinnedTool, upperCaseTool, notCritical, nested;
  unsignedTool.extra["tools/Repair.exe"] = quenfold::testing::launcherImageSignedBy(scratch, "");
  unpinnedTool.extra["Repair.exe"] = quenfold::testing::launcherImageSignedBy(scratch, "unpinned");
  upperCaseTool.extra["REPAIR.EXE"] = unpinnedTool.extra["Repair.exe"];
  notCritical.helperCritical = false;
  nested.extra["data/deep/notes.txt"] = "notes";
  const std::vector<Case> cases = {
      {"a fourth entry beside the three", {}, [&] { tree().file("bootstrap/launcher/notes.txt", "x"); },
       "Exact setup migration seed metadata"},
      {"a named stream on a payload file", {}, stream, "Storage alternate stream refused"},
      {"an unsigned executable", unsignedTool, {}, "Release executable publisher rejected"},
      {"an executable of an unpinned publisher", unpinnedTool, {}, "Release executable publisher rejected"},
      {"an upper-case extension", upperCaseTool, {}, "Release executable publisher rejected"},
      {"a file the manifest does not list", {}, [&] { tree().file("bootstrap/launcher/payload/extra.dll", "x"); },
       site("Expected payload file")},
      {"a folder the manifest does not list", nested,
       [&] { tree().directory("bootstrap/launcher/payload/data/other"); }, site("Expected payload folder")},
      {"a listed file missing", {}, [&] { fs::remove(host("bootstrap/launcher/payload/Quenfold.Launcher.exe")); },
       "Open protected release object (2)"},
      {"a payload file with a second link", {},
       [&] { fs::create_hard_link(host("bootstrap/launcher/payload/Quenfold.Launcher.exe"), host("stray-link")); },
       "Release object type, reparse or hardlink rejected"},
      {"a payload file changed", {},
       [&] {
         std::fstream file(host("bootstrap/launcher/payload/Quenfold.Launcher.exe"), std::ios::in | std::ios::out);
         file.seekp(100);
         file.put('\x5A');
       },
       "Release payload hash or read rejected"},
      {"a signature of 65 bytes", {},
       [&] { std::ofstream(host("bootstrap/launcher/release-manifest.sig"), std::ios::app) << 'x'; },
       site("Bounded release file")},
      {"a helper that is not critical", notCritical, {}, "Critical machine updater role missing"},
      {"a payload folder that is a link", {},
       [&] {
         fs::rename(host("bootstrap/launcher/payload"), host("elsewhere"));
         fs::create_directory_symlink(host("elsewhere"), host("bootstrap/launcher/payload"));
       },
       "Release object type, reparse or hardlink rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host("bootstrap"));
    fs::remove_all(host("elsewhere"));
    fs::remove(host("stray-link"));
    quenfold::testing::writeLauncherBundle(tree(), "bootstrap/launcher", c.bundle);
    if (c.damage) c.damage();
    EXPECT_EQ(outcome([&] { pinSeed(); }), c.expected);
  }
}

TEST_F(PinnedBundles, AnExitedParentIsRefusedBeforeTheDiskIsTouched) {
  HANDLE parent = quenfold::testing::exitedProbe();
  // No bundle at all: the parent's check comes first.
  EXPECT_EQ(outcome([&] { pinSeed(parent); }), "Live authenticated migration parent");
  EXPECT_EQ(outcome([&] { readBack(parent); }), "Live migration readback parent");
  EXPECT_EQ(outcome([&] { pinSeed(nullptr); }), "Live authenticated migration parent");
  CloseHandle(parent);
}

TEST_F(PinnedBundles, InstalledLauncherReadsBackItsActiveVersion) {
  const std::string active = versionId('a'), higher = versionId('b');
  LauncherBundle installed;
  installed.sequence = 12;
  const auto written = installVersion(active, installed);
  writeCurrent(active, active);
  const auto release = readBack();
  EXPECT_EQ(release.versionId, active);
  EXPECT_EQ(release.releaseSequence, 12);
  EXPECT_EQ(release.manifestSha256, digestOf(written.text));
  EXPECT_EQ(release.buildId, "20240506.1-launcher");
  // Pinned only during the call.
  const std::wstring helper = kRoot + L"\\launcher\\versions\\" + std::wstring(active.begin(), active.end()) +
                              L"\\payload\\Quenfold.UpdateHelper.exe";
  EXPECT_EQ(renameObject(helper, helper + L".moved"), 0u);
  EXPECT_EQ(renameObject(helper + L".moved", helper), 0u);

  // A higher high-water version leaves the active one in force.
  LauncherBundle newer;
  newer.sequence = 14;
  installVersion(higher, newer);
  writeCurrent(active, higher);
  EXPECT_EQ(readBack().versionId, active);
}

TEST_F(PinnedBundles, HighWaterRulesAndTheWalkAreEnforcedOnTheInstalledLauncher) {
  const std::string active = versionId('a'), lower = versionId('b'), twin = versionId('c');
  LauncherBundle installed, older, sameSequence;
  installed.sequence = 12;
  older.sequence = 11;
  sameSequence.sequence = 12;
  sameSequence.buildId = "20240506.2-launcher";
  installVersion(active, installed);
  installVersion(lower, older);
  installVersion(twin, sameSequence);
  // The older release is refused by the policy itself: make it acceptable to the policy.
  policy_.minimumSequence = 11;

  writeCurrent(active, lower);
  EXPECT_EQ(outcome([&] { readBack(); }), "Installation sequence history rejected");
  writeCurrent(active, twin);
  EXPECT_EQ(outcome([&] { readBack(); }), "Installation sequence history rejected");

  writeCurrent(active, active);
  ASSERT_EQ(outcome([&] { readBack(); }), "ok");
  tree().file("launcher/versions/" + active + "/payload/Quenfold.Launcher.exe.bak", "x");
  EXPECT_EQ(outcome([&] { readBack(); }), site("Expected payload file"));
}

TEST_F(PinnedBundles, InstalledStateFailuresReachTheCaller) {
  const std::string active = versionId('a');
  LauncherBundle installed;
  installed.sequence = 12;
  installVersion(active, installed);
  // A damaged blob: DPAPI refuses it.
  quenfold::testing::writeState(machine(), kRoot + L"\\launcher\\current.json",
                                quenfold::statewriter::installStateRecord(active, active), {"--damage", "40"});
  EXPECT_EQ(outcome([&] { readBack(); }), "Current-user installation state authentication (13)");
  // A version the record names that is not installed.
  fs::remove(host("launcher/current.json"));
  writeCurrent(versionId('c'), versionId('c'));
  EXPECT_EQ(outcome([&] { readBack(); }), "Open protected release object (2)");
}

TEST(VerifyInstalledRelease, RulesBetweenPolicyEntrypointAndUpdater) {
  const auto policy = launcherReleasePolicy();
  auto sign = [](nlohmann::ordered_json manifest) { return quenfold::testing::signManifest(manifest); };
  const auto base = quenfold::testing::launcherManifest();
  auto withFiles = [&](nlohmann::ordered_json files) {
    auto manifest = base;
    manifest["files"] = files;
    return manifest;
  };
  const auto launcher = quenfold::testing::releaseFile("Quenfold.Launcher.exe", 2048);
  const auto good = sign(withFiles({launcher, quenfold::testing::releaseFile("Quenfold.UpdateHelper.exe", 10)}));
  const auto verify = [&](const quenfold::testing::SignedManifest& current, const QuenfoldLauncher::ReleasePolicy& p) {
    return QuenfoldBroker::verifyInstalledRelease(current.manifest(), current.signature, current.manifest(),
                                                  current.signature, p);
  };
  EXPECT_EQ(verify(good, policy).releaseSequence, 12);

  auto otherEntrypoint = withFiles({launcher, quenfold::testing::releaseFile("Quenfold.UpdateHelper.exe", 10)});
  otherEntrypoint["entrypoint"] = "Quenfold.UpdateHelper.exe";
  auto closedChannel = withFiles({launcher, quenfold::testing::releaseFile("Quenfold.UpdateHelper.exe", 10)});
  closedChannel["channel"] = "closed-pilot";
  auto closedPolicy = policy;
  closedPolicy.channel = "closed-pilot";
  const struct {
    const char* name;
    quenfold::testing::SignedManifest manifest;
    QuenfoldLauncher::ReleasePolicy policy;
    const char* expected;
  } cases[] = {
      {"another entrypoint", sign(otherEntrypoint), policy, "Installation channel or entrypoint rejected"},
      {"a policy of another channel", sign(closedChannel), closedPolicy, "Installation channel or entrypoint rejected"},
      {"no helper", sign(withFiles({launcher})), policy, "Critical machine updater role missing"},
      {"a helper that is not critical",
       sign(withFiles({launcher, quenfold::testing::releaseFile("Quenfold.UpdateHelper.exe", 10, false)})), policy,
       "Critical machine updater role missing"},
      {"a helper of another case",
       sign(withFiles({launcher, quenfold::testing::releaseFile("quenfold.updatehelper.exe", 10)})), policy,
       "Critical machine updater role missing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { verify(c.manifest, c.policy); }), c.expected) << c.name;
}

TEST(ExtendedMachinePath, DriveAbsolutePathsOnly) {
  EXPECT_EQ(QuenfoldBroker::Detail::extendedMachinePath(L"C:\\Program Files/Quenfold"),
            L"\\\\?\\C:\\Program Files\\Quenfold");
  for (const wchar_t* path : {L"C:/Program Files", L"C:", L"1:\\x", L"\\\\server\\share", L"Program Files\\x", L""})
    EXPECT_EQ(outcome([&] { QuenfoldBroker::Detail::extendedMachinePath(path); }), site("Drive-absolute release object path"))
        << std::wstring(path).size();
}

// A pinned object is the very object asked for: a path that differs only in letter case
// reaches it; a path through a link to another folder is an alias, whatever its length.
TEST_F(PinnedBundles, PinAcceptsLetterCaseAndRefusesAnAlias) {
  quenfold::testing::writeLauncherBundle(tree(), "bootstrap/launcher", {});
  fs::create_directory_symlink(host("bootstrap"), host("bootstrab"));
  fs::create_directory_symlink(host("bootstrap"), host("b"));
  const std::wstring tail = L"\\launcher\\payload\\Quenfold.Launcher.exe";
  const struct {
    const char* name;
    std::wstring path;
    std::string expected;
  } cases[] = {
      {"the path as found", kRoot + L"\\bootstrap" + tail, "ok"},
      {"another letter case", kRoot + L"\\BOOTSTRAP\\Launcher\\PAYLOAD\\quenfold.launcher.EXE", "ok"},
      {"through a link of the same length", kRoot + L"\\bootstrab" + tail, "Release object path alias rejected"},
      {"through a shorter link", kRoot + L"\\b" + tail, "Release object path alias rejected"},
  };
  for (const auto& c : cases) {
    QuenfoldBroker::PinnedInstallation bundle;
    EXPECT_EQ(outcome([&] { bundle.pin(c.path, false, QuenfoldMachineStorage::ObjectRole::SealedFile); }), c.expected)
        << c.name;
  }
}

TEST_F(PinnedBundles, PinRefusesAShortNameAlias) {
  GTEST_SKIP() << "8.3 short names are not modelled by the stand-in (platform/LIMITS.md): no name has a short alias";
}

// The seed's manifest is read up to 16 MiB exactly; one byte more is refused before it is verified.
TEST_F(PinnedBundles, ManifestIsBoundedAtSixteenMebibytes) {
  const auto document = quenfold::testing::launcherBundleManifest({});
  const std::string compact = document.dump();
  const auto key = quenfold::testing::SigningKey::release(document["keyId"].get<std::string>());
  for (const auto& [size, expected] : {std::pair<std::size_t, std::string>{16777216, "ok"},
                                       std::pair<std::size_t, std::string>{16777217, site("Bounded release file")}}) {
    SCOPED_TRACE(size);
    fs::remove_all(host("bootstrap"));
    quenfold::testing::writeLauncherBundle(tree(), "bootstrap/launcher", {});
    // The same release, padded with trailing blanks and signed as padded.
    const auto padded = quenfold::testing::signManifest(compact + std::string(size - compact.size(), ' '), key);
    fs::remove(host("bootstrap/launcher/release-manifest.json"));
    fs::remove(host("bootstrap/launcher/release-manifest.sig"));
    tree()
        .file("bootstrap/launcher/release-manifest.json", padded.text)
        .file("bootstrap/launcher/release-manifest.sig", std::string(padded.signature.begin(), padded.signature.end()));
    EXPECT_EQ(outcome([&] { pinSeed(); }), expected);
  }
}

// pinPayload verifies the manifest it is handed again; any refusal of the release reader there
// is its own one failure.
TEST_F(PinnedBundles, PayloadRefusesAReleaseTheReaderRefuses) {
  const auto written = quenfold::testing::writeLauncherBundle(tree(), "bootstrap/launcher", {});
  auto otherSchema = quenfold::testing::launcherBundleManifest({});
  otherSchema["schemaVersion"] = 2;
  auto otherChannel = policy_;
  otherChannel.channel = "launcher-other";
  std::vector<std::uint8_t> flipped = written.signature;
  flipped[10] ^= 0x01;
  const struct {
    const char* name;
    quenfold::testing::SignedManifest manifest;
    QuenfoldLauncher::ReleasePolicy policy;
    std::string expected;
  } cases[] = {
      {"the release as written", written, policy_, "ok"},
      {"a damaged signature", {written.text, flipped}, policy_, "Release signature, schema or compiled policy rejected"},
      {"another schema", quenfold::testing::signManifest(otherSchema), policy_,
       "Release signature, schema or compiled policy rejected"},
      {"a policy of another channel", written, otherChannel, "Release signature, schema or compiled policy rejected"},
  };
  for (const auto& c : cases) {
    QuenfoldBroker::PinnedInstallation bundle;
    bundle.authorityRoot = kRoot;
    bundle.manifest.assign(c.manifest.text.begin(), c.manifest.text.end());
    bundle.signature = c.manifest.signature;
    EXPECT_EQ(outcome([&] { QuenfoldBroker::pinPayload(bundle, kRoot + L"\\bootstrap\\launcher", c.policy, pins()); }),
              c.expected)
        << c.name;
  }
}

// Two listed files whose paths differ only in letter case name one object here: the release
// reader refuses such a manifest at its distinct-path rule before anything is pinned.
TEST_F(PinnedBundles, EntriesThatDifferOnlyInCaseAreRefusedByTheReleaseReader) {
  LauncherBundle twins;
  twins.extra["data/Notes.txt"] = "notes";
  twins.extra["data/notes.txt"] = "notes";
  tree().file("bootstrap/launcher/payload/data/Notes.txt", "notes");
  auto document = quenfold::testing::launcherBundleManifest(twins);
  const auto signedManifest = quenfold::testing::signManifest(document);
  tree()
      .file("bootstrap/launcher/release-manifest.json", signedManifest.text)
      .file("bootstrap/launcher/release-manifest.sig",
            std::string(signedManifest.signature.begin(), signedManifest.signature.end()))
      .file("bootstrap/launcher/payload/Quenfold.Launcher.exe", quenfold::testing::standinImage("QuenfoldLauncher"))
      .file("bootstrap/launcher/payload/Quenfold.UpdateHelper.exe", quenfold::testing::standinImage("QuenfoldUpdateHelper"));
  const auto rule = quenfold::testing::sourceSite("setup/src/client/launcherrelease.cpp", "require(lowerFiles.insert(lower)");
  EXPECT_EQ(outcome([&] { pinSeed(); }), "site " + rule.file + ":" + std::to_string(rule.line));
}

TEST_F(PinnedBundles, AncestorsNeedAnAuthorityRoot) {
  QuenfoldBroker::PinnedInstallation bundle;
  EXPECT_EQ(outcome([&] { bundle.pinAncestors(kRoot + L"\\bootstrap"); }), "Explicit retained storage authority");
  EXPECT_TRUE(bundle.handles.empty());
}

}  // namespace
