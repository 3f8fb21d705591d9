// The install road from the player's start: the original Setup elevates its own image, the
// staging copy extracts and seals the payload into one new cache folder, the original
// verifies and pins it and hosts the managed Setup from it, whose provisioning request makes
// the staging copy publish the installation under Program Files and define and start the
// broker service; the managed Setup then takes a launch lease from the running broker.
#include <gtest/gtest.h>
#include <aclapi.h>
#include <winsvc.h>
#include <sddl.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/service_database.h"
#include "launcher/NativeHost/setupelevation.h"
#include "launcher/NativeHost/setupstorage.h"
#include "internal/paths.h"
#include "support/identity.h"
#include "src/client/launcherhandle.h"
#include "support/eventlog.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/secured_objects.h"

namespace fs = std::filesystem;

namespace {
using quenfold::testing::runInMachine;
using quenfold::testing::sddlOf;

const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::wstring sealedText() {
  QuenfoldSetupStorage::Descriptor descriptor(QuenfoldSetupStorage::sealedSddl().c_str());
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor.get(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &text, nullptr));
  QuenfoldLauncher::LocalMemory owned{text};
  return text;
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }
std::string widenedBack(std::wstring_view text) { return std::string(text.begin(), text.end()); }
std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

class InstallRoad : public quenfold::testing::MachineTest {
 protected:
  void queueConsent(const std::string& answer) {
    fs::create_directories(machine() / "machine" / "answers");
    std::ofstream(machine() / "machine" / "answers" / "consent", std::ios::app) << answer << '\n';
  }
  quenfold::testing::RunResult runAs(const std::string& identity, std::vector<std::string> args = {}) {
    args.insert(args.begin(), QUENFOLD_SETUP_EXE);
    quenfold::testing::RunOptions options;
    options.identity = identity;
    return runInMachine(machine(), args, options);
  }
  fs::path runtime() { return machine() / "c" / "Program Files" / "QuenfoldSetup" / "runtime"; }
  // The broker service as the service control manager shows it to the player, in words.
  std::string brokerService() {
    quenfold::testing::assumeIdentity("player");
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, L"QuenfoldBroker", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
    EXPECT_NE(service, nullptr) << GetLastError();
    std::string out;
    std::vector<unsigned char> buffer(8192);
    DWORD needed = 0;
    if (QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed)) {
      const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      const std::wstring display = config->lpDisplayName;
      EXPECT_TRUE(std::regex_match(std::string(display.begin(), display.end()),
                                   std::regex(R"(Quenfold Protection Service \[[0-9a-f]{64}\])")))
          << std::string(display.begin(), display.end());
      out += config->dwServiceType == SERVICE_WIN32_OWN_PROCESS ? "own-process" : "other-type";
      out += config->dwStartType == SERVICE_AUTO_START ? " auto-start" : " other-start";
      out += config->dwErrorControl == SERVICE_ERROR_NORMAL ? " normal" : " other-error-control";
      out += " " + widenedBack(config->lpServiceStartName) + " " + widenedBack(config->lpBinaryPathName);
    }
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &needed)) {
      const auto* sid = reinterpret_cast<SERVICE_SID_INFO*>(buffer.data());
      out += sid->dwServiceSidType == SERVICE_SID_TYPE_UNRESTRICTED ? " unrestricted-sid" : " other-sid";
    }
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &needed)) {
      std::vector<std::string> privileges;
      const auto* info = reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(buffer.data());
      for (const wchar_t* p = info->pmszRequiredPrivileges; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1)
        privileges.push_back(widenedBack(p));
      std::sort(privileges.begin(), privileges.end());
      for (const auto& privilege : privileges) out += " " + privilege;
    }
    SERVICE_STATUS_PROCESS status{};
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
      out += status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != 0 ? " running" : " not-running";
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return out;
  }
  // What the managed Setup saw and what the host's exports answered it.
  nlohmann::json managedTranscript() {
    std::ifstream in(machine() / "machine" / "managed" / "transcript.json");
    return nlohmann::json::parse(in, nullptr, false);
  }
  // The broker's log once it has at least `count` lines: the broker logs the acknowledgement
  // after reading it, and the managed Setup does not wait for that before it ends.
  std::vector<std::string> awaitBrokerLog(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::vector<std::string> lines;
      std::ifstream log(machine() / "machine" / "broker" / "log");
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      if (lines.size() >= count || std::chrono::steady_clock::now() >= until) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The stage of each failure record (event 1001) of the event log, in order.
  std::vector<std::string> failureStages() {
    std::vector<std::string> stages;
    for (const auto& record : quenfold::testing::eventLog(machine()))
      if (record.eventId == 1001 && record.strings.size() >= 2) stages.push_back(record.strings[1]);
    return stages;
  }
};

