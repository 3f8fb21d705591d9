#include "launcher/NativeHost/uninstall/purge_retirement.h"

#include <wincrypt.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/controller_ack_creation.h"
#include "launcher/NativeHost/uninstall/purge_os_runtime.h"
#include "launcher/NativeHost/uninstall/uninstall_custody.h"
#include "launcher/NativeHost/uninstall/worker_supervision.h"
#include "src/client/launchertext.h"

namespace QuenfoldIntegratedPurgeRetirement {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using Detail::fail;
using Detail::require;

constexpr std::wstring_view kImageName = L"Quenfold.Setup.exe";
constexpr std::string_view kReady = "READY1";
constexpr ULONGLONG kReadyDeadline = 20000;
constexpr DWORD kReadyPoll = 25;
constexpr std::size_t kLeafLimit = 128;

// The fixed body. PowerShell stops at the first error ($ErrorActionPreference 'Stop' in the
// header), and every check throws before anything further is deleted. Deletion is flat and
// exact: each target is a direct child of the proven folder, named in the manifest, counted,
// hashed; no wildcard, no recursion. No folder content reaches 'cleanup-boundary': 'stage-binding'
// fixes the stage's own spelling and 'cleanup-namespace' admits only plain files listed in the
// stage itself, so every child's folder is the stage; it stays as the guard next to each delete.
constexpr std::wstring_view kBody = LR"PS(
$stage=[IO.Path]::GetFullPath($stage)
$programFiles=[Environment]::GetFolderPath('ProgramFiles')
if (-not [string]::Equals([IO.Path]::GetDirectoryName($stage),$programFiles,[StringComparison]::OrdinalIgnoreCase) -or ([IO.Path]::GetFileName($stage) -cnotmatch '^QuenfoldUninstall-\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$')) { throw 'stage-binding' }
$folder=Get-Item -LiteralPath $stage -Force
if (($folder.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0) { throw 'stage-link' }
$image=[IO.Path]::Combine($stage,'Quenfold.Setup.exe')
$controller=Get-Process -Id $controllerId
$controllerHandle=$controller.Handle
if (-not [string]::Equals($controller.MainModule.FileName,$image,[StringComparison]::OrdinalIgnoreCase) -or $controller.StartTime.ToFileTimeUtc() -ne $created -or -not [string]::Equals((Get-FileHash -LiteralPath $image -Algorithm SHA256).Hash,$expectedImage,[StringComparison]::OrdinalIgnoreCase)) { throw 'controller-binding' }
$readyTemp=[IO.Path]::Combine($stage,'gc.ready.tmp')
$ready=New-Object IO.FileStream($readyTemp,[IO.FileMode]::CreateNew,[IO.FileAccess]::Write,[IO.FileShare]::Read)
$ready.Write([byte[]](82,69,65,68,89,49),0,6)
$ready.Flush($true)
$ready.Close()
$readyAcl=New-Object Security.AccessControl.FileSecurity
$readyAcl.SetSecurityDescriptorSddlForm('O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)')
Set-Acl -LiteralPath $readyTemp -AclObject $readyAcl
[IO.File]::Move($readyTemp,[IO.Path]::Combine($stage,'gc.ready'))
$controller.WaitForExit()
$manifestPath=[IO.Path]::Combine($stage,'cleanup-manifest.json')
if (-not [IO.File]::Exists($manifestPath)) { exit 0 }
$manifest=[IO.File]::ReadAllText($manifestPath) | ConvertFrom-Json
if ($manifest.schema -isnot [int] -or $manifest.schema -ne 1 -or $manifest.complete -isnot [bool] -or -not $manifest.complete -or $manifest.files -isnot [array] -or $manifest.files.Count -lt 2 -or $manifest.files.Count -gt 128) { throw 'cleanup-inventory' }
$expected=New-Object 'Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)
foreach ($entry in $manifest.files) {
  if ($entry.name -isnot [string] -or $entry.name -cnotmatch '^[A-Za-z0-9{}_.-]{1,128}$' -or $entry.name -eq '.' -or $entry.name -eq '..' -or $entry.name -eq 'cleanup-manifest.json' -or $entry.sha256 -isnot [string] -or $entry.sha256 -cnotmatch '^[0-9a-f]{64}$' -or -not $expected.Add($entry.name)) { throw 'cleanup-member' }
}
[void]$expected.Add('cleanup-manifest.json')
$children=@(Get-ChildItem -LiteralPath $stage -Force)
if ($children.Count -ne $expected.Count) { throw 'cleanup-count' }
foreach ($child in $children) {
  if ($child.PSIsContainer -or ($child.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0 -or -not $expected.Contains($child.Name)) { throw 'cleanup-namespace' }
}
foreach ($entry in $manifest.files) {
  if (-not [string]::Equals((Get-FileHash -LiteralPath ([IO.Path]::Combine($stage,$entry.name)) -Algorithm SHA256).Hash,$entry.sha256,[StringComparison]::OrdinalIgnoreCase)) { throw 'cleanup-hash' }
}
foreach ($child in $children) {
  if (-not [string]::Equals([IO.Path]::GetDirectoryName($child.FullName),$stage,[StringComparison]::OrdinalIgnoreCase)) { throw 'cleanup-boundary' }
  Remove-Item -LiteralPath $child.FullName -Force
}
Remove-Item -LiteralPath $stage -Force
)PS";

std::vector<std::uint8_t> utf16le(std::wstring_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (wchar_t c : text) {
    const auto unit = static_cast<std::uint32_t>(c);
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
  }
  return bytes;
}

bool leafAllowed(std::wstring_view leaf) {
  if (leaf.empty() || leaf.size() > kLeafLimit || leaf == kManifestFile) return false;
  for (wchar_t c : leaf) {
    const bool allowed = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'{' ||
                         c == L'}' || c == L'_' || c == L'.' || c == L'-';
    if (!allowed) return false;
  }
  return true;
}

// True once gc.ready holds exactly "READY1" under the private descriptor; false while absent.
bool ready(const std::wstring& staging) {
  const std::wstring path = QuenfoldLauncher::joinPath(staging, kReadyFile);
  if (Detail::absent(path)) return false;
  auto file = Detail::open(path, false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  PurgeWorkerCustody::privateAcl(file.get());
  char bytes[16] = {};
  DWORD got = 0;
  if (!ReadFile(file.get(), bytes, sizeof bytes, &got, nullptr)) fail("Read retirement readiness", GetLastError());
  require(std::string_view(bytes, got) == kReady, "Retirement readiness binding");
  return true;
}
}  // namespace

std::wstring base64(std::span<const std::uint8_t> bytes) {
  require(bytes.size() <= std::numeric_limits<DWORD>::max(), "Bounded cleanup bootstrap");
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const auto size = static_cast<DWORD>(bytes.size());
  DWORD length = 0;
  if (!CryptBinaryToStringW(bytes.data(), size, kFlags, nullptr, &length)) fail("Size cleanup bootstrap", GetLastError());
  std::wstring text(length, L'\0');
  if (!CryptBinaryToStringW(bytes.data(), size, kFlags, text.data(), &length)) fail("Encode cleanup bootstrap", GetLastError());
  text.resize(length);
  return text;
}

std::wstring script(const std::wstring& stage, DWORD controllerId, std::uint64_t created, const std::string& imageHash) {
  const std::vector<std::uint8_t> stageBytes = utf16le(stage);
  std::wstring text = L"$ErrorActionPreference='Stop'\n";
  text += L"$stage=[Text.Encoding]::Unicode.GetString([Convert]::FromBase64String('" + base64(stageBytes) + L"'))\n";
  text += L"$controllerId=" + std::to_wstring(controllerId) + L"\n";
  text += L"$created=" + std::to_wstring(created) + L"\n";
  text += L"$expectedImage='" + QuenfoldLauncher::widen(imageHash) + L"'\n";
  text += kBody;
  return text;
}

std::wstring commandLine(const std::wstring& powershell, const std::wstring& scriptText) {
  const std::wstring encoded = base64(utf16le(scriptText));
  require(encoded.size() <= kEncodedCommandLimit, "Bounded fixed cleanup command");
  return L"\"" + powershell + L"\" -NoLogo -NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand " + encoded;
}

QuenfoldLauncher::Handle start(const std::wstring& staging) {
  require(Detail::absent(QuenfoldLauncher::joinPath(staging, kReadyFile)) &&
              Detail::absent(QuenfoldLauncher::joinPath(staging, kManifestFile)),
          "Fresh retirement handshake only");
  FILETIME creation{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exited, &kernel, &user))
    fail("Bind cleanup controller creation", GetLastError());
  const std::uint64_t created = (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;

  std::string imageHash;
  {
    const auto image = Detail::open(Detail::imagePath(), false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    imageHash = Detail::hash(image.get());
  }
  QuenfoldIntegratedPurgeOs::Runtime runtime = QuenfoldIntegratedPurgeOs::powershell();
  std::wstring line = commandLine(runtime.path, script(staging, GetCurrentProcessId(), created, imageHash));
  const std::wstring folder = QuenfoldLauncher::parentPath(runtime.path);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(runtime.path.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      folder.c_str(), &startup, &started))
    fail("Start fixed staging retirement", GetLastError());
  QuenfoldLauncher::Handle process{started.hProcess};
  QuenfoldLauncher::Handle thread{started.hThread};
  thread.reset();

  for (const ULONGLONG begun = GetTickCount64();;) {
    if (ready(staging)) return process;
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) fail("Retirement child admitted before mutation", 13);
    if (GetTickCount64() - begun >= kReadyDeadline) {
      ProbeSupervision::terminateAndConfirm(process.get());
      fail("Retirement startup deadline", ERROR_TIMEOUT);
    }
    Sleep(kReadyPoll);
  }
}

void commitSuccess(const std::wstring& staging) {
  nlohmann::json files = nlohmann::json::array();
  WIN32_FIND_DATAW found{};
  QuenfoldLauncher::FindHandle search{
      FindFirstFileW(QuenfoldLauncher::joinPath(Detail::native(staging), L"*").c_str(), &found)};
  if (!search.valid()) fail("Enumerate retirement inventory", GetLastError());
  for (;;) {
    const std::wstring leaf = found.cFileName;
    if (leaf != L"." && leaf != L"..") {
      require(files.size() < kManifestEntries && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0,
              "Flat bounded retirement inventory");
      require(leafAllowed(leaf), "Exact retirement leaf");
      auto file = Detail::open(QuenfoldLauncher::joinPath(staging, leaf), false, GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_DELETE);
      PurgeWorkerCustody::privateAcl(file.get());
      files.push_back({{"name", std::string(leaf.begin(), leaf.end())}, {"sha256", Detail::hash(file.get())}});
    }
    if (!FindNextFileW(search.get(), &found)) break;
  }
  const DWORD ended = GetLastError();
  if (ended != ERROR_NO_MORE_FILES) fail("Enumerate retirement inventory", ended);

  const std::string text = nlohmann::json{{"schema", 1}, {"complete", true}, {"files", std::move(files)}}.dump();
  auto manifest =
      QuenfoldFullPurgeNative::ControllerAckCreation::file(QuenfoldLauncher::joinPath(staging, kManifestFile));
  Detail::write(manifest.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!FlushFileBuffers(manifest.get())) fail("Commit exact retirement inventory", GetLastError());
}

}  // namespace QuenfoldIntegratedPurgeRetirement
