// Installation provisioning on a fresh machine: the machine cache is staged and sealed as
// the staging copy leaves it, then provisioning creates, re-verifies or refuses
// <ProgramFiles>\Quenfold.
#include "launcher/NativeHost/setupinstallation.h"

#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/provisioningstage.h"
#include "launcher/NativeHost/setupstorage.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/installation_cache.h"
#include "support/machine_fixture.h"
#include "support/release_manifest.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldSetupInstallation;
using quenfold::testing::sha256Hex;

const std::wstring kProgramFiles = L"C:\\Program Files";
const std::wstring kDestination = L"C:\\Program Files\\Quenfold";
const std::wstring kCache = L"C:\\Program Files\\QuenfoldSetup\\runtime\\{6B29FC40-CA47-1067-B31D-00DD010662DA}";

using quenfold::testing::readBytes;
using quenfold::testing::writeSealed;

class Provisioning : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    pin_ = quenfold::testing::pinOf("publisher");
    pins_ = {pin_};
    // Signed images: any bytes with the publisher's signature block.
    auto staged = quenfold::testing::installationFiles(machine() / "scratch");
    images_ = staged.images;
    files_ = staged.files;
    release_ = staged.release;
    quenfold::testing::stageInstallationCache(kCache, files_);
  }

  std::unique_ptr<Installation> provisionNow() {
    return provision(kCache, release_, launcherReleasePolicy(), pins_, setupReleasePolicy());
  }

  // The failure's code and message of a provisioning run, and the stage it left.
  struct Outcome {
    int code = 0;
    std::string message;
    std::wstring stage;
  };
  Outcome failureOf() {
    Outcome out;
    provisioningStage = L"provision-files";
    try {
      provisionNow();
    } catch (const std::system_error& failure) {
      out.code = failure.code().value();
      out.message = failure.what();
    }
    out.stage = provisioningStage;
    return out;
  }

  std::vector<std::string> stagingLeftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(machine() / "c" / "Program Files"))
      if (entry.path().filename().string().starts_with("QuenfoldSetup-install-")) out.push_back(entry.path().filename());
    return out;
  }

  fs::path hostDestination() const { return machine() / "c" / "Program Files" / "Quenfold"; }

  std::string pin_;
  std::vector<std::string_view> pins_;
  std::map<std::string, std::string> images_;
  std::map<std::string, std::string> files_;
  QuenfoldLauncher::VerifiedRelease release_;
};

