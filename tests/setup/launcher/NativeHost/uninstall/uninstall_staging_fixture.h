// A fresh machine with an uninstall staging folder under Program Files as the bootstrap leaves
// it: private, holding the staged program, which here is the uninstall probe stamped and
// signed like the product. The probe runs the uninstall units from there (see
// tests/helpers/uninstall_probe.cpp); the test itself runs as LocalSystem.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "src/client/launcherhandle.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/secured_objects.h"
#include "support/signing.h"

namespace quenfold::testing {

inline constexpr const char* kStagingGuid = "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}";
inline constexpr const wchar_t* kStagingFolderSddl = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The probe's bytes, stamped "Quenfold.Setup" and signed by the pinned publisher; made once per
// test process, in a scratch folder of its own.
inline const std::string& stagedProbe() {
  static const std::string bytes = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenfold-uninstall-probe-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path image = std::filesystem::path(pattern) / "Quenfold.Setup.exe";
    std::filesystem::copy_file(std::filesystem::path(QUENFOLD_BUILD_DIR) / "uninstall_probe", image);
    EXPECT_EQ(stampImage(image, {"--string", "ProductName=Quenfold.Setup"}), 0);
    signImage(image, "publisher");
    std::string read = readBytes(image);
    std::filesystem::remove_all(pattern);
    return read;
  }();
  return bytes;
}

struct ProbeFailure {
  std::string file;
  int line = 0;
  int code = 0;
};

class UninstallStagingTest : public MachineTest {
 public:
  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("system");
    ASSERT_TRUE(createSecured(staging(), kStagingFolderSddl, true).valid());
    stageImage(L"Quenfold.Setup.exe");
  }

  static std::wstring programFiles() { return L"C:\\Program Files"; }
  static std::wstring staging(const std::string& folder = std::string("QuenfoldUninstall-") + kStagingGuid) {
    return programFiles() + L"\\" + std::wstring(folder.begin(), folder.end());
  }
  std::filesystem::path host(const std::string& name = {}, const std::string& folder = std::string("QuenfoldUninstall-") +
                                                                                         kStagingGuid) const {
    const auto path = machine() / "c" / "Program Files" / folder;
    return name.empty() ? path : path / name;
  }
  // The probe written into a private file of the staging folder (or another folder).
  void stageImage(const std::wstring& name, const std::wstring& folder = staging()) {
    const auto file = createSecured(folder + L"\\" + name, QuenfoldFullPurgeNative::kPrivateSddl, false, GENERIC_WRITE);
    ASSERT_TRUE(file.valid());
    const std::string& bytes = stagedProbe();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
    // The machine tool starts it as a host program, which needs the host's execute bit.
    const std::wstring windows = folder + L"\\" + name;
    std::filesystem::permissions(onDriveC(machine(), std::string(windows.begin(), windows.end())),
                                 std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  }
  // A private file with these bytes in the staging folder.
  void stageFile(const std::string& name, const std::string& bytes, const std::wstring& sddl = QuenfoldFullPurgeNative::kPrivateSddl) {
    const auto file = createSecured(staging() + L"\\" + std::wstring(name.begin(), name.end()), sddl, false, GENERIC_WRITE);
    ASSERT_TRUE(file.valid());
    DWORD written = 0;
    if (!bytes.empty()) {
      ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    }
  }
  // The probe run from the staging folder (default: as the elevated player in session 1).
  RunResult probe(const std::vector<std::string>& words, const std::string& identity = {},
                  const std::string& folder = std::string("QuenfoldUninstall-") + kStagingGuid) const {
    std::vector<std::string> argv = {host("Quenfold.Setup.exe", folder).string()};
    argv.insert(argv.end(), words.begin(), words.end());
    RunOptions options;
    options.identity = identity;
    return runInMachine(machine(), argv, options);
  }
  // `line` started as the elevated player (as a controller or bootstrap runs); the test goes on
  // as LocalSystem. Invalid, with a test failure, when it could not start.
  static QuenfoldLauncher::Handle startAsElevatedPlayer(std::wstring line) {
    assumeIdentity("elevated-player");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
    EXPECT_TRUE(started) << GetLastError();
    assumeIdentity("system");
    if (!started) return {};
    CloseHandle(info.hThread);
    return QuenfoldLauncher::Handle{info.hProcess};
  }
  // The failure a probe run reported, if any.
  static std::optional<ProbeFailure> failureOf(const RunResult& result) {
    const auto line = result.err.find('{');
    if (result.exitCode != 1 || line == std::string::npos) return std::nullopt;
    const auto record = nlohmann::json::parse(result.err.substr(line, result.err.find('\n', line) - line), nullptr, false);
    if (!record.is_object()) return std::nullopt;
    return ProbeFailure{record.value("file", ""), record.value("line", 0), record.value("code", 0)};
  }
  std::string text(const std::string& name) const {
    std::ifstream in(host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// "file:line (code)" of a check, for comparing with failureOf.
inline std::string siteOf(const std::string& source, std::string_view check, int code, int occurrence = 0) {
  const CheckSite site = checkSite(source, check, occurrence);
  return site.file + ":" + std::to_string(site.line) + " (" + std::to_string(code) + ")";
}
inline std::string siteOf(const std::optional<ProbeFailure>& failure) {
  if (!failure) return "no failure";
  return failure->file + ":" + std::to_string(failure->line) + " (" + std::to_string(failure->code) + ")";
}

}  // namespace quenfold::testing
