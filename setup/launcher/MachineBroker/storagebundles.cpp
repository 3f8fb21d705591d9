// Pinned release bundles: the launcher seed the setup ships and the installed launcher's
// active version, each opened object by object (no reparse point followed, the final path
// equal to the asked one, owner and DACL tested, no alternate stream, no hard link), its
// signed manifest verified, every payload file hashed, every executable's publisher pinned
// and the payload folder proved to hold exactly the manifest's files. The handles stay open
// with read sharing only, so the proof holds for as long as the bundle lives.
#include "launcher/MachineBroker/storage.h"

#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <system_error>

#include "launcher/MachineUpdater/updaterunner.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherfailure.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldBroker {
namespace {
using QuenfoldLauncher::joinPath;
using QuenfoldLauncher::lowerAscii;
using QuenfoldLauncher::parentPath;
using QuenfoldLauncher::widen;
using QuenfoldMachineStorage::ObjectRole;

// A refused rule: the check's text documents it here; the failure keeps only the site.
void require(bool condition, const char* /*check*/,
             const std::source_location& location = std::source_location::current()) {
  if (!condition) throw QuenfoldLauncher::ReleasePredicateFailure(location);
}

void reject(bool condition, const char* message) {
  if (!condition) throw std::runtime_error(message);
}

constexpr DWORD kPathBuffer = 0x8000;
constexpr DWORD kPiece = 131072;
constexpr std::uint64_t kManifestBound = 16777216;
constexpr std::uint64_t kSignatureBound = 64;
constexpr std::uint64_t kInstallStateBound = 16384;

// A relative release path below a folder.
std::wstring below(const std::wstring& folder, const std::string& relative) {
  std::wstring tail = widen(relative);
  std::replace(tail.begin(), tail.end(), L'/', L'\\');
  return joinPath(folder, tail);
}

// The directory is the authority root or lies inside it.
bool inside(const std::wstring& directory, const std::wstring& root) {
  if (QuenfoldSetupStorage::equalPath(directory, root)) return true;
  const std::wstring prefix = root.ends_with(L'\\') ? root : root + L'\\';
  return directory.size() > prefix.size() &&
         QuenfoldSetupStorage::equalPath(std::wstring_view(directory).substr(0, prefix.size()), prefix);
}

// A folder that cannot be listed is a file-system error, not a verdict on the bundle.
[[noreturn]] void failListing(const char* what, DWORD error) {
  throw std::filesystem::filesystem_error(what, std::error_code(static_cast<int>(error), std::system_category()));
}

struct Entry {
  std::wstring name;
  DWORD attributes = 0;
};

std::vector<Entry> list(const std::wstring& folder) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW data{};
  QuenfoldLauncher::FindHandle search{FindFirstFileW(joinPath(Detail::extendedMachinePath(folder), L"*").c_str(), &data)};
  if (!search.valid()) failListing("Open release bundle folder listing", GetLastError());
  for (;;) {
    const std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") entries.push_back({std::wstring(name), data.dwFileAttributes});
    if (!FindNextFileW(search.get(), &data)) break;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) failListing("Advance release bundle folder listing", error);
  return entries;
}

// The payload's own record of what it expects and what the walk found, paths in '/' form
// with A-Z folded to lower case.
struct PayloadSets {
  std::set<std::string> expectedFolders, expectedFiles, seenFolders, seenFiles;
};

void walkPayload(const std::wstring& folder, const std::string& relative, PayloadSets& sets) {
  for (const auto& entry : list(folder)) {
    std::string name;
    for (const wchar_t c : entry.name) {
      require(c >= 0x20 && c <= 0x7E, "Printable payload entry name");
      name += static_cast<char>(c);
    }
    const std::string path = relative.empty() ? name : relative + "/" + name;
    QuenfoldLauncher::validateReleasePath(path);
    const std::string folded = lowerAscii(path);
    const bool directory = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (directory) {
      require(sets.expectedFolders.count(folded) == 1, "Expected payload folder");
      sets.seenFolders.insert(folded);
      walkPayload(joinPath(folder, entry.name), path, sets);
    } else {
      require(sets.expectedFiles.count(folded) == 1 && sets.seenFiles.insert(folded).second, "Expected payload file");
    }
  }
}

void requireLiveParent(HANDLE parent, const char* message) {
  reject(parent != nullptr && WaitForSingleObject(parent, 0) == WAIT_TIMEOUT, message);
}

}  // namespace

