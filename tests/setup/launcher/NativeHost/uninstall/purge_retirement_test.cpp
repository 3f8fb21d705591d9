// The retirement script and the PowerShell that runs it: the script's header and bound, its
// syntax under the PowerShell grammar, the proof of the system's powershell.exe (each refusal
// at its own check), and runs of the machine's PowerShell after a controller that exits.
#include "launcher/NativeHost/uninstall/purge_retirement.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/NativeHost/uninstall/controller_ack_creation.h"
#include "launcher/NativeHost/uninstall/purge_os_runtime.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/secured_objects.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldIntegratedPurgeRetirement;
using quenfold::testing::AdmissionSite;
using quenfold::testing::admissionSite;
using quenfold::testing::checkSite;

constexpr const char* kRuntimeUnit = "setup/launcher/NativeHost/uninstall/purge_os_runtime.cpp";
constexpr const char* kRetirementUnit = "setup/launcher/NativeHost/uninstall/purge_retirement.cpp";
constexpr const char* kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
constexpr const wchar_t* kStage = L"C:\\Program Files\\QuenfoldUninstall-{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

AdmissionSite site(const char* unit, const char* check, int code = 13) {
  const auto where = checkSite(unit, check);
  return AdmissionSite{where.file, where.line, code};
}

std::string decode(const std::wstring& text) {
  const std::string ascii(text.begin(), text.end());
  std::string bytes(ascii.size() / 4 * 3 + 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                   reinterpret_cast<const unsigned char*>(ascii.data()), static_cast<int>(ascii.size()));
  std::size_t length = size < 0 ? 0 : static_cast<std::size_t>(size);
  for (std::size_t i = ascii.size(); i > 0 && ascii[i - 1] == '='; --i) --length;
  bytes.resize(length);
  return bytes;
}

std::wstring fromUtf16le(const std::string& bytes) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return text;
}