TEST_F(Provisioning, FirstInstallPublishesSealedInventoryAndRerunVerifiesIt) {
  std::wstring tag;
  {
    auto installation = provisionNow();
    EXPECT_TRUE(installation->created);
    EXPECT_EQ(installation->root, kDestination);
    tag = installation->correlationTag;
    EXPECT_EQ(tag.size(), 64u);
    EXPECT_EQ(tag.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
    EXPECT_EQ(tag, correlationTag(installation->tree->identity(), inventory(release_)));
  }
  for (const auto& [path, bytes] : files_) EXPECT_EQ(readBytes(hostDestination() / path), bytes) << path;
  EXPECT_TRUE(stagingLeftovers().empty());
  for (const char* folder : {"broker", "bootstrap/launcher/payload"})
    EXPECT_TRUE(fs::is_directory(hostDestination() / folder)) << folder;

  // Every object of the installation is sealed.
  for (const auto& [path, bytes] : files_) {
    auto handle = open(joinRelative(kDestination, path), false, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_EQ(QuenfoldMachineStorage::inspectObject(handle.get(), QuenfoldMachineStorage::ObjectRole::SealedFile),
              QuenfoldMachineStorage::Accepted)
        << path;
  }
  for (const wchar_t* folder : {L"", L"\\broker", L"\\bootstrap\\launcher"}) {
    auto handle = open(kDestination + folder, true, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_EQ(QuenfoldMachineStorage::inspectObject(handle.get(), QuenfoldMachineStorage::ObjectRole::SealedDirectory),
              QuenfoldMachineStorage::Accepted);
  }

  auto again = provisionNow();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->correlationTag, tag);  // same folder, same broker, same manifest
}

TEST_F(Provisioning, TamperedInstallationIsRefusedAtItsStage) {
  struct Case {
    const char* name;
    std::function<void()> tamper;
    const char* message;
    const wchar_t* stage;
  } cases[] = {
      {"extra sealed file",
       [] {
         // Only the machine itself may add to a sealed folder.
         quenfold::testing::assumeIdentity("system");
         QuenfoldSetupStorage::RestorePrivilege privilege;
         writeSealed(kDestination + L"\\broker\\extra.dll", "extra");
         privilege.restore();
         quenfold::testing::assumeIdentity("elevated-player");
       },
       "Exact broker and launcher seed allowlist", L"provision-files-allowlist"},
      {"changed byte",
       [this] {
         std::fstream file(hostDestination() / "broker" / "QuenfoldBroker.exe", std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(3);
         file.put('!');
       },
       "Pinned installation content digest", L"provision-files-hash"},
      {"wrong owner",
       [] {
         QuenfoldSetupStorage::RestorePrivilege privilege;
         HANDLE file = CreateFileW((kDestination + L"\\bootstrap\\launcher\\release-manifest.sig").c_str(), WRITE_OWNER,
                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
         ASSERT_NE(file, INVALID_HANDLE_VALUE);
         PSID administrators = nullptr;
         ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &administrators));
         EXPECT_EQ(SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, administrators, nullptr, nullptr,
                                   nullptr),
                   static_cast<DWORD>(ERROR_SUCCESS));
         LocalFree(administrators);
         CloseHandle(file);
         privilege.restore();
       },
       "Machine-owned installation authority", L"provision-files-authority"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hostDestination());  // each case tampers with a fresh installation
    ASSERT_TRUE(provisionNow()->created);
    c.tamper();
    const auto outcome = failureOf();
    EXPECT_EQ(outcome.code, ERROR_INVALID_DATA);
    EXPECT_TRUE(outcome.message.starts_with(c.message)) << outcome.message;
    EXPECT_EQ(outcome.stage, c.stage);
  }
}

TEST_F(Provisioning, NeedsTheInventoryTotalPlusSixteenMebibytesFree) {
  const auto total = inventory(release_).total;
  quenfold::testing::setMachineSetting(machine(), "disk-free-bytes", std::to_string(total + 16777216 - 1));
  const auto outcome = failureOf();
  EXPECT_EQ(outcome.code, ERROR_INVALID_DATA);
  EXPECT_TRUE(outcome.message.starts_with("Space for complete initial installation staging")) << outcome.message;
  EXPECT_FALSE(fs::exists(hostDestination()));
  EXPECT_TRUE(stagingLeftovers().empty());

  quenfold::testing::setMachineSetting(machine(), "disk-free-bytes", std::to_string(total + 16777216));
  EXPECT_TRUE(provisionNow()->created);
}

TEST_F(Provisioning, RefusesAWriterThatIsNotTheElevatedInteractiveProcess) {
  for (const char* identity : {"player", "system"}) {
    SCOPED_TRACE(identity);
    quenfold::testing::assumeIdentity(identity);
    const auto outcome = failureOf();
    EXPECT_EQ(outcome.code, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(outcome.message.starts_with("Elevated interactive Setup file writer required")) << outcome.message;
    EXPECT_EQ(outcome.stage, L"provision-files-interactive-token");
  }
  EXPECT_FALSE(fs::exists(hostDestination()));
}

TEST_F(Provisioning, CacheRootMustBeAGuidFolderOfTheMachineCache) {
  const std::wstring base = L"C:\\Program Files\\QuenfoldSetup\\runtime\\";
  struct Case {
    std::wstring path;
    const char* message;  // null: accepted
  } cases[] = {
      {base + L"{6B29FC40-CA47-1067-B31D-00DD010662DA}", nullptr},
      {base + L"{6b29fc40-ca47-1067-b31d-00dd010662da}", nullptr},
      {base + L"{00000000-0000-0000-0000-000000000000}", "Canonical nonzero Setup cache GUID"},
      {base + L"6B29FC40-CA47-1067-B31D-00DD010662DA", "Setup cache GUID"},
      {base + L"{6B29FC40-CA47-1067-B31D-00DD010662DX}", "Setup cache GUID"},
      {L"C:\\Program Files\\QuenfoldSetup\\{6B29FC40-CA47-1067-B31D-00DD010662DA}", "Fixed authenticated Setup cache root"},
      {base + L"..\\{6B29FC40-CA47-1067-B31D-00DD010662DA}", "Canonical local Setup file path"},
  };
  for (const auto& c : cases) {
    std::string message;
    try {
      cacheRoot(c.path);
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), ERROR_INVALID_DATA);
      message = failure.what();
    }
    if (c.message == nullptr) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    }
  }
}