namespace Detail {

std::wstring extendedMachinePath(const std::wstring& path) {
  const bool letter = !path.empty() && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
  require(path.size() > 2 && letter && path[1] == L':' && path[2] == L'\\', "Drive-absolute release object path");
  std::wstring text = path;
  std::replace(text.begin(), text.end(), L'/', L'\\');
  return L"\\\\?\\" + text;
}

}  // namespace Detail

namespace Windows {

MachinePaths machinePaths() {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw);
  QuenfoldLauncher::TaskMemory owned{raw};
  if (FAILED(result) || raw == nullptr || *raw == L'\0') Detail::fail("Machine known folder", GetLastError());
  return MachinePaths{joinPath(raw, L"Quenfold")};
}

}  // namespace Windows

HANDLE PinnedInstallation::pin(const std::wstring& path, bool directory, ObjectRole role) {
  const std::wstring extended = Detail::extendedMachinePath(path);
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_FLAG_SEQUENTIAL_SCAN);
  // Read sharing only: while the bundle lives nothing pinned can be written, moved or deleted.
  QuenfoldLauncher::Handle object{
      CreateFileW(extended.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr)};
  if (!object.valid()) failWin32("Open protected release object", GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(object.get(), &info)) failWin32("Inspect protected release object", GetLastError());
  const bool isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  reject((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && isDirectory == directory &&
             (directory || info.nNumberOfLinks == 1),
         "Release object type, reparse or hardlink rejected");

  std::vector<wchar_t> finalPath(kPathBuffer);
  const DWORD length =
      GetFinalPathNameByHandleW(object.get(), finalPath.data(), kPathBuffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0) failWin32("Resolve protected release object", GetLastError());
  reject(length < kPathBuffer, "Resolved release path exceeds bound");
  reject(length == extended.size() && QuenfoldSetupStorage::equalPath(std::wstring_view(finalPath.data(), length), extended),
         "Release object path alias rejected");

  reject(GetFileType(object.get()) == FILE_TYPE_DISK, "Release object machine authority rejected");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD queried = GetSecurityInfo(object.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &descriptor);
  QuenfoldLauncher::LocalMemory owned{descriptor};
  reject(queried == ERROR_SUCCESS, "Release object machine authority rejected");
  reject(QuenfoldMachineStorage::inspectDescriptor(descriptor, role) == QuenfoldMachineStorage::Accepted,
         "Release object machine authority rejected");
  handles.push_back(std::move(object));
  return handles.back().get();
}

void PinnedInstallation::pinDirectory(const std::wstring& path, ObjectRole role, bool streams) {
  const bool fresh = pinnedDirectories.insert(path).second;
  if (!fresh && role != ObjectRole::SealedDirectory) return;
  pin(path, true, role);
  if (streams) refuseStreams(path);
}

void PinnedInstallation::pinAncestors(const std::wstring& path) {
  std::vector<std::wstring> chain{path};
  for (std::wstring parent = parentPath(path); !parent.empty() && parent != chain.back(); parent = parentPath(parent))
    chain.push_back(parent);
  reject(authorityRoot.has_value(), "Explicit retained storage authority");
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const bool within = inside(*it, *authorityRoot);
    const bool fresh = pinnedDirectories.insert(*it).second;
    if (!fresh && !within) continue;
    pin(*it, true, within ? ObjectRole::SealedDirectory : ObjectRole::Administered);
    if (within) refuseStreams(*it);
  }
}

std::vector<std::uint8_t> PinnedInstallation::readFile(const std::wstring& path, std::uint64_t bound) {
  const std::wstring folder = parentPath(path);
  pinAncestors(folder);
  pinDirectory(folder, ObjectRole::SealedDirectory, true);
  HANDLE file = pin(path, false, ObjectRole::SealedFile);
  refuseStreams(path);
  return read(file, bound);
}

void refuseStreams(const std::wstring& path) {
  WIN32_FIND_STREAM_DATA stream{};
  QuenfoldLauncher::FindHandle search{
      FindFirstStreamW(Detail::extendedMachinePath(path).c_str(), FindStreamInfoStandard, &stream, 0)};
  if (!search.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return;
    failWin32("Storage stream enumeration", error);
  }
  for (;;) {
    reject(std::wstring_view(stream.cStreamName) == L"::$DATA", "Storage alternate stream refused");
    if (!FindNextStreamW(search.get(), &stream)) break;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_HANDLE_EOF) failWin32("Storage stream enumeration ended unexpectedly", error);
}

