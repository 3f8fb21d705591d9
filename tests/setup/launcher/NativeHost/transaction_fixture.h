// The maintenance transaction on a fresh machine, run in the test process as the worker runs
// it (LocalSystem, session 0): an installed product as the install road provisions it, with
// its broker service defined and running and the broker's reservation records; Setup payloads
// that embed that installation or an upgrade of it (a newer launcher seed and a rebuilt broker
// image); and the machine state every run must leave consistent.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>
#include <aclapi.h>
#include <winreg.h>
#include <sddl.h>

#include <algorithm>
#include <cwchar>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "anchor_fixture.h"
#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupinstallation.h"
#include "launcher/NativeHost/setupholders.h"
#include "launcher/NativeHost/setupmaintenanceanchor.h"
#include "launcher/NativeHost/setupmaintenancebroker.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setupmaintenancetransaction.h"
#include "launcher/NativeHost/setuppins.h"
#include "support/installation_cache.h"
#include "support/payload_archive.h"
#include "support/product_tree.h"
#include "support/release_manifest.h"
#include "support/sealed_tree.h"
#include "support/service_entry.h"
#include "support/setup_image.h"

namespace quenfold::testing {

class TransactionTest : public MachineTest {
 public:
  static constexpr const wchar_t* kProduct = L"C:\\Program Files\\Quenfold";
  static constexpr const wchar_t* kMaintenance = L"C:\\Program Files\\QuenfoldMaintenance";
  static constexpr const wchar_t* kCache = L"C:\\Program Files\\QuenfoldSetup\\runtime\\{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  static constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenancetransaction.cpp";

  using Files = std::map<std::string, std::string>;

  void SetUp() override {
    MachineTest::SetUp();
    image_ = anchorImage(machine(), "C:\\Images\\setup");
  }

  static std::span<const std::string_view> pins() { return QuenfoldSetupPins::publisherPins(); }

  // The installation files of the payload (the built broker and launcher bootstrap, signed).
  const Files& payloadFiles() {
    if (installed_.files.empty())
      installed_ = installationFiles(machine() / "scratch", std::filesystem::path(QUENFOLD_BUILD_DIR) / "QuenfoldBroker");
    return installed_.files;
  }

  // The product as the install road leaves it, its broker running, then the broker's
  // reservation records; the test continues as the worker.
  void installWithBroker() {
    payloadFiles();
    stageInstallationCache(kCache, installed_.files);
    {
      const auto installation = QuenfoldSetupInstallation::provision(
          kCache, installed_.release, launcherReleasePolicy(), pins(), setupReleasePolicy());
      const auto service = QuenfoldSetupBroker::provision(*installation, pins());
      QuenfoldSetupBroker::start(*service, nullptr);
    }
    becomeWorker();
    ProductTree::existing(machine())
        .reservation("broker/identity-provision-v1", "attempt.txt")
        .reservation("broker/identity-provision-v2", "broker-spki.der");
    registerEarlierSetup();
  }
  // The uninstall entry as the Setup that installed the product left it: it names the anchor
  // of that earlier Setup, another image than the one the test runs.
  void registerEarlierSetup() {
    const std::wstring earlier = anchorImage(machine(), "C:\\Images\\earlier", {"1.0.9.0"});
    if (QuenfoldSetupMaintenance::Detail::absent(kMaintenance)) QuenfoldSetupMaintenance::createDirectory(kMaintenance);
    QuenfoldSetupMaintenance::registerAnchor(QuenfoldSetupMaintenance::persistAnchorOf(earlier, kMaintenance, pins()),
                                             pins());
  }
  // The launcher and game installation roots as the launcher leaves them once it has run:
  // committed and quiet. Only then is a product equal to the payload repaired in place.
  void launcherHasRun() {
    ProductTree::existing(machine()).committed("launcher", launcherBundle(13)).committed("game", gameBundle(2));
  }
  void becomeWorker() { assumeIdentity("system", 0); }
  // The Setup image the runs that follow run as.
  void runAs(std::wstring image) { image_ = std::move(image); }