TEST_F(Provisioning, ExistingDestinationFileTakesTheExistingRoadAndFails) {
  std::ofstream(hostDestination()) << "not a folder";
  const auto outcome = failureOf();
  EXPECT_TRUE(outcome.message.starts_with("Physical single-link installation object")) << outcome.message;
  EXPECT_TRUE(stagingLeftovers().empty());
}

// The check a system error names: its text before the system's own.
std::string checkOf(const std::string& what) { return what.substr(0, what.find(": ")); }

// An existing installation holds more than the archive's files: what the allowlist accepts
// beside them, and where it refuses.
TEST_F(Provisioning, ExistingInstallationAllowlist) {
  auto asMachine = [](const std::function<void()>& step) {
    quenfold::testing::assumeIdentity("system");
    QuenfoldSetupStorage::RestorePrivilege privilege;
    step();
    privilege.restore();
    quenfold::testing::assumeIdentity("elevated-player");
  };
  auto sealedFolder = [](const std::wstring& path) {
    QuenfoldSetupStorage::createStagingDirectory(path, true);
    QuenfoldSetupStorage::sealObject(path, true);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* check;  // null: the installation is verified
  } cases[] = {
      {"product roots as sealed folders",
       [&] {
         asMachine([&] {
           for (const wchar_t* root : {L"\\game", L"\\launcher", L"\\state"}) sealedFolder(kDestination + root);
         });
       },
       nullptr},
      {"a product root as a file", [&] { asMachine([] { writeSealed(kDestination + L"\\state", "x"); }); },
       "Known mutable product root is a directory"},
      {"a product root elsewhere", [&] { asMachine([&] { sealedFolder(kDestination + L"\\broker\\game"); }); },
       "Exact broker and launcher seed allowlist"},
      {"broker identity folders",
       [&] {
         asMachine([&] {
           sealedFolder(kDestination + L"\\broker\\identity-provision-v1");
           sealedFolder(kDestination + L"\\broker\\Identity-Provision-V2");
         });
       },
       nullptr},
      {"a broker identity folder as a file",
       [&] { asMachine([] { writeSealed(kDestination + L"\\broker\\identity-provision-v2", "x"); }); },
       "Permanent reservation directory"},
      {"a broker identity folder elsewhere",
       [&] { asMachine([&] { sealedFolder(kDestination + L"\\identity-provision-v1"); }); },
       "Exact broker and launcher seed allowlist"},
      {"names differing only in case",
       [this] { std::filesystem::create_directory(hostDestination() / "BROKER"); }, "No case-colliding installation entries"},
      {"a link", [this] { std::filesystem::create_symlink(hostDestination() / "broker", hostDestination() / "link"); },
       "No installation reparse entries"},
      {"a second hard link",
       [this] {
         std::filesystem::create_hard_link(hostDestination() / "broker" / "QuenfoldBroker.exe",
                                           hostDestination() / "bootstrap" / "twin.exe");
       },
       "Physical single-link installation object"},
      {"a named stream",
       [&] {
         asMachine([] {
           QuenfoldLauncher::Handle stream{CreateFileW((kDestination + L"\\broker\\QuenfoldBroker.exe:Zone").c_str(),
                                                       GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)};
           ASSERT_TRUE(stream.valid()) << GetLastError();
         });
       },
       "No installation alternate streams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hostDestination());
    ASSERT_TRUE(provisionNow()->created);
    c.change();
    const auto outcome = failureOf();
    EXPECT_EQ(checkOf(outcome.message), c.check != nullptr ? c.check : "");
    EXPECT_EQ(outcome.code, c.check != nullptr ? ERROR_INVALID_DATA : 0);
  }
}

// An installed signed world or tools component that the archive does not carry joins the
// inventory; its manifest's rules hold before its signature is checked.
TEST_F(Provisioning, ExistingInstallationIncorporatesInstalledComponents) {
  const std::string image = images_.at("QuenfoldBroker.exe");  // any image the publisher signed
  struct Component {
    std::vector<std::wstring> folders;  // created in this order below the installation
    const char* channel;
    const char* entrypoint;
    std::map<std::string, std::string> files;
  };
  const Component world{{L"worlds", L"worlds\\drune-local-test"},
                        "world-closed-pilot",
                        "roveradavodur.exe",
                        {{"roveradavodur.exe", image}, {"license", "terms"}}};
  const Component tools{{L"tools"},
                        "tools-closed-pilot",
                        "Quenfold.Lot1.Provisioner.exe",
                        {{"Quenfold.Lot1.Provisioner.exe", image},
                         {"Quenfold.Lot1.Provisioner.dll", "dll"},
                         {"Quenfold.Lot1.Provisioner.deps.json", "{}"},
                         {"Quenfold.Lot1.Provisioner.runtimeconfig.json", "{}"}}};
  auto install = [&](const Component& component, const nlohmann::ordered_json& deletes, bool withManifest) {
    auto manifest = quenfold::testing::setupManifest();
    manifest["channel"] = component.channel;
    manifest["entrypoint"] = component.entrypoint;
    manifest["files"] = nlohmann::ordered_json::array();
    for (const auto& [name, bytes] : component.files)
      manifest["files"].push_back(quenfold::testing::releaseFileFor(name, bytes));
    manifest["delete"] = deletes;
    const auto signedManifest = quenfold::testing::signManifest(manifest);
    const std::wstring folder = kDestination + L"\\" + component.folders.back();
    quenfold::testing::assumeIdentity("system");
    QuenfoldSetupStorage::RestorePrivilege privilege;
    for (const auto& name : component.folders) QuenfoldSetupStorage::createStagingDirectory(kDestination + L"\\" + name, true);
    for (const auto& [name, bytes] : component.files) writeSealed(folder + L"\\" + std::wstring(name.begin(), name.end()), bytes);
    if (withManifest) {
      writeSealed(folder + L"\\release-manifest.json", signedManifest.text);
      writeSealed(folder + L"\\release-manifest.sig",
                  std::string(signedManifest.signature.begin(), signedManifest.signature.end()));
    }
    for (auto name = component.folders.rbegin(); name != component.folders.rend(); ++name)
      QuenfoldSetupStorage::sealObject(kDestination + L"\\" + *name, true);
    privilege.restore();
    quenfold::testing::assumeIdentity("elevated-player");
  };
  const auto none = nlohmann::ordered_json::array();
  const auto one = nlohmann::ordered_json::array({"old"});
  struct Case {
    const char* name;
    const Component& component;
    nlohmann::ordered_json deletes;
    bool withManifest;
    const char* installed;  // a file the verified installation then pins
    const char* refusal;    // null: verified with the component
  } cases[] = {
      {"signed world", world, none, true, "worlds/drune-local-test/roveradavodur.exe", nullptr},
      {"signed tools", tools, none, true, "tools/Quenfold.Lot1.Provisioner.dll", nullptr},
      {"a world that deletes", world, one, true, nullptr, "World runtime cannot delete external objects"},
      {"tools that delete", tools, one, true, nullptr, "World runtime cannot delete external objects"},
      {"world files without their manifest", world, none, false, nullptr, "Exact broker and launcher seed allowlist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hostDestination());
    ASSERT_TRUE(provisionNow()->created);
    install(c.component, c.deletes, c.withManifest);
    std::string refusal;
    try {
      auto installation = provisionNow();
      EXPECT_FALSE(installation->created);
      if (c.installed != nullptr) {
        EXPECT_NO_THROW(installation->tree->at(c.installed));
      }
    } catch (const std::system_error& failure) {
      refusal = checkOf(failure.what());
    } catch (const std::runtime_error& failure) {
      refusal = failure.what();
    }
    EXPECT_EQ(refusal, c.refusal != nullptr ? c.refusal : "");
  }
}

// The launcher bootstrap the archive carries is exactly the signed launcher release.
TEST(InstallationInventory, LauncherBootstrapEqualsTheSignedRelease) {
  auto file = [](std::string path, std::int64_t size, char digest, bool critical = true) {
    return QuenfoldLauncher::ReleaseFile{std::move(path), size, std::string(64, digest), critical};
  };
  QuenfoldLauncher::VerifiedRelease setup;
  setup.files = {file("installation/broker/QuenfoldBroker.exe", 10, 'a'),
                 file("installation/bootstrap/launcher/release-manifest.json", 10, 'b'),
                 file("installation/bootstrap/launcher/release-manifest.sig", 64, 'c'),
                 file("installation/bootstrap/launcher/payload/Quenfold.Launcher.exe", 20, 'd'),
                 file("installation/bootstrap/launcher/payload/Quenfold.UpdateHelper.exe", 30, 'e')};
  const Inventory installed = inventory(setup);
  auto launcher = [&] {
    QuenfoldLauncher::VerifiedRelease release;
    release.entrypoint = "Quenfold.Launcher.exe";
    release.files = {file("Quenfold.Launcher.exe", 20, 'd'), file("Quenfold.UpdateHelper.exe", 30, 'e')};
    return release;
  };
  struct Case {
    const char* name;
    std::function<void(QuenfoldLauncher::VerifiedRelease&)> change;
    const char* check;  // null: accepted
  } cases[] = {
      {"the same files", [](auto&) {}, nullptr},
      {"another entrypoint", [](auto& r) { r.entrypoint = "Quenfold.UpdateHelper.exe"; }, "Launcher bootstrap entrypoint"},
      {"an optional updater", [](auto& r) { r.files[1].critical = false; }, "Critical machine bootstrap updater"},
      {"an empty updater", [](auto& r) { r.files[1].size = 0; }, "Critical machine bootstrap updater"},
      {"no updater", [](auto& r) { r.files.pop_back(); }, "Critical machine bootstrap updater"},
      {"another digest", [](auto& r) { r.files[0].sha256 = std::string(64, 'f'); },
       "Embedded and signed launcher inventories agree exactly"},
      {"another size", [](auto& r) { r.files[0].size = 21; }, "Embedded and signed launcher inventories agree exactly"},
      {"a file the archive lacks", [&](auto& r) { r.files.push_back(file("Extra.dll", 5, 'a')); },
       "Complete signed launcher bootstrap inventory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = launcher();
    c.change(release);
    std::string refusal;
    try {
      installed.requireLauncherBootstrap(release);
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), ERROR_INVALID_DATA);
      refusal = checkOf(failure.what());
    }
    EXPECT_EQ(refusal, c.check != nullptr ? c.check : "");
  }
}

TEST(InstallationInventory, AppliesTheFixedRules) {
  auto file = [](std::string path, std::int64_t size = 10) {
    return QuenfoldLauncher::ReleaseFile{std::move(path), size, std::string(64, 'a'), true};
  };
  auto base = [&] {
    QuenfoldLauncher::VerifiedRelease release;
    for (const char* path : {"installation/broker/QuenfoldBroker.exe", "installation/bootstrap/launcher/release-manifest.json",
                             "installation/bootstrap/launcher/release-manifest.sig",
                             "installation/bootstrap/launcher/payload/Quenfold.Launcher.exe",
                             "installation/bootstrap/launcher/payload/Quenfold.UpdateHelper.exe"})
      release.files.push_back(file(path));
    return release;
  };
  struct Case {
    const char* name;
    std::function<void(QuenfoldLauncher::VerifiedRelease&)> change;
    const char* message;  // null: accepted
  } cases[] = {
      {"base", [](auto&) {}, nullptr},
      {"setup files are skipped", [&](auto& r) { r.files.push_back(file("Quenfold.Setup.dll")); }, nullptr},
      {"no installation file", [&](auto& r) { r.files = {file("Quenfold.Setup.dll")}; }, "Required initial installation role"},
      {"prefix case", [&](auto& r) { r.files.push_back(file("Installation/broker/QuenfoldBroker.exe")); },
       "Canonical installation inventory prefix"},
      {"unknown role", [&](auto& r) { r.files.push_back(file("installation/Broker/QuenfoldBroker.exe")); },
       "Only fixed broker, launcher, signed world and signed LOT1 tools inventory"},
      {"case duplicate", [&](auto& r) { r.files.push_back(file("installation/broker/quenfoldbroker.exe")); },
       "Only fixed broker, launcher, signed world and signed LOT1 tools inventory"},
      {"payload case duplicate",
       [&](auto& r) { r.files.push_back(file("installation/bootstrap/launcher/payload/quenfold.launcher.exe")); },
       "Distinct initial installation paths"},
      {"file-directory collision",
       [&](auto& r) {
         r.files.push_back(file("installation/bootstrap/launcher/payload/x"));
         r.files.push_back(file("installation/bootstrap/launcher/payload/x/y"));
       },
       "Installation file-directory collision"},
      {"1 GiB file passes", [&](auto& r) { r.files.push_back(file("installation/bootstrap/launcher/payload/big", 1073741824)); },
       nullptr},
      {"above 1 GiB", [&](auto& r) { r.files.push_back(file("installation/bootstrap/launcher/payload/big", 1073741825)); },
       "Valid incorporated file size and digest"},
      {"2 GiB total passes",
       [&](auto& r) {
         r.files.push_back(file("installation/bootstrap/launcher/payload/a", 1073741824));
         r.files.push_back(file("installation/bootstrap/launcher/payload/b", 1073741824 - 50));
       },
       nullptr},
      {"above 2 GiB total",
       [&](auto& r) {
         r.files.push_back(file("installation/bootstrap/launcher/payload/a", 1073741824));
         r.files.push_back(file("installation/bootstrap/launcher/payload/b", 1073741824 - 49));
       },
       "Bounded initial installation size"},
      {"empty required role", [&](auto& r) { r.files[0].size = 0; }, "Required initial installation role"},
      {"upper-case digest", [&](auto& r) { r.files[0].sha256 = std::string(64, 'A'); },
       "Valid incorporated file size and digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = base();
    c.change(release);
    std::string message;
    try {
      const auto result = inventory(release);
      EXPECT_EQ(result.files.size() + 0, result.paths.size());
      EXPECT_EQ(result.directories.count(""), 1u);
    } catch (const std::system_error& failure) {
      message = failure.what();
    }
    if (c.message == nullptr) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    }
  }
}

TEST(InstallationInventory, CountsAtMostOneHundredThousandFiles) {
  QuenfoldLauncher::VerifiedRelease release;
  release.files.assign(100001, {"Quenfold.Setup.dll", 1, std::string(64, 'a'), true});
  try {
    inventory(release);
    FAIL();
  } catch (const std::system_error& failure) {
    EXPECT_TRUE(std::string(failure.what()).starts_with("Bounded incorporated Setup inventory"));
  }
  release.files.resize(100000);
  try {
    inventory(release);
    FAIL();
  } catch (const std::system_error& failure) {
    EXPECT_TRUE(std::string(failure.what()).starts_with("Required initial installation role"));
  }
}
}  // namespace