std::vector<std::uint8_t> read(HANDLE file, std::uint64_t bound) {
  LARGE_INTEGER size{};
  require(GetFileSizeEx(file, &size) != FALSE, "Release file size");
  require(size.QuadPart >= 0 && static_cast<std::uint64_t>(size.QuadPart) <= bound, "Bounded release file");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, kPiece));
    DWORD got = 0;
    require(ReadFile(file, bytes.data() + done, piece, &got, nullptr) != FALSE, "Read release file");
    require(got != 0, "Complete release file");
    done += got;
  }
  return bytes;
}

void hash(HANDLE file, const QuenfoldLauncher::ReleaseFile& entry) {
  LARGE_INTEGER size{};
  require(GetFileSizeEx(file, &size) != FALSE && size.QuadPart == entry.size, "Payload file size");
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  } context;
  require(context.ctx != nullptr && EVP_DigestInit_ex(context.ctx, EVP_sha256(), nullptr) == 1, "Payload digest start");
  std::vector<std::uint8_t> piece(kPiece);
  std::int64_t total = 0;
  for (;;) {
    DWORD got = 0;
    require(ReadFile(file, piece.data(), kPiece, &got, nullptr) != FALSE, "Read payload file");
    if (got == 0) break;
    total += got;
    require(total <= entry.size, "Payload file within its size");
    require(EVP_DigestUpdate(context.ctx, piece.data(), got) == 1, "Payload digest update");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  require(total == entry.size, "Complete payload file");
  require(EVP_DigestFinal_ex(context.ctx, digest.data(), &length) == 1 && length == 32, "Payload digest");
  require(QuenfoldLauncher::hexLower(digest.data(), length) == entry.sha256, "Payload file digest");
}

ReleaseIdentity verifyInstalledRelease(std::span<const std::uint8_t> currentManifest,
                                       std::span<const std::uint8_t> currentSignature,
                                       std::span<const std::uint8_t> highWaterManifest,
                                       std::span<const std::uint8_t> highWaterSignature,
                                       const QuenfoldLauncher::ReleasePolicy& policy) {
  const auto current = QuenfoldLauncher::verifyRelease(currentManifest, currentSignature, policy);
  const auto highWater = QuenfoldLauncher::verifyRelease(highWaterManifest, highWaterSignature, policy);
  const auto currentDigest = Detail::sha256(currentManifest);
  const auto highWaterDigest = Detail::sha256(highWaterManifest);
  reject(policy.channel.size() > 8 && policy.channel.starts_with("launcher-") &&
             current.entrypoint == "Quenfold.Launcher.exe",
         "Installation channel or entrypoint rejected");
  const bool updater = std::any_of(current.files.begin(), current.files.end(), [](const auto& file) {
    return file.path == "Quenfold.UpdateHelper.exe" && file.critical && file.size > 0;
  });
  reject(updater, "Critical machine updater role missing");
  const bool sameDigest = CRYPTO_memcmp(currentDigest.data(), highWaterDigest.data(), currentDigest.size()) == 0;
  reject(highWater.releaseSequence >= current.releaseSequence &&
             (highWater.releaseSequence != current.releaseSequence || sameDigest),
         "Installation sequence history rejected");
  return ReleaseIdentity{current.releaseSequence, currentDigest, current.buildId};
}