  // The installed files (relative to the product root) and the upgrade of them.
  const Files& installedFiles() const { return installed_.files; }
  Files upgradeFiles(std::int64_t sequence = 14) {
    Files files = installed_.files;
    files["broker/QuenfoldBroker.exe"] = rebuiltBroker();
    for (auto it = files.begin(); it != files.end();)
      it = it->first.starts_with("bootstrap/launcher/") ? files.erase(it) : std::next(it);
    files.merge(seedFiles(launcherBundle(sequence)));
    return files;
  }

  // The built broker stamped anew and signed again: a broker image of another build.
  const std::string& rebuiltBroker() {
    if (rebuilt_.empty()) rebuilt_ = rebuiltBrokerImage(machine() / "rebuilt");
    return rebuilt_;
  }

  // The checked payload archive of the Setup files and these installation files; valid for
  // the rest of the test, also across fresh machines.
  const QuenfoldSetupArchive::Archive& archive(const Files& files) {
    ArchiveBuilder builder = ArchiveBuilder::withSetupFiles();
    for (const auto& [path, bytes] : files) builder.add("installation/" + path, bytes);
    auto& stored = archives_.emplace_back(std::make_unique<Stored>());
    stored->bytes = builder.bytes();
    stored->archive = QuenfoldSetupArchive::inspect(byteView(stored->bytes));
    return stored->archive;
  }

  QuenfoldSetupMaintenance::Result execute(const QuenfoldSetupArchive::Archive& archive,
                                           QuenfoldSetupMaintenance::Mode mode = QuenfoldSetupMaintenance::Mode::Install,
                                           const std::function<void()>& afterInstall = {}, HANDLE parent = nullptr) {
    return QuenfoldSetupMaintenance::Detail::executeWith([this] { return image_; }, mode, archive, launcherReleasePolicy(),
                                                         setupReleasePolicy(), pins(), parent, afterInstall);
  }

  // The broker's entry as the test reads it; nothing when there is no broker.
  std::optional<EntryState> broker() const {
    QuenfoldLauncher::ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    QuenfoldLauncher::ServiceHandle service{
        OpenServiceW(manager.get(), QuenfoldSetupBroker::kServiceName, READ_CONTROL | SERVICE_QUERY_CONFIG)};
    if (!service.valid()) return std::nullopt;
    return stateOf(service.get());
  }

