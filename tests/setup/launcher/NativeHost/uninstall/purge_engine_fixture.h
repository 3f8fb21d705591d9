// A machine with the product installed by the install road (product, setup cache, worker copy,
// running broker) with its maintenance anchor and uninstall registration, the player's three personal
// folders, and an uninstall staging folder that holds the purge engine helper as the staged
// "Quenfold.Setup.exe", with its controller running from the same image in the player's
// session. The test itself runs as LocalSystem in session 0 and starts the engine as the
// worker services do.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/paths.h"
#include "launcher/NativeHost/setupmaintenanceanchor.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "src/client/launcherhandle.h"
#include "src/client/launchertext.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/sealed_tree.h"
#include "support/secured_objects.h"
#include "support/signing.h"

namespace quenfold::testing {

// One start of the engine helper, as its output tells it.
struct EngineRun {
  std::uint32_t exitCode = 0;
  // Progress names in the order reported, each with the mutating calls counted before it
  // (0 when the run was not counted).
  std::vector<std::pair<std::string, std::uint64_t>> progress;
  std::optional<int> outcome;
  std::string failure;  // "" or the helper's failure line without "failure "
  nlohmann::json report;
  bool ended() const { return outcome.has_value() || !failure.empty() || !report.is_null(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, count] : progress) out.push_back(name);
    return out;
  }
};

// The helper's bytes with the version resource of the Setup image (and a comment that makes
// another build of it), signed by the pinned publisher; made once per variant and process.
inline const std::string& engineImage(const std::string& comment = {}) {
  static std::map<std::string, std::string> images;
  if (const auto found = images.find(comment); found != images.end()) return found->second;
  char pattern[] = "/tmp/quenfold-engine-image-XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path scratch = pattern;
  const auto image = scratch / "Quenfold.Setup.exe";
  std::filesystem::copy_file(std::filesystem::path(QUENFOLD_BUILD_DIR) / "purge_engine", image);
  std::vector<std::string> options;
  std::ifstream list(std::filesystem::path(QUENFOLD_BUILD_DIR) / "setup-version.options");
  for (std::string option; std::getline(list, option);)
    if (!option.empty()) options.push_back(option);
  if (!comment.empty()) options.insert(options.end(), {"--string", "Comments=" + comment});
  EXPECT_EQ(stampImage(image, options), 0);
  signImage(image, "publisher");
  std::string bytes = readBytes(image);
  std::filesystem::remove_all(scratch);
  return images.emplace(comment, std::move(bytes)).first->second;
}

class PurgeEngineTest : public MachineTest {
 public:
  static constexpr const wchar_t* kStaging = L"C:\\Program Files\\QuenfoldUninstall-{3F2504E0-4F89-41D3-9A0C-0305E82C3301}";
  static constexpr const wchar_t* kProduct = L"C:\\Program Files\\Quenfold";
  static constexpr const wchar_t* kMaintenance = L"C:\\Program Files\\QuenfoldMaintenance";

  void SetUp() override {
    MachineTest::SetUp();
    if (withProduct()) {
      install();
      personalFolders();
    }
    assumeIdentity("system", 0);
    stage(kStaging);
    controller_ = startController(kStaging);
  }
  // Tests of refusals that come before anything is measured need no product.
  virtual bool withProduct() const { return true; }

  void TearDown() override {
    if (controller_.valid()) TerminateProcess(controller_.get(), 0);
    controller_.reset();
    MachineTest::TearDown();
  }

  // The product as the player installs it, approving the elevation.
  void install() {
    std::filesystem::create_directories(machine() / "machine" / "answers");
    std::ofstream(machine() / "machine" / "answers" / "consent", std::ios::app) << "approve\n";
    RunOptions options;
    options.identity = "player";
    const auto result = runInMachine(machine(), {QUENFOLD_SETUP_EXE}, options);
    ASSERT_EQ(result.exitCode, 0u) << result.err;
    // What the install transaction keeps besides: the anchor of the Setup that installed the
    // product, under a sealed maintenance folder, and the uninstall registration naming it.
    assumeIdentity("system", 0);
    SealedTree maintenance(kMaintenance);
    const auto pins = QuenfoldSetupPins::publisherPins();
    const std::wstring anchor = QuenfoldSetupMaintenance::persistAnchorOf(
        standin::windowsPathOf(QUENFOLD_SETUP_EXE).text(), kMaintenance, pins);
    QuenfoldSetupMaintenance::registerAnchor(anchor, pins);
  }