void pinPayload(PinnedInstallation& bundle, const std::wstring& bundleFolder, const QuenfoldLauncher::ReleasePolicy& policy,
                Pins pins) {
  QuenfoldLauncher::VerifiedRelease release;
  try {
    release = QuenfoldLauncher::verifyRelease(bundle.manifest, bundle.signature, policy);
  } catch (const std::exception&) {
    throw std::runtime_error("Release signature, schema or compiled policy rejected");
  }
  bundle.payloadDirectory = joinPath(bundleFolder, L"payload");
  bundle.pinAncestors(bundleFolder);
  bundle.pinDirectory(bundle.payloadDirectory, ObjectRole::SealedDirectory, true);

  PayloadSets sets;
  for (const auto& file : release.files) {
    const std::string folded = lowerAscii(file.path);
    for (auto slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
      if (!sets.expectedFolders.insert(folded.substr(0, slash)).second) continue;
      const std::wstring folder = below(bundle.payloadDirectory, file.path.substr(0, slash));
      bundle.pinnedDirectories.insert(folder);
      bundle.pin(folder, true, ObjectRole::SealedDirectory);
      refuseStreams(folder);
    }
    const std::wstring path = below(bundle.payloadDirectory, file.path);
    HANDLE pinned = bundle.pin(path, false, ObjectRole::SealedFile);
    refuseStreams(path);
    try {
      hash(pinned, file);
    } catch (const std::exception&) {
      throw std::runtime_error("Release payload hash or read rejected");
    }
    // verifyRelease above already refuses two entries that differ only in letter case.
    require(sets.expectedFiles.insert(folded).second, "Distinct payload paths");
    if (folded.ends_with(".exe")) {
      try {
        bundle.handles.push_back(QuenfoldLauncher::verifyPublisher(Detail::extendedMachinePath(path), pins));
      } catch (const std::exception&) {
        throw std::runtime_error("Release executable publisher rejected");
      }
    }
  }

  walkPayload(bundle.payloadDirectory, {}, sets);
  reject(sets.seenFolders == sets.expectedFolders && sets.seenFiles == sets.expectedFiles, "Release inventory mismatch");
}

PinnedInstallation pinInstallation(PinnedInstallation bundle, const Windows::MachinePaths& paths,
                                   const QuenfoldLauncher::ReleasePolicy& policy, Pins pins) {
  const std::wstring installation = joinPath(paths.root, L"launcher");
  const auto envelope = bundle.readFile(joinPath(installation, L"current.json"), kInstallStateBound);
  const auto state = parseMachineInstallState(decodeMachineProtectedState(envelope, installation, "current.json"));
  bundle.activeVersionId = state.active;

  const std::wstring versions = joinPath(installation, L"versions");
  const std::wstring active = joinPath(versions, widen(state.active));
  bundle.manifest = bundle.readFile(joinPath(active, L"release-manifest.json"), kManifestBound);
  bundle.signature = bundle.readFile(joinPath(active, L"release-manifest.sig"), kSignatureBound);
  std::vector<std::uint8_t> highManifest = bundle.manifest, highSignature = bundle.signature;
  if (state.highest != state.active) {
    const std::wstring highest = joinPath(versions, widen(state.highest));
    highManifest = bundle.readFile(joinPath(highest, L"release-manifest.json"), kManifestBound);
    highSignature = bundle.readFile(joinPath(highest, L"release-manifest.sig"), kSignatureBound);
  }
  bundle.release = verifyInstalledRelease(bundle.manifest, bundle.signature, highManifest, highSignature, policy);
  pinPayload(bundle, active, policy, pins);
  return bundle;
}

PinnedSeed pinSetupSeed(const QuenfoldLauncher::ReleasePolicy& policy, Pins pins, HANDLE parent) {
  QuenfoldMachineWriter::requireCurrent();
  requireLiveParent(parent, "Live authenticated migration parent");
  const auto paths = Windows::machinePaths();
  auto bundle = std::make_unique<PinnedInstallation>();
  bundle->authorityRoot = paths.root;

  const std::wstring seed = joinPath(paths.root, L"bootstrap\\launcher");
  bundle->manifest = bundle->readFile(joinPath(seed, L"release-manifest.json"), kManifestBound);
  bundle->signature = bundle->readFile(joinPath(seed, L"release-manifest.sig"), kSignatureBound);
  bundle->release = verifyInstalledRelease(bundle->manifest, bundle->signature, bundle->manifest, bundle->signature, policy);
  pinPayload(*bundle, seed, policy, pins);
  for (const auto& entry : list(seed)) {
    const bool known =
        entry.name == L"release-manifest.json" || entry.name == L"release-manifest.sig" || entry.name == L"payload";
    reject(known, "Exact setup migration seed metadata");
  }
  return PinnedSeed(std::move(bundle));
}

InstalledRelease readBackLauncher(const QuenfoldLauncher::ReleasePolicy& policy, Pins pins, HANDLE parent) {
  QuenfoldMachineWriter::requireCurrent();
  requireLiveParent(parent, "Live migration readback parent");
  const auto paths = Windows::machinePaths();
  PinnedInstallation bundle;
  bundle.authorityRoot = paths.root;
  const PinnedInstallation pinned = pinInstallation(std::move(bundle), paths, policy, pins);
  return InstalledRelease{pinned.activeVersionId, pinned.release.releaseSequence, pinned.release.manifestSha256,
                          pinned.release.buildId};
}

}  // namespace QuenfoldBroker