std::vector<std::wstring> lines(const std::wstring& text) {
  std::vector<std::wstring> out;
  std::wstringstream in(text);
  for (std::wstring line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// --- The script text ---------------------------------------------------------------------

TEST(RetirementScript, Base64IsStandardWithoutLineBreaks) {
  const struct {
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"", L""},
      {"f", L"Zg=="},
      {"fo", L"Zm8="},
      {"foo", L"Zm9v"},
      {"foobar", L"Zm9vYmFy"},
      {"\xff\xfe\xfd", L"//79"},
      // Past Windows' 64-character lines: still one line.
      {std::string(60, 'a'), [] {
         std::wstring text;
         for (int i = 0; i < 20; ++i) text += L"YWFh";
         return text;
       }()},
  };
  for (const auto& c : cases) {
    const std::wstring encoded =
        base64(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(encoded, c.text) << c.bytes;
  }
}

TEST(RetirementScript, HeaderBindsStageControllerCreationAndImage) {
  const std::string hash(64, 'c');
  const std::wstring text = script(kStage, 4242, 133801234567890123ull, hash);
  const auto header = lines(text);
  ASSERT_GE(header.size(), 7u);
  EXPECT_EQ(header[0], L"$ErrorActionPreference='Stop'");
  const std::wstring prefix = L"$stage=[Text.Encoding]::Unicode.GetString([Convert]::FromBase64String('";
  ASSERT_TRUE(header[1].starts_with(prefix));
  ASSERT_TRUE(header[1].ends_with(L"'))"));
  EXPECT_EQ(fromUtf16le(decode(header[1].substr(prefix.size(), header[1].size() - prefix.size() - 3))), kStage);
  EXPECT_EQ(header[2], L"$controllerId=4242");
  EXPECT_EQ(header[3], L"$created=133801234567890123");
  EXPECT_EQ(header[4], L"$expectedImage='" + std::wstring(hash.begin(), hash.end()) + L"'");
  // The fixed body begins with a line feed.
  EXPECT_EQ(header[5], L"");
  EXPECT_EQ(text.find(L"-Recurse"), std::wstring::npos);
  EXPECT_EQ(text.find(L'*'), std::wstring::npos);
}

TEST(RetirementScript, CommandLineEncodesTheScriptWithinItsBound) {
  const std::wstring path = L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const std::wstring text = script(kStage, 77, 1, std::string(64, '0'));
  const std::wstring line = commandLine(path, text);
  const std::wstring options = L"\"" + path + L"\" -NoLogo -NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand ";
  ASSERT_TRUE(line.starts_with(options));
  EXPECT_EQ(fromUtf16le(decode(line.substr(options.size()))), text);

  // 10498 UTF-16 units encode to 27996 characters, 10499 to 28000: one past the bound.
  EXPECT_NO_THROW(commandLine(path, std::wstring(10498, L'x')));
  EXPECT_EQ(admissionSite([&] { commandLine(path, std::wstring(10499, L'x')); }),
            site(kRetirementUnit, "Bounded fixed cleanup command"));
  // The longest stage a Windows path allows still fits.
  EXPECT_NO_THROW(commandLine(path, script(L"C:\\" + std::wstring(255, L'p') + L"\\QuenfoldUninstall-{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
                                           4294967295u, 18446744073709551615ull, std::string(64, 'f'))));
}

// The grammar CI uses: scripts/setup-deps installs it into QUENFOLD_NODE_DEPS.
int parsePowerShell(const std::wstring& text, const std::string& name) {
  const fs::path file = fs::temp_directory_path() / ("retirement-" + std::to_string(getpid()) + "-" + name + ".ps1");
  {
    std::ofstream out(file, std::ios::binary);
    out << narrow(text);
  }
  const std::string command = "node '" QUENFOLD_SOURCE_DIR "/tools/powershell-parse/parse.mjs' '" QUENFOLD_NODE_DEPS
                              "' '" + file.string() + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  fs::remove(file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(RetirementScript, ParsesWithoutSyntaxErrorsUnderThePowerShellGrammar) {
  ASSERT_TRUE(fs::is_directory(QUENFOLD_NODE_DEPS "/node_modules/tree-sitter-powershell"))
      << "run scripts/setup-deps to install the PowerShell grammar";
  const std::wstring text = script(kStage, 4242, 133801234567890123ull, std::string(64, 'a'));
  EXPECT_EQ(parsePowerShell(text, "fixed"), 0);
  // The check itself sees a broken statement.
  EXPECT_EQ(parsePowerShell(text + L"if ($children.Count -ne { throw 'x' }\n", "broken"), 1);
}

// --- The system's PowerShell ---------------------------------------------------------------

class OsRuntime : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("elevated-player");
  }
  fs::path host(const std::string& windowsPath = kPowerShell) const {
    return quenfold::testing::onDriveC(machine(), windowsPath);
  }
  fs::path catalogFolder() const {
    return host("C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}");
  }
  // Replaces powershell.exe's bytes in place (its descriptor stays) with a changed copy.
  void rewrite(const std::function<void(const fs::path&)>& change) const {
    const fs::path copy = machine() / "powershell-copy.exe";
    fs::copy_file(host(), copy, fs::copy_options::overwrite_existing);
    change(copy);
    quenfold::testing::writeBytes(host(), quenfold::testing::readBytes(copy));
  }
  void unsign() const { rewrite([](const fs::path& copy) { quenfold::testing::stripSignature(copy); }); }
  void catalog(const std::string& signer, const fs::path& member) const {
    quenfold::testing::writeCatalog(catalogFolder() / "Quenfold-test.cat", signer, {member});
  }
};

TEST_F(OsRuntime, HoldsTheSystemsSignedPowerShellAndItsFolders) {
  const auto runtime = QuenfoldIntegratedPurgeOs::powershell();
  EXPECT_EQ(narrow(runtime.path), kPowerShell);
  EXPECT_TRUE(runtime.ownsFile);
  EXPECT_EQ(runtime.links, 1u);
  // v1.0, WindowsPowerShell, System32, Windows and the root.
  EXPECT_EQ(runtime.ancestors.size(), 5u);
}

TEST_F(OsRuntime, AcceptsPowerShellSignedThroughAnInstalledCatalog) {
  unsign();
  catalog("microsoft", host());
  EXPECT_EQ(admissionSite([] { QuenfoldIntegratedPurgeOs::powershell(); }), std::nullopt);
}

TEST_F(OsRuntime, RefusesEachUntrustedPowerShellAtItsCheck) {
  const fs::path other = machine() / "other.bin";
  quenfold::testing::writeBytes(other, "not powershell");
  const struct {
    const char* name;
    std::function<void()> prepare;
    AdmissionSite expected;
  } cases[] = {
      {"unsigned, no catalog", [&] { unsign(); }, site(kRuntimeUnit, "Installed signed OS catalog member")},
      {"signed by another publisher",
       [&] { rewrite([](const fs::path& copy) { quenfold::testing::signImage(copy, "publisher"); }); },
       site(kRuntimeUnit, "Installed signed OS catalog member")},
      {"catalog of another file",
       [&] {
         unsign();
         catalog("microsoft", other);
       },
       site(kRuntimeUnit, "Installed signed OS catalog member")},
      {"catalog signed by another publisher",
       [&] {
         unsign();
         catalog("publisher", host());
       },
       site(kRuntimeUnit, "Trusted Microsoft OS catalog signature")},
      {"machine without the modern catalog calls",
       [&] {
         unsign();
         catalog("microsoft", host());
         quenfold::testing::setMachineSetting(
             machine(), "withdrawn-exports",
             "wintrust.dll!CryptCATAdminAcquireContext2 wintrust.dll!CryptCATAdminCalcHashFromFileHandle2");
       },
       site(kRuntimeUnit, "Required modern OS catalog APIs")},
      {"executable is a link",
       [&] {
         fs::rename(host(), host().parent_path() / "powershell-real.exe");
         fs::create_symlink("powershell-real.exe", host());
       },
       site(kRuntimeUnit, "Physical OS executable")},
      {"folder is a link",
       [&] {
         const fs::path folder = host().parent_path();
         fs::rename(folder, folder.parent_path() / "v1.0-real");
         fs::create_symlink("v1.0-real", folder);
       },
       site(kRuntimeUnit, "Exact OS runtime path")},
      {"alternate stream",
       [&] {
         quenfold::testing::assumeIdentity("service:TrustedInstaller");
         HANDLE stream = CreateFileW(L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe:extra",
                                     GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
         ASSERT_NE(stream, INVALID_HANDLE_VALUE) << GetLastError();
         CloseHandle(stream);
         quenfold::testing::assumeIdentity("elevated-player");
       },
       site("setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Maintenance alternate stream refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    quenfold::testing::writeBytes(other, "not powershell");
    c.prepare();
    EXPECT_EQ(admissionSite([] { QuenfoldIntegratedPurgeOs::powershell(); }), c.expected);
  }
}

// --- Runs of the machine's PowerShell after a controller -----------------------------------

// A controller (tests/helpers/retirement_controller) run from a staging folder, with pipes for
// its standard input and output.
class Retirement : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    quenfold::testing::assumeIdentity("system");
  }
  void TearDown() override {
    // Ending the controller's input lets it exit, and the script after it.
    for (HANDLE* pipe : {&input_, &output_}) {
      if (*pipe != nullptr) CloseHandle(*pipe);
      *pipe = nullptr;
    }
    for (HANDLE* process : {&controller_, &script_}) {
      if (*process == nullptr) continue;
      WaitForSingleObject(*process, 60000);
      CloseHandle(*process);
      *process = nullptr;
    }
    MachineTest::TearDown();
  }

  // Makes the folder and puts the controller image in it, both private.
  void stage(const std::wstring& folder) {
    folder_ = folder;
    ASSERT_TRUE(quenfold::testing::createSecured(folder, L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true).valid());
    const std::wstring image = folder + L"\\Quenfold.Setup.exe";
    ASSERT_TRUE(quenfold::testing::createSecured(image, QuenfoldFullPurgeNative::kControllerAckSddl, false).valid());
    const fs::path target = hostOf(image);
    quenfold::testing::writeBytes(target, quenfold::testing::readBytes(QUENFOLD_BUILD_DIR "/retirement_controller"));
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  fs::path hostOf(const std::wstring& path) const { return quenfold::testing::onDriveC(machine(), narrow(path)); }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(hostOf(folder_))) found.insert(entry.path().filename().string());
    return found;
  }

  void startController(bool commit) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childInput = nullptr, childOutput = nullptr;
    ASSERT_TRUE(CreatePipe(&childInput, &input_, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&output_, &childOutput, &inherit, 0));
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childOutput;
    const std::wstring image = folder_ + L"\\Quenfold.Setup.exe";
    std::wstring line = L"\"" + image + L"\"" + (commit ? L" commit" : L"");
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    CloseHandle(childInput);
    CloseHandle(childOutput);
    ASSERT_TRUE(started) << GetLastError();
    CloseHandle(info.hThread);
    controller_ = info.hProcess;
  }
  std::string readLine() {
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(output_, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
    return line;
  }
  // Reads "started <pid>" and holds the script's process.
  void holdScript() {
    const std::string line = readLine();
    ASSERT_TRUE(line.starts_with("started ")) << line;
    script_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, std::stoul(line.substr(8)));
    ASSERT_NE(script_, nullptr) << GetLastError();
  }
  // Lets the controller exit; the script's exit code once it has ended.
  DWORD release() {
    CloseHandle(input_);
    input_ = nullptr;
    EXPECT_EQ(WaitForSingleObject(controller_, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(script_, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(script_, &code);
    return code;
  }
  // Why the machine's PowerShell stopped in its last run ("" when it did not).
  std::string stopped() const {
    std::ifstream in(machine() / "machine" / "powershell" / "runs.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.empty() ? "no run" : nlohmann::json::parse(last).at("stopped").get<std::string>();
  }

  std::wstring folder_;
  HANDLE input_ = nullptr, output_ = nullptr, controller_ = nullptr, script_ = nullptr;
};

TEST_F(Retirement, DeletesExactlyTheManifestFilesAfterTheControllerExits) {
  stage(kStage);
  startController(true);
  holdScript();
  ASSERT_EQ(readLine(), "committed");
  EXPECT_EQ(names(), (std::set<std::string>{"Quenfold.Setup.exe", "gc.ready", "cleanup-manifest.json"}));
  // The script waits for the controller, however long the player keeps it.
  EXPECT_EQ(WaitForSingleObject(script_, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  const auto manifest = nlohmann::json::parse(quenfold::testing::readBytes(hostOf(folder_) / "cleanup-manifest.json"));
  EXPECT_EQ(manifest.at("schema"), 1);
  EXPECT_EQ(manifest.at("complete"), true);
  ASSERT_EQ(manifest.at("files").size(), 2u);
  EXPECT_EQ(quenfold::testing::readBytes(hostOf(folder_) / "gc.ready"), "READY1");

  EXPECT_EQ(release(), 0u) << stopped();
  EXPECT_EQ(stopped(), "");
  EXPECT_FALSE(fs::exists(hostOf(folder_)));
}

TEST_F(Retirement, WithoutAManifestDeletesNothing) {
  stage(kStage);
  startController(false);
  holdScript();
  EXPECT_EQ(release(), 0u) << stopped();
  EXPECT_EQ(names(), (std::set<std::string>{"Quenfold.Setup.exe", "gc.ready"}));
}

TEST_F(Retirement, StopsBeforeDeletingWhenTheFolderChangedAfterTheManifest) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* stop;
  } cases[] = {
      {"file added", [](const fs::path& folder) { quenfold::testing::writeBytes(folder / "added.txt", "x"); },
       "cleanup-count"},
      {"file changed",
       [](const fs::path& folder) {
         std::ofstream(folder / "gc.ready", std::ios::binary | std::ios::trunc) << "READY2";
       },
       "cleanup-hash"},
      {"file swapped for another name",
       [](const fs::path& folder) { fs::rename(folder / "gc.ready", folder / "gc.other"); }, "cleanup-namespace"},
      {"manifest of another schema",
       [](const fs::path& folder) {
         auto manifest = nlohmann::json::parse(quenfold::testing::readBytes(folder / "cleanup-manifest.json"));
         manifest["schema"] = 2;
         quenfold::testing::writeBytes(folder / "cleanup-manifest.json", manifest.dump());
       },
       "cleanup-inventory"},
      {"manifest naming one file twice",
       [](const fs::path& folder) {
         auto manifest = nlohmann::json::parse(quenfold::testing::readBytes(folder / "cleanup-manifest.json"));
         manifest["files"][1]["name"] = manifest["files"][0]["name"];
         manifest["files"][1]["sha256"] = manifest["files"][0]["sha256"];
         quenfold::testing::writeBytes(folder / "cleanup-manifest.json", manifest.dump());
       },
       "cleanup-member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    stage(kStage);
    startController(true);
    holdScript();
    ASSERT_EQ(readLine(), "committed");
    c.change(hostOf(folder_));
    const std::set<std::string> before = names();
    EXPECT_EQ(release(), 1u);
    EXPECT_EQ(stopped(), c.stop);
    EXPECT_EQ(names(), before);
  }
}

TEST_F(Retirement, StartFailsWhenTheScriptRefusesItsStage) {
  // Not a canonical QuenfoldUninstall-{GUID} folder: the script stops before it is ready.
  stage(L"C:\\Program Files\\QuenfoldUninstall-notaguid");
  startController(true);
  const std::string line = readLine();
  const auto expected = checkSite(kRetirementUnit, "Retirement child admitted before mutation");
  EXPECT_EQ(line, "failed " + expected.file + ":" + std::to_string(expected.line) + " 13");
  EXPECT_EQ(stopped(), "stage-binding");
  EXPECT_EQ(names(), (std::set<std::string>{"Quenfold.Setup.exe"}));
}

// A staging folder reached through a link of the canonical form: the script stops at the link
// before it is ready.
TEST_F(Retirement, StartFailsWhenTheStageIsALink) {
  stage(kStage);
  const std::wstring link = L"C:\\Program Files\\QuenfoldUninstall-{1A2B3C4D-5E6F-4A8B-9C0D-E1F2A3B4C5D6}";
  fs::create_directory_symlink(hostOf(kStage), hostOf(link));
  EXPECT_EQ(admissionSite([&] { start(link); }), site(kRetirementUnit, "Retirement child admitted before mutation"));
  EXPECT_EQ(stopped(), "stage-link");
  EXPECT_EQ(names(), (std::set<std::string>{"Quenfold.Setup.exe"}));
}

// The readiness file holds other bytes when it appears (they are swapped in as its temporary
// closes): the controller refuses it and never takes the script as ready.
TEST_F(Retirement, StartRefusesReadinessOfOtherBytes) {
  stage(kStage);
  quenfold::testing::writeBytes(machine() / "ready-other", "READY2");
  quenfold::testing::setMachineSetting(machine(), "swap-created-file",
                                       narrow(kStage) + "\\gc.ready.tmp\n" + (machine() / "ready-other").string());
  startController(true);
  const auto expected = checkSite(kRetirementUnit, "Retirement readiness binding");
  EXPECT_EQ(readLine(), "failed " + expected.file + ":" + std::to_string(expected.line) + " 13");
  EXPECT_EQ(names(), (std::set<std::string>{"Quenfold.Setup.exe", "gc.ready"}));
}

// A script whose readiness the controller never finds (the test takes it away while the stopped
// clock holds the controller in its wait): at the deadline the controller ends the script and
// fails.
TEST_F(Retirement, StartEndsAScriptNotReadyByItsDeadline) {
  stage(kStage);
  quenfold::testing::setMachineSetting(machine(), "clock-frozen", "1000");
  startController(false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(hostOf(kStage) / "gc.ready") && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(fs::exists(hostOf(kStage) / "gc.ready"));
  fs::rename(hostOf(kStage) / "gc.ready", hostOf(kStage) / "gc.taken");
  quenfold::testing::setMachineSetting(machine(), "clock-frozen", "30000");
  const auto expected = checkSite(kRetirementUnit, "Retirement startup deadline");
  EXPECT_EQ(readLine(), "failed " + expected.file + ":" + std::to_string(expected.line) + " " +
                            std::to_string(ERROR_TIMEOUT));
  fs::remove(machine() / "machine" / "settings" / "clock-frozen");
}

TEST_F(Retirement, StartRefusesALeftOverHandshake) {
  stage(kStage);
  ASSERT_TRUE(quenfold::testing::createSecured(std::wstring(kStage) + L"\\cleanup-manifest.json", QuenfoldFullPurgeNative::kControllerAckSddl, false)
                  .valid());
  startController(true);
  const auto expected = checkSite(kRetirementUnit, "Fresh retirement handshake only");
  EXPECT_EQ(readLine(), "failed " + expected.file + ":" + std::to_string(expected.line) + " 13");
  EXPECT_EQ(stopped(), "no run");
}

// The controller's own image is held like every retained object: an image with a second name
// is refused before its digest binds the script, and no script starts.
TEST_F(Retirement, StartRefusesAHardLinkedControllerImage) {
  stage(kStage);
  fs::create_hard_link(hostOf(std::wstring(kStage) + L"\\Quenfold.Setup.exe"), hostOf(std::wstring(kStage) + L"\\second.exe"));
  startController(true);
  const auto expected =
      checkSite("setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Physical single-link maintenance object");
  EXPECT_EQ(readLine(), "failed " + expected.file + ":" + std::to_string(expected.line) + " 13");
  EXPECT_EQ(stopped(), "no run");
}

TEST_F(Retirement, CommitRefusesASubfolderOrAForeignLeaf) {
  const struct {
    const char* name;
    std::wstring path;
    bool directory;
    const char* check;
  } cases[] = {
      {"subfolder", std::wstring(kStage) + L"\\nested", true, "Flat bounded retirement inventory"},
      {"leaf outside the rule", std::wstring(kStage) + L"\\space name.txt", false, "Exact retirement leaf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    stage(kStage);
    ASSERT_TRUE(quenfold::testing::createSecured(c.path, QuenfoldFullPurgeNative::kControllerAckSddl, c.directory).valid());
    EXPECT_EQ(admissionSite([] { commitSuccess(kStage); }), site(kRetirementUnit, c.check));
    EXPECT_FALSE(fs::exists(hostOf(kStage) / "cleanup-manifest.json"));
  }
}

}  // namespace