  // The anchor of the Setup the test runs as: the path a finished run registers.
  std::wstring ownAnchor() const {
    const std::string digest = sha256Hex(readBytes(host(image_)));
    return std::wstring(kMaintenance) + L"\\versions\\" + std::wstring(digest.begin(), digest.end()) +
           L"\\Quenfold.Setup.exe";
  }
  // The uninstall entry's maintenance path; nothing without an entry.
  static std::optional<std::wstring> registeredAnchor() {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kRegistrationKey, 0, KEY_READ | KEY_WOW64_64KEY,
                      &opened) != ERROR_SUCCESS)
      return std::nullopt;
    const QuenfoldSetupMaintenance::RegistryKey key{opened};
    return QuenfoldSetupMaintenance::registryText(key.get(), L"QuenfoldMaintenancePath");
  }
  // What every finished run leaves, whatever entry it found: a valid uninstall entry that
  // names the anchor of the Setup that ran.
  void expectRegisteredHere() const {
    EXPECT_NO_THROW(QuenfoldSetupMaintenance::verifyRegistration(pins()));
    EXPECT_EQ(registeredAnchor(), std::optional<std::wstring>(ownAnchor()));
  }
  // What killed runs can leave that no later run reuses, by name and sorted: staging roots,
  // the anchor's temporary copies (anything in versions but a digest-named anchor, as
  // "versions/<name>") and uninstall keys other than the entry.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& name : transactionFolders("new")) found.push_back(name);
    const auto versions = host(kMaintenance) / "versions";
    if (std::filesystem::exists(versions))
      for (const auto& entry : std::filesystem::directory_iterator(versions)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string::npos)
          found.push_back("versions/" + name);
      }
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QuenfoldSetupMaintenance::kUninstallParent, 0, KEY_READ | KEY_WOW64_64KEY,
                      &parent) == ERROR_SUCCESS) {
      for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD units = 256;
        if (RegEnumKeyExW(parent, index, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring key(name, units);
        if (key != QuenfoldSetupMaintenance::kRegistrationName) found.emplace_back(key.begin(), key.end());
      }
      RegCloseKey(parent);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::filesystem::path host(const std::wstring& windowsPath) const {
    return onDriveC(machine(), std::string(windowsPath.begin(), windowsPath.end()));
  }
  bool journalPending() const { return std::filesystem::exists(host(kMaintenance) / "transaction.bin"); }
  // The folders a transaction leaves beside the product root ("-new-" or "-old-").
  std::vector<std::string> transactionFolders(const std::string& kind) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(host(L"C:\\Program Files")))
      if (entry.path().filename().string().starts_with("QuenfoldMaintenance-" + kind + "-"))
        found.push_back(entry.path().filename().string());
    return found;
  }

  // Every file below the product root with the digest of its bytes ('/'-separated relative paths), and every
  // folder with an empty mark; nothing when the root is absent.
  std::optional<Files> productFiles() const { return filesUnder(host(kProduct)); }
  // The same for any folder of the machine, by its host path.
  static std::optional<Files> filesUnder(const std::filesystem::path& root) {
    if (!std::filesystem::exists(root)) return std::nullopt;
    Files out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
      out[relative] = entry.is_directory() ? std::string("<folder>") : sha256Hex(readBytes(entry.path()));
    }
    return out;
  }
  // Only the product's fixed folders of productFiles.
  std::optional<Files> fixedFiles() const {
    auto all = productFiles();
    if (!all) return all;
    std::erase_if(*all, [](const auto& item) { return !item.first.starts_with("b"); });
    return all;
  }
  // The same for a set of installed files with the reservations added.
  static Files withReservations(const Files& files) {
    Files out;
    for (const auto& [path, bytes] : files) {
      out[path] = sha256Hex(bytes);
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        out[path.substr(0, slash)] = "<folder>";
    }
    out["broker/identity-provision-v1"] = "<folder>";
    out["broker/identity-provision-v1/attempt.txt"] = sha256Hex("reservation record attempt.txt");
    out["broker/identity-provision-v2"] = "<folder>";
    out["broker/identity-provision-v2/broker-spki.der"] = sha256Hex("reservation record broker-spki.der");
    return out;
  }

  // The reservation objects below the product root: each one's descriptor as SDDL, and a
  // record's bytes after it.
  static Files reservations() {
    Files out;
    for (const char* path : {"broker/identity-provision-v1", "broker/identity-provision-v1/attempt.txt",
                             "broker/identity-provision-v2", "broker/identity-provision-v2/broker-spki.der"}) {
      std::wstring windows = std::wstring(kProduct) + L"\\";
      for (const char* c = path; *c != '\0'; ++c) windows += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
      const bool folder = std::string_view(path).find('.') == std::string_view::npos;
      QuenfoldLauncher::Handle object{CreateFileW(windows.c_str(), READ_CONTROL | GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr)};
      if (!object.valid()) continue;
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
      if (GetSecurityInfo(object.get(), SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &descriptor) !=
          ERROR_SUCCESS)
        continue;
      QuenfoldLauncher::LocalMemory owned{descriptor};
      LPWSTR text = nullptr;
      if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr)) continue;
      QuenfoldLauncher::LocalMemory ownedText{text};
      std::string entry(text, text + std::wcslen(text));
      if (!folder) {
        std::string bytes(256, '\0');
        DWORD got = 0;
        ReadFile(object.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
        entry += " " + bytes.substr(0, got);
      }
      out[path] = entry;
    }
    return out;
  }

 private:
  struct Stored {
    std::string bytes;
    QuenfoldSetupArchive::Archive archive;
  };
  std::wstring image_;
  InstallationFiles installed_;
  std::string rebuilt_;
  std::vector<std::unique_ptr<Stored>> archives_;
};

}  // namespace quenfold::testing
