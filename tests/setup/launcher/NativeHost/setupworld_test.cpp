// The world and TLS services on a fresh machine: creation, sealing and binding to the verified
// world release, the rebind of an upgrade, the transition test, each check's refusal, the
// orphan rule and removal. Both twins run every case; the TLS runtime rule has its own test.
#include "launcher/NativeHost/setuptls.h"
#include "launcher/NativeHost/setupworld.h"
#include "launcher/NativeHost/setupworldservice.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winsvc.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherfailure.h"
#include "src/client/launcherhandle.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/installation_cache.h"
#include "support/machine_fixture.h"
#include "support/release_manifest.h"
#include "support/service_entry.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using namespace quenfold::testing;
using QuenfoldLauncher::ServiceHandle;

constexpr const char* kShared = "setup/launcher/NativeHost/setupworldservice.cpp";
const std::wstring kRoot = L"C:\\Program Files\\Quenfold";
const std::string kWorld = "C:\\Program Files\\Quenfold\\worlds\\drune-local-test";
const wchar_t* const kSealedSddl = L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x00020005;;;BA)";
const wchar_t* const kScmDefaultSddl = L"O:SYG:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;SU)";
constexpr DWORD kRead = READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS;

struct Twin {
  const char* name;
  const char* unit;
  const wchar_t* service;
  std::wstring account;
  std::wstring command;
  std::wstring prefix;
  void (*ensure)(const std::wstring&, const QuenfoldLauncher::ReleasePolicy&, std::span<const std::string_view>,
                 std::string_view);
  void (*require)();
  void (*verify)(std::string_view);
  void (*remove)(std::string_view);
};

const Twin kWorldTwin{"World",
                      "setupworld.cpp",
                      L"QuenfoldWorldLocal",
                      L"NT SERVICE\\QuenfoldWorldLocal",
                      L"\"C:\\Program Files\\Quenfold\\worlds/drune-local-test/roveradavodur.exe\" "
                      L"--service=QuenfoldWorldLocal",
                      L"Quenfold local world [",
                      QuenfoldSetupWorld::ensureStopped,
                      QuenfoldSetupWorld::requireStopped,
                      QuenfoldSetupWorld::verifyRemoval,
                      QuenfoldSetupWorld::removeStopped};
const Twin kTlsTwin{"Tls",
                    "setuptls.cpp",
                    L"QuenfoldWorldLocalTls",
                    L"NT SERVICE\\QuenfoldWorldLocalTls",
                    L"\"C:\\Program Files\\Quenfold\\worlds/drune-local-test/tls/Quenfold.WorldTls.Host.exe\"",
                    L"Quenfold local TLS [",
                    QuenfoldSetupTls::ensureStopped,
                    QuenfoldSetupTls::requireStopped,
                    QuenfoldSetupTls::verifyRemoval,
                    QuenfoldSetupTls::removeStopped};

// A world release before it is written: its files below the world folder and its manifest.
struct WorldRelease {
  std::map<std::string, std::string> files;
  nlohmann::ordered_json manifest;
};

class WorldServices : public MachineTest, public ::testing::WithParamInterface<const Twin*> {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system");
    pin_ = pinOf("publisher");
    pins_ = {pin_};
    const fs::path image = machine() / "scratch" / "QuenfoldWorldHost";
    fs::create_directories(image.parent_path());
    fs::copy_file(fs::path(QUENFOLD_BUILD_DIR) / "QuenfoldWorldHost", image);
    signImage(image, "publisher");
    image_ = readBytes(image);
    manager_.reset(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    ASSERT_TRUE(manager_.valid());
  }
  void TearDown() override {
    manager_.reset();
    MachineTest::TearDown();
  }

  const Twin& twin() const { return *GetParam(); }