  static std::wstring personal(const std::wstring& folder) { return L"C:\\Users\\player\\" + folder + L"\\Quenfold"; }
  static std::vector<std::wstring> personalRoots() {
    return {personal(L"AppData\\Local"), personal(L"AppData\\Roaming"),
            personal(L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs")};
  }
  static std::vector<std::wstring> machineRoots() {
    return {kProduct, L"C:\\Program Files\\QuenfoldSetup", kMaintenance,
            L"C:\\Program Files\\QuenfoldMaintenanceWorkers"};
  }

  // A few files of the player's own in each personal root, made as the player.
  void personalFolders() {
    assumeIdentity("player");
    for (const auto& root : personalRoots()) {
      std::wstring path;
      for (std::size_t at = 0; at != std::wstring::npos;) {
        at = root.find(L'\\', at + 1);
        path = root.substr(0, at);
        if (path.size() > 3) CreateDirectoryW(path.c_str(), nullptr);
      }
      writeFile(root + L"\\settings.json", "{\"volume\":3}");
      ASSERT_TRUE(CreateDirectoryW((root + L"\\logs").c_str(), nullptr)) << GetLastError();
      writeFile(root + L"\\logs\\launcher.log", "started\n");
    }
  }
  static void writeFile(const std::wstring& path, const std::string& bytes) {
    QuenfoldLauncher::Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    ASSERT_TRUE(file.valid()) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  }

  // The staging folder and the signed engine in it, both private, as the controller leaves them.
  void stage(const std::wstring& staging) {
    ASSERT_TRUE(createSecured(staging, QuenfoldFullPurgeNative::kPrivateSddl, true).valid());
    stageImage(staging);
  }
  void stageImage(const std::wstring& staging, const std::string& comment = {}) {
    const std::wstring image = staging + L"\\Quenfold.Setup.exe";
    {
      const auto file = createSecured(image, QuenfoldFullPurgeNative::kPrivateSddl, false, GENERIC_WRITE | READ_CONTROL);
      ASSERT_TRUE(file.valid());
      const std::string& bytes = engineImage(comment);
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }
    ::chmod(host(image).c_str(), 0755);
  }

  // The controller: the staged image, elevated, in the player's session.
  QuenfoldLauncher::Handle startController(const std::wstring& staging, const std::string& identity = "elevated-player",
                                           std::optional<std::uint32_t> session = std::nullopt,
                                           const std::wstring& image = {}) {
    assumeIdentity(identity, session);
    std::wstring line = L"\"" + (image.empty() ? staging + L"\\Quenfold.Setup.exe" : image) + L"\" controller";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
    const DWORD error = GetLastError();
    assumeIdentity("system", 0);
    EXPECT_TRUE(started) << error;
    if (!started) return {};
    CloseHandle(info.hThread);
    return QuenfoldLauncher::Handle{info.hProcess};
  }
  void replaceController(QuenfoldLauncher::Handle controller) {
    TerminateProcess(controller_.get(), 0);
    controller_ = std::move(controller);
  }
  DWORD controllerId() const { return GetProcessId(controller_.get()); }

  std::filesystem::path host(const std::wstring& windowsPath) const {
    return onDriveC(machine(), std::string(windowsPath.begin(), windowsPath.end()));
  }

  // Starts the engine as the purge worker (LocalSystem, session 0) from `staging`. With
  // `crashAt` it dies at that mutating call; with `count` every progress line carries the
  // mutating calls made so far.
  EngineRun engine(const std::string& mode, std::optional<std::uint64_t> crashAt = std::nullopt, bool count = false,
                   const std::wstring& staging = kStaging, const std::string& identity = "system",
                   std::optional<std::uint32_t> session = 0) {
    const std::string selector = "image:quenfold.setup.exe";
    if (count || crashAt) setMachineSetting(machine(), "crash-count", selector);
    if (crashAt) setMachineSetting(machine(), "crash-at", selector + " " + std::to_string(*crashAt));
    RunOptions options;
    options.identity = identity;
    options.session = session;
    const auto result = runInMachine(
        machine(), {host(staging + L"\\Quenfold.Setup.exe").string(), mode, std::to_string(controllerId())}, options);
    std::error_code ignored;
    std::filesystem::remove(machine() / "machine" / "settings" / "crash-at", ignored);
    std::filesystem::remove(machine() / "machine" / "settings" / "crash-count", ignored);
    std::filesystem::remove_all(machine() / "machine" / "crash-counts", ignored);
    EngineRun run;
    run.exitCode = result.exitCode;
    std::istringstream lines(result.out);
    for (std::string text; std::getline(lines, text);) {
      if (text.starts_with("progress ")) {
        std::istringstream fields(text.substr(9));
        std::string name;
        std::uint64_t calls = 0;
        fields >> name >> calls;
        run.progress.emplace_back(name, calls);
      } else if (text.starts_with("outcome ")) {
        run.outcome = std::stoi(text.substr(8));
      } else if (text.starts_with("failure ")) {
        run.failure = text.substr(8);
      } else if (text.starts_with("report ")) {
        run.report = nlohmann::json::parse(text.substr(7));
      }
    }
    return run;
  }

  QuenfoldLauncher::Handle controller_;
};

}  // namespace quenfold::testing
