#include "launcher/NativeHost/setupinstallation.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/provisioningstage.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/setuptools.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupInstallation {
namespace {
using QuenfoldLauncher::joinPath;
using QuenfoldLauncher::parentPath;

constexpr std::int64_t kMetadataBytes = 16777216;
constexpr std::int64_t kSignatureBytes = 64;
constexpr ULONGLONG kStagingReserve = 16777216;
constexpr DWORD kPiece = 131072;

std::uint32_t lastErrorOr13() {
  const DWORD code = GetLastError();
  return code != 0 ? code : ERROR_INVALID_DATA;
}

// The file name after the last separator.
std::wstring fileName(const std::wstring& path) {
  const auto separator = path.find_last_of(L'\\');
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// The writer must be the elevated interactive administrator's own process identity.
void requireWriterIdentity() {
  provisioningStage = L"provision-files-interactive-token";
  HANDLE raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    QuenfoldLauncher::Handle impersonation{raw};
    failWin32("Setup file writer refuses impersonation", ERROR_ACCESS_DENIED);
  }
  if (const DWORD code = GetLastError(); code != ERROR_NO_TOKEN)
    failWin32("Setup file writer thread identity", code != 0 ? code : ERROR_INVALID_DATA);
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) failWin32("Setup file writer primary token", lastErrorOr13());
  QuenfoldLauncher::Handle token{raw};
  TOKEN_ELEVATION elevation{};
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned))
    failWin32("Setup file writer elevation", lastErrorOr13());
  // A call that succeeded leaves no code of its own: a wrong length carries 13.
  if (returned != sizeof elevation) failWin32("Setup file writer elevation", ERROR_INVALID_DATA);
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) failWin32("Setup file writer session", lastErrorOr13());
  if (elevation.TokenIsElevated == 0 || session == 0)
    failWin32("Elevated interactive Setup file writer required", ERROR_ACCESS_DENIED);
}

std::wstring guidText(const GUID& guid) {
  wchar_t text[40] = {};
  require(StringFromGUID2(guid, text, 40) == 39, "Installation staging GUID");
  return text;
}

}  // namespace

Installation::Installation(std::wstring r, std::unique_ptr<PinnedTree> t, const Inventory& inventory, bool c)
    : root(std::move(r)), tree(std::move(t)), correlationTag(QuenfoldSetupInstallation::correlationTag(tree->identity(), inventory)),
      created(c) {}

void cacheRoot(const std::wstring& cacheDirectory) {
  canonical(cacheDirectory);
  require(QuenfoldSetupStorage::equalPath(parentPath(cacheDirectory), QuenfoldSetupStorage::machineCacheBase()),
          "Fixed authenticated Setup cache root");
  const std::wstring name = fileName(cacheDirectory);
  GUID guid{};
  require(name.size() == 38 && name.front() == L'{' && name.back() == L'}' && CLSIDFromString(name.c_str(), &guid) >= 0,
          "Setup cache GUID");
  static constexpr GUID kZero{};
  wchar_t text[40] = {};
  require(std::memcmp(&guid, &kZero, sizeof guid) != 0 && StringFromGUID2(guid, text, 40) == 39 &&
              QuenfoldSetupStorage::equalPath(text, name),
          "Canonical nonzero Setup cache GUID");
}

std::wstring programFiles() {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw);
  QuenfoldLauncher::TaskMemory path{raw};
  require(result >= 0 && path.valid(), "Known Program Files folder");
  std::wstring out = path.get();
  canonical(out);
  return out;
}