  WorldRelease release(const std::string& buildId = "world-1") const {
    WorldRelease out;
    out.files = {{"roveradavodur.exe", image_},
                 {"license", "world license\n"},
                 {"data/world.lua", "return {}\n"},
                 {"tls/Quenfold.WorldTls.Host.exe", image_},
                 {"tls/Quenfold.WorldTls.Host.dll", "host library"},
                 {"tls/Quenfold.WorldTls.Host.deps.json", "{}"},
                 {"tls/Quenfold.WorldTls.Host.runtimeconfig.json", "{\"runtime\":1}"},
                 {"tls/Quenfold.WorldTls.Core.dll", "core library"}};
    out.manifest = setupManifest();
    out.manifest["channel"] = "world-closed-pilot";
    out.manifest["buildId"] = buildId;
    out.manifest["entrypoint"] = "roveradavodur.exe";
    out.manifest["delete"] = nlohmann::ordered_json::array();
    listFiles(out);
    return out;
  }
  static void listFiles(WorldRelease& release) {
    release.manifest["files"] = nlohmann::ordered_json::array();
    for (const auto& [path, bytes] : release.files) release.manifest["files"].push_back(releaseFileFor(path, bytes));
  }

  // Writes the release as the installation leaves it, every file and folder sealed; answers
  // the manifest's digest.
  std::string install(const WorldRelease& release) {
    QuenfoldSetupStorage::RestorePrivilege privilege;
    const auto signedManifest = signManifest(release.manifest);
    auto files = release.files;
    // The folders of the files, parents before children.
    std::set<std::wstring> below;
    for (const auto& [path, bytes] : files)
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        below.insert(windowsPath(path.substr(0, slash)));
    std::vector<std::wstring> folders = {kRoot, kRoot + L"\\worlds", widen(kWorld)};
    folders.insert(folders.end(), below.begin(), below.end());
    for (const auto& folder : folders) QuenfoldSetupStorage::createStagingDirectory(folder, false);
    files["release-manifest.json"] = signedManifest.text;
    files["release-manifest.sig"] = std::string(signedManifest.signature.begin(), signedManifest.signature.end());
    for (const auto& [path, bytes] : files) put(path, bytes);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) QuenfoldSetupStorage::sealObject(*it, true);
    privilege.restore();
    return sha256Hex(signedManifest.text);
  }
  // A file of the world folder: written sealed when new, its bytes replaced in place otherwise.
  void put(const std::string& relative, const std::string& bytes) {
    if (fs::exists(host(relative))) {
      std::ofstream(host(relative), std::ios::binary | std::ios::trunc) << bytes;
    } else {
      writeSealed(windowsPath(relative), bytes);
    }
  }
  static std::wstring windowsPath(const std::string& relative) {
    std::wstring path = widen(kWorld + "\\" + relative);
    for (auto& c : path)
      if (c == L'/') c = L'\\';
    return path;
  }
  fs::path host(const std::string& relative) const { return onDriveC(machine(), kWorld + "\\" + relative); }
  static std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

  void ensure(std::string_view previous = {}, const std::wstring& root = kRoot) {
    twin().ensure(root, setupReleasePolicy(), pins_, previous);
  }
  std::wstring display(const std::string& digest) const { return twin().prefix + widen(digest) + L"]"; }

  EntryState bound(const std::string& digest) const {
    EntryState out;
    out.sddl = normalSddl(kSealedSddl);
    out.type = SERVICE_WIN32_OWN_PROCESS;
    out.start = SERVICE_DISABLED;
    out.errorControl = SERVICE_ERROR_NORMAL;
    out.command = twin().command;
    out.account = twin().account;
    out.display = display(digest);
    out.sidType = SERVICE_SID_TYPE_RESTRICTED;
    out.privileges = {L"SeChangeNotifyPrivilege"};
    return out;
  }

  ServiceHandle open(DWORD access = kRead) const { return ServiceHandle{OpenServiceW(manager_.get(), twin().service, access)}; }
  DWORD openError(DWORD access = kRead) const {
    ServiceHandle service = open(access);
    return service ? 0 : GetLastError();
  }
  EntryState state() const { return stateOf(open().get()); }
  // Deletes the entry whatever its descriptor: its owner may always rewrite the DACL.
  void deleteEntry() {
    {
      ServiceHandle owner = open(WRITE_DAC);
      ASSERT_TRUE(owner.valid()) << GetLastError();
      const QuenfoldSetupStorage::Descriptor open(L"O:SYD:(A;;GA;;;SY)");
      ASSERT_TRUE(SetServiceObjectSecurity(owner.get(), DACL_SECURITY_INFORMATION, open.get())) << GetLastError();
    }
    ServiceHandle service = open(DELETE);
    ASSERT_TRUE(service.valid()) << GetLastError();
    ASSERT_TRUE(DeleteService(service.get()));
  }
  // An entry as the SCM creates it: its default descriptor and no service SID.
  ServiceHandle created(const std::string& digest) {
    const std::wstring name = display(digest);
    ServiceHandle service{CreateServiceW(manager_.get(), twin().service, name.c_str(), SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_ERROR_NORMAL,
                                         twin().command.c_str(), nullptr, nullptr, nullptr, twin().account.c_str(), nullptr)};
    EXPECT_TRUE(service.valid()) << GetLastError();
    return service;
  }

  // The call is refused at the check named, in the twin's unit, with the code.
  void expectRefused(const std::function<void()>& call, const char* check, int occurrence = 0, int code = 13) const {
    const auto site = admissionSite(call);
    ASSERT_TRUE(site.has_value()) << "not refused: " << check;
    EXPECT_EQ(*site, (AdmissionSite{twin().unit, checkLine(kShared, check, occurrence), code})) << check;
  }

  std::string image_;
  std::string pin_;
  std::vector<std::string_view> pins_;
  ServiceHandle manager_;
};