TEST_F(InstallRoad, FirstInstallRunsFromThePlayersStartToTheRunningBrokerAndALaunchLease) {
  queueConsent("approve");
  quenfold::testing::RunOptions options;
  options.identity = "player";
  options.environment = {{"DOTNET_ROOT", "C:\\elsewhere"}, {"COR_ENABLE_PROFILING", "1"}, {"CoreHost_Trace", "1"},
                         {"DEVPATH", "C:\\dev"}, {"DOTNET_EnableDiagnostics", "1"}};
  const auto result = runInMachine(machine(), {QUENFOLD_SETUP_EXE}, options);
  // The managed Setup's exit code is the process's; nothing failed on the original's side.
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(result.err, "");

  // One elevation was asked for: the original's own image, hidden, with the staging command
  // line naming the original's process and a fresh nonce in lower-case hex.
  const auto requests = quenfold::testing::transcript(machine());
  ASSERT_EQ(requests.size(), 1u);
  nlohmann::json request = nlohmann::json::parse(requests[0]);
  const std::string parameters = request["parameters"];
  const std::string pid = std::to_string(request["pid"].get<std::uint32_t>());
  EXPECT_TRUE(std::regex_match(parameters, std::regex("--stage-runtime install " + pid + " [0-9a-f]{64}"))) << parameters;
  EXPECT_NE(parameters.substr(parameters.size() - 64), std::string(64, '0'));
  request.erase("parameters");
  request.erase("pid");
  const std::wstring image = standin::windowsPathOf(QUENFOLD_SETUP_EXE).text();
  EXPECT_EQ(request, (nlohmann::json{{"kind", "shell-execute"},
                                     {"verb", "runas"},
                                     {"file", widenedBack(image)},
                                     {"show", SW_HIDE},
                                     {"mask", SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI},
                                     {"consent", "approved"}}));

  const nlohmann::json managed = managedTranscript();
  ASSERT_EQ(managed["threads"].size(), 1u);
  std::vector<std::pair<std::string, int>> calls;
  for (const auto& call : managed["threads"][0]) calls.emplace_back(call["export"], call.value("code", -1));
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int>>{
                       {"QuenfoldSetupProvisionV1", 0}, {"QuenfoldSetupResolveV1", 0}, {"QuenfoldSetupResolveFinishV1", 0}}));
  EXPECT_TRUE(failureStages().empty());
  // One lease requested, answered and confirmed with the very record the broker sent.
  const auto broker = awaitBrokerLog(3);
  ASSERT_EQ(broker.size(), 3u);
  EXPECT_TRUE(broker[0].starts_with("request "));
  ASSERT_TRUE(broker[1].starts_with("answer "));
  EXPECT_EQ(broker[2].substr(0, 4), "ack ");
  // The acknowledgement is the answer with its tag changed from "QFBLRES1" to "QFBLACK1".
  EXPECT_EQ(broker[2].substr(4 + 16), broker[1].substr(7 + 16));
  EXPECT_EQ(brokerService(), "own-process auto-start normal LocalSystem "
                             "\"C:\\Program Files\\Quenfold\\broker\\QuenfoldBroker.exe\" unrestricted-sid "
                             "SeAssignPrimaryTokenPrivilege SeChangeNotifyPrivilege SeImpersonatePrivilege "
                             "SeIncreaseQuotaPrivilege SeTcbPrivilege running");

  const nlohmann::json& environment = managed["environment"];
  for (const char* name : {"DOTNET_EnableDiagnostics", "COMPlus_EnableDiagnostics", "DOTNET_EnableDiagnostics_IPC",
                           "DOTNET_EnableDiagnostics_Debugger", "DOTNET_EnableDiagnostics_Profiler",
                           "DOTNET_MULTILEVEL_LOOKUP"})
    EXPECT_EQ(environment.value(name, ""), "0") << name;
  for (const char* name : {"DOTNET_ROOT", "COR_ENABLE_PROFILING", "CoreHost_Trace", "DEVPATH"})
    EXPECT_FALSE(environment.contains(name)) << name;

  std::vector<fs::path> caches;
  for (const auto& entry : fs::directory_iterator(runtime())) caches.push_back(entry.path());
  ASSERT_EQ(caches.size(), 1u);
  const std::string name = caches[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << name;

  const std::wstring cache = L"C:\\Program Files\\QuenfoldSetup\\runtime\\" + widen(name);
  const std::wstring sealed = sealedText();
  std::ifstream list(fs::path(QUENFOLD_BUILD_DIR) / "payload.list");
  std::set<std::string> payloadEntries;  // the payload's files and every folder above one
  for (std::string file; std::getline(list, file);) {
    if (file.empty()) continue;
    for (fs::path up = fs::path(file); !up.empty(); up = up.parent_path()) payloadEntries.insert(up.string());
    EXPECT_EQ(quenfold::testing::readBytes(caches[0] / file),
              quenfold::testing::readBytes(fs::path(QUENFOLD_BUILD_DIR) / "payload" / file))
        << file;
    std::wstring path = cache + L"\\" + widen(file);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    EXPECT_EQ(sddlOf(path, false), sealed) << file;
  }
  EXPECT_FALSE(payloadEntries.empty());
  std::set<std::string> cacheEntries;
  for (const auto& entry : fs::recursive_directory_iterator(caches[0])) {
    const std::string relative = fs::relative(entry.path(), caches[0]).string();
    cacheEntries.insert(relative);
    if (!entry.is_directory()) continue;
    std::wstring path = cache + L"\\" + widen(relative);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    EXPECT_EQ(sddlOf(path, true), sealed) << relative;
  }
  EXPECT_EQ(sddlOf(cache, true), sealed);
  EXPECT_EQ(cacheEntries, payloadEntries);  // nothing but the payload's files and their folders
  EXPECT_EQ(managed["argv"], nlohmann::json::array({widenedBack(cache) + "\\Quenfold.Setup.dll"}));
  EXPECT_EQ(managed["dotnetRoot"], widenedBack(cache));

  // The installation: exactly the payload's installation files, sealed, published by rename.
  const fs::path installed = machine() / "c" / "Program Files" / "Quenfold";
  const fs::path source = fs::path(QUENFOLD_BUILD_DIR) / "payload" / "installation";
  std::vector<std::string> expected, found;
  for (const auto& entry : fs::recursive_directory_iterator(source))
    expected.push_back(fs::relative(entry.path(), source).string());
  for (const auto& entry : fs::recursive_directory_iterator(installed)) {
    const std::string relative = fs::relative(entry.path(), installed).string();
    found.push_back(relative);
    std::wstring path = L"C:\\Program Files\\Quenfold\\" + widen(relative);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    EXPECT_EQ(sddlOf(path, entry.is_directory()), sealed) << relative;
    if (entry.is_directory()) {
      EXPECT_EQ(entry.path().filename().string(), lowerAscii(entry.path().filename().string()));
    } else {
      EXPECT_EQ(quenfold::testing::readBytes(entry.path()), quenfold::testing::readBytes(source / relative)) << relative;
    }
  }
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(sddlOf(L"C:\\Program Files\\Quenfold", true), sealed);
  for (const auto& entry : fs::directory_iterator(machine() / "c" / "Program Files"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("QuenfoldSetup-install-")) << entry.path();

  // The maintenance step ran in a worker service: its sealed copy of the signed image stays,
  // its one-run service is gone.
  const fs::path workers = machine() / "c" / "Program Files" / "QuenfoldMaintenanceWorkers";
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(workers)) copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  const std::string guid = copies[0].filename().string();
  EXPECT_TRUE(std::regex_match(guid, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << guid;
  std::vector<std::string> inCopy;
  for (const auto& entry : fs::directory_iterator(copies[0])) inCopy.push_back(entry.path().filename().string());
  EXPECT_EQ(inCopy, std::vector<std::string>{"Quenfold.Setup.exe"});
  EXPECT_EQ(quenfold::testing::readBytes(copies[0] / "Quenfold.Setup.exe"), quenfold::testing::readBytes(QUENFOLD_SETUP_EXE));
  const std::wstring copyFolder = L"C:\\Program Files\\QuenfoldMaintenanceWorkers\\" + widen(guid);
  EXPECT_EQ(sddlOf(copyFolder, true), sealed);
  EXPECT_EQ(sddlOf(copyFolder + L"\\Quenfold.Setup.exe", false), sealed);
  std::vector<std::string> services;
  standin::scm::withDatabase([&] {
    for (const auto& record : standin::scm::allServices()) services.push_back(widenedBack(record.name));
  });
  for (const auto& name : services) EXPECT_FALSE(name.starts_with("QuenfoldMaintenance-")) << name;
}

TEST_F(InstallRoad, DeclinedElevationEndsQuietlyWith1223) {
  queueConsent("decline");
  const auto result = runAs("player");
  EXPECT_EQ(result.exitCode, 1223u);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(runtime()));
  EXPECT_TRUE(quenfold::testing::eventLog(machine()).empty());
}

TEST_F(InstallRoad, StagingCopyStartedByHandIsRefusedAtStagingConnect) {
  // No original waits: the parent process does not exist, or exists without a pipe.
  for (const std::string& parent : {std::string("4242"), std::to_string(getpid())}) {
    SCOPED_TRACE(parent);
    const auto result = runAs("elevated-player", {"--stage-runtime", "install", parent, kNonce});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(failureStages(), (std::vector<std::string>{"staging-connect", "staging-connect"}));
  EXPECT_FALSE(fs::exists(runtime()));
}

}  // namespace

namespace {
// A waiting original that is not Quenfold.Setup.exe (this test process, as the player) and a
// the signed image started by hand as its staging copy: the copy connects, finds
// that its server does not run its own signed file, and stops before extracting anything.
TEST_F(InstallRoad, StagingCopyRefusesAnOriginalOfAnotherImage) {
  quenfold::testing::assumeIdentity("player");
  QuenfoldSetupBootstrap::Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x11 * (i % 15 + 1));
  auto pipe = QuenfoldSetupBootstrap::createPipe(nonce, 1);
  QuenfoldSetupBootstrap::Io io(pipe.get());
  if (!ConnectNamedPipe(pipe.get(), &io.overlapped)) io.pending = GetLastError() == ERROR_IO_PENDING;

  const std::wstring hexNonce = QuenfoldSetupBootstrap::hex(nonce);
  const auto result = runAs("elevated-player", {"--stage-runtime", "install", std::to_string(GetCurrentProcessId()),
                                                std::string(hexNonce.begin(), hexNonce.end())});
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(failureStages(), std::vector<std::string>{"staging-connect"});
  // The publisher check of the server's image refused (a failed connect would carry code 13).
  bool publisherRefusal = false;
  for (const auto& record : quenfold::testing::eventLog(machine()))
    if (record.eventId == 1001 && record.strings.size() >= 3) publisherRefusal = record.strings[2] == "no OS error code";
  EXPECT_TRUE(publisherRefusal);
  EXPECT_FALSE(fs::exists(runtime()));
}
}  // namespace