bool destinationExists(const std::wstring& path) {
  if (GetFileAttributesW(canonical(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  failWin32("Inspect fixed installation destination", code != 0 ? code : ERROR_INVALID_DATA);
}

void copyExact(HANDLE source, const std::wstring& target, std::int64_t size) {
  QuenfoldLauncher::Handle file = QuenfoldSetupStorage::createStagingFile(canonical(target));
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(source, zero, nullptr, FILE_BEGIN)) failWin32("Rewind installation file", lastErrorOr13());
  std::vector<std::uint8_t> piece(kPiece);
  std::int64_t total = 0;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(source, piece.data(), kPiece, &read, nullptr))
      failWin32("Read authenticated installation source", lastErrorOr13());
    if (read == 0) {
      require(total == size, "Complete installation copy");
      if (!FlushFileBuffers(file.get())) failWin32("Flush installation staging content", lastErrorOr13());
      return;
    }
    total += read;
    require(total <= size, "Bounded installation copy");
    DWORD done = 0;
    while (done < read) {
      DWORD written = 0;
      if (!WriteFile(file.get(), piece.data() + done, read - done, &written, nullptr))
        failWin32("Write installation staging file", lastErrorOr13());
      require(written != 0, "Installation copy makes progress");
      done += written;
    }
  }
}