// ---- Changes to an entry, as LocalSystem may make them ----

void setStart(SC_HANDLE service, DWORD start) {
  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr))
      << GetLastError();
}
void setConfig(SC_HANDLE service, const wchar_t* command, const wchar_t* group, const wchar_t* dependencies,
               const wchar_t* account, const wchar_t* display) {
  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, command, group, nullptr,
                                   dependencies, account, nullptr, display))
      << GetLastError();
}
void setSidType(SC_HANDLE service, DWORD type) {
  SERVICE_SID_INFO info{type};
  ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &info)) << GetLastError();
}
void setPrivileges(SC_HANDLE service, const std::vector<std::wstring>& names) {
  auto list = multiString(names);
  SERVICE_REQUIRED_PRIVILEGES_INFOW info{list.data()};
  ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &info)) << GetLastError();
}
// Owner and DACL of the SDDL, the DACL protected or not as the SDDL says.
void setDescriptor(SC_HANDLE service, const std::wstring& sddl) {
  const QuenfoldSetupStorage::Descriptor descriptor(sddl.c_str());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted) &&
              GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) &&
              GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
  const SECURITY_INFORMATION protection =
      (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  ASSERT_EQ(SetSecurityInfo(reinterpret_cast<HANDLE>(service), SE_SERVICE,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | protection, owner, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

SERVICE_STATUS_PROCESS waitFor(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS_PROCESS status{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed);
    if (status.dwCurrentState == state || std::chrono::steady_clock::now() > deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Creation and binding ----

TEST_P(WorldServices, WithoutAWorldReleaseOrServiceNothingChanges) {
  EXPECT_NO_THROW(ensure());
  EXPECT_NO_THROW(twin().require());
  EXPECT_NO_THROW(twin().verify(std::string(64, 'a')));
  EXPECT_NO_THROW(twin().remove(std::string(64, 'a')));
  EXPECT_EQ(openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_P(WorldServices, CreatesTheDisabledSealedEntryBoundToTheReleaseThenLeavesItAlone) {
  const std::string digest = install(release());
  ensure();
  EXPECT_EQ(state(), bound(digest));
  EXPECT_EQ(display(digest).size(), twin().prefix.size() + 65);
  ensure();
  EXPECT_EQ(state(), bound(digest));
  EXPECT_NO_THROW(twin().require());
  EXPECT_NO_THROW(twin().verify(digest));
  // Sealed: Administrators may only query it.
  assumeIdentity("elevated-player");
  EXPECT_EQ(openError(), 0u);
  for (DWORD access : {DWORD{SERVICE_CHANGE_CONFIG}, DWORD{SERVICE_START}, DWORD{WRITE_DAC}, DWORD{DELETE}})
    EXPECT_EQ(openError(access), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << access;
  assumeIdentity("system");
  // The root is the fixed one in any letter case, and no other.
  EXPECT_NO_THROW(ensure({}, L"c:\\program files\\QUENFOLD"));
  expectRefused([&] { ensure({}, L"C:\\Program Files\\Quenfold2"); }, "Fixed world root");
}

TEST_P(WorldServices, AnUpgradeRebindsFromThePreviousDigestOnly) {
  const std::string first = install(release("world-1"));
  ensure();
  const std::string second = install(release("world-2"));
  ASSERT_NE(first, second);
  expectRefused([&] { ensure(); }, "World SCM tag binds authenticated manifest");
  expectRefused([&] { ensure(std::string(64, 'c')); }, "World SCM tag binds authenticated manifest");
  expectRefused([&] { ensure("C" + first.substr(1)); }, "World manifest digest");
  EXPECT_EQ(state(), bound(first));
  ensure(first);
  EXPECT_EQ(state(), bound(second));
  EXPECT_NO_THROW(twin().verify(second));
  expectRefused([&] { twin().verify(first); }, "World SCM tag binds authenticated manifest");
}

// Another service holding the name the entry needs: the call that needs it fails with the
// SCM's code, and what was done before stays done.
TEST_P(WorldServices, ANameTakenByAnotherServiceFailsTheCallThatNeedsIt) {
  const std::string first = install(release("world-1"));
  ServiceHandle squatter{CreateServiceW(manager_.get(), L"Squatter", twin().service, SERVICE_ALL_ACCESS,
                                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_ERROR_NORMAL,
                                              L"C:\\squatter.exe", nullptr, nullptr, nullptr, nullptr, nullptr)};
  ASSERT_TRUE(squatter.valid()) << GetLastError();
  expectRefused([&] { ensure(); }, "Create only absent fixed disabled world service", 0, ERROR_DUPLICATE_SERVICE_NAME);
  EXPECT_EQ(openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  ASSERT_TRUE(DeleteService(squatter.get()));
  squatter.reset();

  ensure();
  const std::string second = install(release("world-2"));
  const std::wstring taken = display(second);
  const ServiceHandle holder{CreateServiceW(manager_.get(), L"Holder", taken.c_str(), SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_ERROR_NORMAL,
                                            L"C:\\holder.exe", nullptr, nullptr, nullptr, nullptr, nullptr)};
  ASSERT_TRUE(holder.valid()) << GetLastError();
  expectRefused([&] { ensure(first); }, "Bind world service to committed manifest", 0, ERROR_DUPLICATE_SERVICE_NAME);
  EXPECT_EQ(state(), bound(first));
}

TEST_P(WorldServices, AnEntryLeftByTheScmIsCompletedThroughTheTransitionTest) {
  const std::string digest = install(release());
  created(digest).reset();
  EXPECT_EQ(state().sddl, normalSddl(kScmDefaultSddl));
  EXPECT_NO_THROW(twin().require());
  expectRefused([&] { twin().verify(digest); }, "Restricted world SID required");
  ensure();
  EXPECT_EQ(state(), bound(digest));
}

TEST_P(WorldServices, TheTransitionTestLetsOnlyTheScmGrantsToUsersThrough) {
  const std::string digest = install(release());
  struct Case {
    const char* name;
    std::wstring sddl;
    bool accepted;
  } cases[] = {
      {"the SCM's default", kScmDefaultSddl, true},
      {"sealed", kSealedSddl, true},
      {"a read-only grant to Users", std::wstring(kScmDefaultSddl) + L"(A;;0x20005;;;BU)", true},
      {"Interactive users may also start it",
       L"O:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2019d;;;IU)(A;;0x2018d;;;SU)", false},
      {"the default grant twice", std::wstring(kScmDefaultSddl) + L"(A;;0x2018d;;;IU)", false},
      {"the default grant to Users", L"O:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;BU)", false},
      {"generic write to Service users", L"O:SYD:(A;;GA;;;SY)(A;;0x20005;;;BA)(A;;GW;;;SU)", false},
      {"stop for everyone", L"O:SYD:P(A;;GA;;;SY)(A;;0x20005;;;BA)(A;;0x20;;;WD)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ServiceHandle service = created(digest);
      setDescriptor(service.get(), c.sddl);
    }
    if (c.accepted) {
      EXPECT_NO_THROW(twin().require());
    } else {
      expectRefused([&] { twin().require(); }, "No foreign world SCM mutation");
      expectRefused([&] { ensure(); }, "No foreign world SCM mutation");
    }
    deleteEntry();
  }
}

// ---- Refusals ----

TEST_P(WorldServices, EachDeviationIsRefusedAtItsCheckAndLeftAsFound) {
  const std::string digest = install(release());
  std::wstring account = twin().account;
  account.replace(0, 10, L"nt service");
  const std::wstring other = twin().prefix + L"0]";
  enum Operation { Require, Verify, Ensure };
  struct Case {
    const char* name;
    std::function<void(SC_HANDLE)> change;
    Operation operation;
    const char* check;
    int code = 13;
  } cases[] = {
      {"no required privileges, strictly", [](SC_HANDLE s) { setPrivileges(s, {}); }, Verify,
       "World required-privileges bound", ERROR_INSUFFICIENT_BUFFER},
      {"demand start", [](SC_HANDLE s) { setStart(s, SERVICE_DEMAND_START); }, Require,
       "Fixed disabled local-world configuration"},
      {"the account in other letter case", [&](SC_HANDLE s) { setConfig(s, nullptr, nullptr, nullptr, account.c_str(), nullptr); },
       Require, "Fixed disabled local-world configuration"},
      {"an argument more",
       [&](SC_HANDLE s) { setConfig(s, (twin().command + L" --debug").c_str(), nullptr, nullptr, nullptr, nullptr); }, Ensure,
       "Fixed disabled local-world configuration"},
      {"a dependency", [](SC_HANDLE s) { setConfig(s, nullptr, nullptr, L"RpcSs\0", nullptr, nullptr); }, Verify,
       "Fixed disabled local-world configuration"},
      {"a load order group", [](SC_HANDLE s) { setConfig(s, nullptr, L"Base", nullptr, nullptr, nullptr); }, Require,
       "Fixed disabled local-world configuration"},
      {"a display name of another shape", [&](SC_HANDLE s) { setConfig(s, nullptr, nullptr, nullptr, nullptr, other.c_str()); },
       Require, "World SCM tag shape"},
      {"an unrestricted SID", [](SC_HANDLE s) { setSidType(s, SERVICE_SID_TYPE_UNRESTRICTED); }, Require,
       "Restricted world SID required"},
      {"no SID, strictly", [](SC_HANDLE s) { setSidType(s, SERVICE_SID_TYPE_NONE); }, Verify, "Restricted world SID required"},
      {"a second privilege", [](SC_HANDLE s) { setPrivileges(s, {L"SeChangeNotifyPrivilege", L"SeDebugPrivilege"}); }, Verify,
       "Only SeChangeNotifyPrivilege for world service"},
      {"the privilege in other letter case", [](SC_HANDLE s) { setPrivileges(s, {L"SECHANGENOTIFYPRIVILEGE"}); }, Verify,
       "Only SeChangeNotifyPrivilege for world service"},
      {"a start right for Users", [](SC_HANDLE s) { setDescriptor(s, std::wstring(kSealedSddl) + L"(A;;0x10;;;BU)"); },
       Require, "No foreign world SCM mutation"},
      {"a third ACE, strictly", [](SC_HANDLE s) { setDescriptor(s, std::wstring(kSealedSddl) + L"(A;;0x4;;;BU)"); }, Verify,
       "Protected fixed world SCM ACE count"},
      {"an unprotected DACL, strictly", [](SC_HANDLE s) { setDescriptor(s, L"O:SYD:(A;;GA;;;SY)(A;;0x20005;;;BA)"); }, Verify,
       "Protected fixed world SCM ACE count"},
      {"Users instead of Administrators, strictly",
       [](SC_HANDLE s) { setDescriptor(s, L"O:SYD:P(A;;GA;;;SY)(A;;0x20005;;;BU)"); }, Verify,
       "No foreign world SCM mutation"},
      {"Administrators twice, strictly",
       [](SC_HANDLE s) { setDescriptor(s, L"O:SYD:P(A;;0x20005;;;BA)(A;;0x20005;;;BA)"); }, Verify,
       "World Admin query-only rights"},
      {"Administrators may stop it, strictly",
       [](SC_HANDLE s) { setDescriptor(s, L"O:SYD:P(A;;GA;;;SY)(A;;0x20025;;;BA)"); }, Verify,
       "World Admin query-only rights"},
      {"LocalSystem short of all rights, strictly",
       [](SC_HANDLE s) { setDescriptor(s, L"O:SYD:P(A;;0x201fd;;;SY)(A;;0x20005;;;BA)"); }, Verify, "World SYSTEM rights"},
      {"owned by Administrators", [](SC_HANDLE s) { setDescriptor(s, L"O:BAD:P(A;;GA;;;SY)(A;;0x20005;;;BA)"); }, Require,
       "World SCM SYSTEM authority"},
      {"no Administrators ACE", [](SC_HANDLE s) { setDescriptor(s, L"O:SYD:P(A;;GA;;;SY)"); }, Require,
       "World SCM principals"},
      {"a deny ACE", [](SC_HANDLE s) { setDescriptor(s, std::wstring(kSealedSddl) + L"(D;;0x10;;;BU)"); }, Require,
       "World SCM simple ACE"},
      {"an inherit-only ACE", [](SC_HANDLE s) { setDescriptor(s, std::wstring(kSealedSddl) + L"(A;IO;0x4;;;BU)"); }, Require,
       "World SCM simple ACE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ensure();
    {
      ServiceHandle service = open(SERVICE_ALL_ACCESS);
      ASSERT_TRUE(service.valid()) << GetLastError();
      c.change(service.get());
    }
    const EntryState before = state();
    switch (c.operation) {
      case Require:
        expectRefused([&] { twin().require(); }, c.check, 0, c.code);
        break;
      case Verify:
        expectRefused([&] { twin().verify(digest); }, c.check, 0, c.code);
        break;
      case Ensure:
        expectRefused([&] { ensure(); }, c.check, 0, c.code);
        break;
    }
    EXPECT_EQ(state(), before);
    deleteEntry();
  }
}

TEST_P(WorldServices, RemovalTakesOnlyAWellFormedLowerCaseDigest) {
  const std::string digest = install(release());
  ensure();
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, digest.substr(1), digest + "0", std::string(63, '0') + "g"}) {
    expectRefused([&] { twin().verify(bad); }, "Authenticated old world manifest digest", 0);
    expectRefused([&] { twin().remove(bad); }, "Authenticated old world manifest digest", 1);
  }
  expectRefused([&] { twin().remove(std::string(64, 'e')); }, "World SCM tag binds authenticated manifest");
  EXPECT_EQ(state(), bound(digest));
}

TEST_P(WorldServices, ARunningServiceIsRefusedAndLeftRunning) {
  const std::string digest = install(release());
  ensure();
  ServiceHandle service = open(SERVICE_ALL_ACCESS);
  setStart(service.get(), SERVICE_DEMAND_START);
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_EQ(waitFor(service.get(), SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  setStart(service.get(), SERVICE_DISABLED);
  expectRefused([&] { twin().require(); }, "World must remain stopped");
  expectRefused([&] { twin().verify(digest); }, "World must remain stopped");
  expectRefused([&] { twin().remove(digest); }, "World must remain stopped");
  expectRefused([&] { ensure(); }, "World must remain stopped");
  EXPECT_EQ(waitFor(service.get(), SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_EQ(waitFor(service.get(), SERVICE_STOPPED).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_NO_THROW(twin().require());
}

TEST_P(WorldServices, AnOrphanIsRefusedByInstallationAndToleratedOnlyWhileMaintenanceIsPending) {
  install(release());
  ensure();
  fs::remove(host("release-manifest.json"));
  expectRefused([&] { ensure(); }, "Orphan world service refuses installation");
  expectRefused([&] { twin().require(); }, "Orphan world service requires authenticated recovery");
  writeBytes(onDriveC(machine(), "C:\\Program Files\\QuenfoldMaintenance\\transaction.bin"), "journal");
  EXPECT_NO_THROW(twin().require());
  expectRefused([&] { ensure(); }, "Orphan world service refuses installation");
}

TEST_P(WorldServices, RemovedServiceIsGoneOrStillMarkedForDelete) {
  const std::string digest = install(release());
  ensure();
  {
    ServiceHandle holder = open(SERVICE_QUERY_STATUS);
    ASSERT_TRUE(holder.valid());
    twin().remove(digest);
    // Another handle keeps the entry marked for delete: it can no longer be opened.
    expectRefused([&] { twin().verify(digest); }, "Open only fixed local-world service", 0,
                  ERROR_SERVICE_MARKED_FOR_DELETE);
  }
  EXPECT_EQ(openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_NO_THROW(twin().verify(digest));
  EXPECT_NO_THROW(twin().remove(digest));
}

// ---- The world release ----

TEST_P(WorldServices, TheWorldReleaseMustBeExactlyTheSignedOne) {
  struct Case {
    const char* name;
    std::function<void(WorldRelease&)> edit;        // before it is written
    std::function<void()> after;                     // after it is written
    const char* check;                               // a check of the twins, or null
  } cases[] = {
      {"a listed file changed in place", nullptr, [&] { put("license", "WORLD LICENSE\n"); },
       "World file matches signed manifest"},
      {"a listed file grown", nullptr, [&] { put("data/world.lua", "return {} \n"); }, "World file matches signed manifest"},
      {"a file not flagged critical",
       [](WorldRelease& r) { r.manifest["files"][1]["critical"] = false; }, nullptr, "World payload allowlist"},
      {"a file outside the world's files",
       [this](WorldRelease& r) {
         r.files["notes.txt"] = "notes";
         listFiles(r);
       },
       nullptr, "World payload allowlist"},
      {"a data file in the logs",
       [this](WorldRelease& r) {
         r.files["data/logs/x.lua"] = "x";
         listFiles(r);
       },
       nullptr, "World payload allowlist"},
      {"another entrypoint", [](WorldRelease& r) { r.manifest["entrypoint"] = "tls/Quenfold.WorldTls.Host.exe"; }, nullptr,
       "Signed world entrypoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorldRelease r = release();
    if (c.edit) c.edit(r);
    install(r);
    if (c.after) c.after();
    expectRefused([&] { ensure(); }, c.check);
    EXPECT_EQ(openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    fs::remove_all(onDriveC(machine(), "C:\\Program Files\\Quenfold"));
  }
}

TEST_P(WorldServices, AReleaseThatDeletesOrIsUnsignedOrUnpinnedIsRefused) {
  WorldRelease deleting = release();
  deleting.manifest["delete"] = nlohmann::ordered_json::array({"old"});
  install(deleting);
  try {
    ensure();
    ADD_FAILURE() << "a deleting release was accepted";
  } catch (const std::system_error&) {
    ADD_FAILURE() << "the refusal of a deleting release is no system error";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "World runtime cannot delete external objects");
  }
  fs::remove_all(onDriveC(machine(), "C:\\Program Files\\Quenfold"));

  install(release());
  const std::string manifest = readBytes(host("release-manifest.json"));
  put("release-manifest.json", manifest.substr(0, manifest.size() - 1) + " }");
  EXPECT_THROW(ensure(), QuenfoldLauncher::ReleasePredicateFailure);
  fs::remove_all(onDriveC(machine(), "C:\\Program Files\\Quenfold"));

  // Both hosts signed by a publisher that is not pinned: the manifest lists them as they are.
  const fs::path unpinned = machine() / "scratch" / "unpinned";
  writeBytes(unpinned, image_);
  signImage(unpinned, "unpinned");
  WorldRelease foreign = release();
  foreign.files["roveradavodur.exe"] = foreign.files["tls/Quenfold.WorldTls.Host.exe"] = readBytes(unpinned);
  listFiles(foreign);
  install(foreign);
  try {
    ensure();
    ADD_FAILURE() << "hosts of an unpinned publisher were accepted";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Launcher publisher is not authorized.");
  }
  EXPECT_EQ(openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_P(WorldServices, OnlyTheMachineWriterActs) {
  const std::string digest = install(release());
  ensure();
  assumeIdentity("elevated-player");
  EXPECT_THROW(ensure(), QuenfoldLauncher::ReleasePredicateFailure);
  EXPECT_THROW(twin().require(), QuenfoldLauncher::ReleasePredicateFailure);
  EXPECT_THROW(twin().verify(digest), QuenfoldLauncher::ReleasePredicateFailure);
  EXPECT_THROW(twin().remove(digest), QuenfoldLauncher::ReleasePredicateFailure);
  assumeIdentity("system");
  EXPECT_EQ(openError(), 0u);
}

// The account the entry runs under must resolve to the per-service SID the product fixes; the
// world's own body, bound to the SID of another service, is refused once the entry is made.
class WorldAccount : public WorldServices {};

TEST_P(WorldAccount, AnAccountOfAnotherSidIsRefused) {
  const std::string digest = install(release());
  const QuenfoldSetupWorldService::Twin otherSid{"setupworld.cpp",
                                                 L"QuenfoldWorldLocal",
                                                 L"NT SERVICE\\QuenfoldWorldLocal",
                                                 QuenfoldSetupStorage::kWorldLocalTlsServiceSid,
                                                 L"worlds/drune-local-test/roveradavodur.exe",
                                                 L" --service=QuenfoldWorldLocal",
                                                 L"Quenfold local world [",
                                                 nullptr};
  expectRefused([&] { QuenfoldSetupWorldService::ensureStopped(otherSid, kRoot, setupReleasePolicy(), pins_, {}); },
                "World virtual account matches fixed SID");
  // The same body with the fixed SID is the world's own and passes.
  ensure();
  EXPECT_EQ(state(), bound(digest));
}

INSTANTIATE_TEST_SUITE_P(World, WorldAccount, ::testing::Values(&kWorldTwin),
                         [](const auto& info) { return std::string(info.param->name); });

INSTANTIATE_TEST_SUITE_P(Twins, WorldServices, ::testing::Values(&kWorldTwin, &kTlsTwin),
                         [](const auto& info) { return std::string(info.param->name); });

// ---- The TLS runtime ----

class TlsRuntime : public WorldServices {};

TEST_P(TlsRuntime, EveryRuntimeFileListedOnceExactlyAsNamed) {
  struct Case {
    const char* name;
    std::function<void(WorldRelease&)> edit;
  } cases[] = {
      {"the core library missing", [](WorldRelease& r) { r.files.erase("tls/Quenfold.WorldTls.Core.dll"); }},
      {"the core library in other letter case",
       [](WorldRelease& r) {
         r.files["tls/quenfold.worldtls.core.dll"] = r.files["tls/Quenfold.WorldTls.Core.dll"];
         r.files.erase("tls/Quenfold.WorldTls.Core.dll");
       }},
      {"the runtime configuration missing",
       [](WorldRelease& r) { r.files.erase("tls/Quenfold.WorldTls.Host.runtimeconfig.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorldRelease r = release();
    c.edit(r);
    listFiles(r);
    install(r);
    const auto site = admissionSite([&] { ensure(); });
    if (&twin() == &kTlsTwin) {
      ASSERT_TRUE(site.has_value());
      EXPECT_EQ(*site, (AdmissionSite{"setuptls.cpp",
                                      checkLine("setup/launcher/NativeHost/setuptls.cpp", "Complete critical TLS runtime"), 13}));
      EXPECT_EQ(openError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    } else {
      EXPECT_FALSE(site.has_value()) << "the rule is the TLS host's alone";
      deleteEntry();
    }
    fs::remove_all(onDriveC(machine(), "C:\\Program Files\\Quenfold"));
  }
}

INSTANTIATE_TEST_SUITE_P(Twins, TlsRuntime, ::testing::Values(&kWorldTwin, &kTlsTwin),
                         [](const auto& info) { return std::string(info.param->name); });

// ---- The fixed SIDs ----

using FixedSids = MachineTest;

TEST_F(FixedSids, AreThoseOfTheVirtualAccounts) {
  for (const auto& [account, fixed] : {std::pair{L"NT SERVICE\\QuenfoldWorldLocal", QuenfoldSetupStorage::kWorldLocalServiceSid},
                                       std::pair{L"NT SERVICE\\QuenfoldWorldLocalTls",
                                                 QuenfoldSetupStorage::kWorldLocalTlsServiceSid}}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    wchar_t domain[64];
    DWORD domainSize = 64;
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountNameW(nullptr, account, sid, &size, domain, &domainSize, &use));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    EXPECT_EQ(std::wstring(text), fixed);
    LocalFree(text);
  }
}

}  // namespace