void publish(HANDLE stagingRoot, const std::wstring& destination) {
  const std::wstring name = canonical(destination);
  require(name.size() <= 0x7FFF, "Bounded installation promotion name");
  const std::size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(WCHAR);
  std::vector<std::uint64_t> storage((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(WCHAR));
  if (!SetFileInformationByHandle(stagingRoot, FileRenameInfo, info, static_cast<DWORD>(bytes)))
    failWin32("Publish complete initial installation without replacement", lastErrorOr13());
}

QuenfoldLauncher::VerifiedRelease incorporateExisting(const std::wstring& destination,
                                                      const QuenfoldLauncher::VerifiedRelease& setupRelease,
                                                      const QuenfoldLauncher::ReleasePolicy& setupPolicy) {
  QuenfoldLauncher::VerifiedRelease result = setupRelease;
  for (const std::string prefix : {"worlds/drune-local-test/", "tools/"}) {
    const bool world = prefix == "worlds/drune-local-test/";
    const std::string manifestPath = prefix + "release-manifest.json";
    const std::string signaturePath = prefix + "release-manifest.sig";
    bool carried = false;
    for (const auto& file : setupRelease.files)
      if (file.path == "installation/" + manifestPath) carried = true;
    if (carried) continue;
    if (!destinationExists(joinRelative(destination, manifestPath))) continue;
    std::vector<std::uint8_t> manifest;
    std::vector<std::uint8_t> signature;
    {
      auto manifestFile = open(joinRelative(destination, manifestPath), false, GENERIC_READ, FILE_SHARE_READ);
      auto signatureFile = open(joinRelative(destination, signaturePath), false, GENERIC_READ, FILE_SHARE_READ);
      manifest = readMetadata(manifestFile.get(), kMetadataBytes);
      signature = readMetadata(signatureFile.get(), kSignatureBytes);
    }
    QuenfoldSetupComponents::requireNoWorldDeletes(manifest);
    auto policy = world ? QuenfoldSetupComponents::worldPolicy(setupPolicy) : QuenfoldSetupComponents::toolsPolicy(setupPolicy);
    policy.minimumSequence = 1;
    const auto release = QuenfoldLauncher::verifyRelease(manifest, signature, policy);
    if (world) {
      require(release.entrypoint == "roveradavodur.exe", "Existing local world role");
    } else {
      QuenfoldSetupTools::shape(release);
    }
    result.files.push_back({"installation/" + manifestPath, static_cast<std::int64_t>(manifest.size()), digest(manifest), true});
    result.files.push_back(
        {"installation/" + signaturePath, static_cast<std::int64_t>(signature.size()), digest(signature), true});
    for (const auto& file : release.files) {
      require(file.critical, "Existing optional file must be critical");
      result.files.push_back({"installation/" + prefix + file.path, file.size, file.sha256, true});
    }
  }
  return result;
}

void requirePublishers(PinnedTree& tree, const Inventory& inventory, std::span<const std::string_view> pins) {
  provisioningStage = L"provision-files-publishers";
  for (const auto& file : inventory.files) {
    if (!QuenfoldLauncher::lowerAscii(file.path).ends_with(".exe")) continue;
    tree.keepPublisher(QuenfoldLauncher::verifyPublisher(canonical(joinRelative(tree.root(), file.path)), pins, nullptr));
  }
}

std::unique_ptr<Installation> provision(const std::wstring& cacheDirectory, const QuenfoldLauncher::VerifiedRelease& setupRelease,
                                        const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                                        std::span<const std::string_view> pins,
                                        const QuenfoldLauncher::ReleasePolicy& setupPolicy) {
  requireWriterIdentity();

  provisioningStage = L"provision-files-staging-root";
  cacheRoot(cacheDirectory);
  const std::wstring base = programFiles();
  const std::wstring destination = joinPath(base, L"Quenfold");
  const Inventory files = inventory(setupRelease);
  PinnedTree cache(joinPath(cacheDirectory, L"installation"), files, cacheDirectory, false, FILE_SHARE_READ, base);
  const auto manifest = readMetadata(cache.at("bootstrap/launcher/release-manifest.json"), kMetadataBytes);
  const auto signature = readMetadata(cache.at("bootstrap/launcher/release-manifest.sig"), kSignatureBytes);
  const auto launcher = QuenfoldLauncher::verifyRelease(manifest, signature, launcherPolicy);
  files.requireLauncherBootstrap(launcher);
  requirePublishers(cache, files, pins);

  if (destinationExists(destination)) {
    const auto extended = incorporateExisting(destination, setupRelease, setupPolicy);
    const Inventory installed = inventory(extended);
    auto tree = std::make_unique<PinnedTree>(destination, installed, destination, true, FILE_SHARE_READ, std::wstring());
    requirePublishers(*tree, installed, pins);
    return std::make_unique<Installation>(destination, std::move(tree), installed, false);
  }

  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(canonical(base).c_str(), &available, nullptr, nullptr))
    failWin32("Check initial installation disk space", lastErrorOr13());
  require(available.QuadPart >= static_cast<ULONGLONG>(files.total) + kStagingReserve,
          "Space for complete initial installation staging");
  GUID guid{};
  require(CoCreateGuid(&guid) >= 0, "Unique installation staging identity");
  const std::wstring staging = joinPath(base, L"QuenfoldSetup-install-" + guidText(guid));

  QuenfoldSetupStorage::RestorePrivilege privilege;
  QuenfoldSetupStorage::createStagingDirectory(canonical(staging), true);
  for (const auto& directory : files.directories)
    if (!directory.empty()) QuenfoldSetupStorage::createStagingDirectory(canonical(joinRelative(staging, directory)), true);
  for (const auto& file : files.files) copyExact(cache.at(file.path), joinRelative(staging, file.path), file.size);

  auto root = open(staging, true, GENERIC_READ | DELETE, FILE_SHARE_READ);
  const BY_HANDLE_FILE_INFORMATION stagingIdentity = identity(root.get());
  for (const auto& file : files.files) QuenfoldSetupStorage::sealObject(canonical(joinRelative(staging, file.path)), false);
  for (auto it = files.directories.rbegin(); it != files.directories.rend(); ++it)
    QuenfoldSetupStorage::sealObject(canonical(joinRelative(staging, *it)), true);
  provisioningStage = L"provision-files-authority";
  require(QuenfoldMachineStorage::inspectObject(root.get(), QuenfoldMachineStorage::ObjectRole::SealedDirectory) ==
              QuenfoldMachineStorage::Accepted,
          "Machine-owned installation authority");

  auto sameIdentity = [&](const BY_HANDLE_FILE_INFORMATION& other) {
    return other.dwVolumeSerialNumber == stagingIdentity.dwVolumeSerialNumber &&
           other.nFileIndexHigh == stagingIdentity.nFileIndexHigh && other.nFileIndexLow == stagingIdentity.nFileIndexLow;
  };
  {
    // Released before the rename, which an open object inside the folder would block.
    PinnedTree staged(staging, files, staging, false, FILE_SHARE_READ | FILE_SHARE_DELETE, std::wstring());
    require(sameIdentity(staged.identity()), "Same sealed staging identity");
  }
  publish(root.get(), destination);
  root.reset();
  privilege.restore();

  auto published = std::make_unique<PinnedTree>(destination, files, destination, true, FILE_SHARE_READ, std::wstring());
  require(sameIdentity(published->identity()), "Published installation identity before use");
  return std::make_unique<Installation>(destination, std::move(published), files, true);
}

}  // namespace QuenfoldSetupInstallation
