#include "launcher/NativeHost/setupinstallationtree.h"

#include <windows.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/provisioningstage.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupInstallation {
namespace {
using QuenfoldLauncher::hexLower;
using QuenfoldLauncher::joinPath;
using QuenfoldLauncher::lowerAscii;
using QuenfoldLauncher::parentPath;
using QuenfoldLauncher::widen;

constexpr std::string_view kPrefix = "installation/";
constexpr std::string_view kPayloadPrefix = "bootstrap/launcher/payload/";
constexpr std::int64_t kMaximumFileBytes = 1073741824;
constexpr std::int64_t kMaximumTotalBytes = 2147483648;
constexpr DWORD kPiece = 131072;

std::uint32_t lastErrorOr13() {
  const DWORD code = GetLastError();
  return code != 0 ? code : ERROR_INVALID_DATA;
}

bool hexDigest(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Narrow text in the file system code page, and back.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  require(length > 0, "Installation path text");
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  require(length > 0, "Installation path text");
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

const QuenfoldLauncher::ReleaseFile* firstFile(const std::vector<QuenfoldLauncher::ReleaseFile>& files,
                                               std::string_view path) {
  for (const auto& file : files)
    if (file.path == path) return &file;
  return nullptr;
}

}  // namespace

void require(bool condition, const char* message) {
  if (!condition) failWin32(message, ERROR_INVALID_DATA);
}

std::wstring joinRelative(const std::wstring& root, const std::string& relative) {
  if (relative.empty()) return root;
  std::wstring tail = wide(relative);
  for (auto& c : tail)
    if (c == L'/') c = L'\\';
  return joinPath(root, tail);
}

Inventory inventory(const QuenfoldLauncher::VerifiedRelease& release) {
  require(!release.files.empty() && release.files.size() <= 100000, "Bounded incorporated Setup inventory");
  Inventory out;
  for (const auto& file : release.files) {
    QuenfoldLauncher::validateReleasePath(file.path);
    if (file.path.size() >= kPrefix.size() && std::string_view(file.path).starts_with(kPrefix)) {
      const std::string rel = file.path.substr(kPrefix.size());
      QuenfoldLauncher::validateReleasePath(rel);
      const bool role = rel == "broker/QuenfoldBroker.exe" || rel == "bootstrap/launcher/release-manifest.json" ||
                        rel == "bootstrap/launcher/release-manifest.sig" ||
                        std::string_view(rel).starts_with(kPayloadPrefix) ||
                        QuenfoldSetupComponents::worldFile(lowerAscii(rel)) || QuenfoldSetupComponents::toolsFile(rel);
      require(role, "Only fixed broker, launcher, signed world and signed LOT1 tools inventory");
      require(static_cast<std::uint64_t>(file.size) <= static_cast<std::uint64_t>(kMaximumFileBytes) &&
                  hexDigest(file.sha256),
              "Valid incorporated file size and digest");
      out.total += file.size;
      require(out.total <= kMaximumTotalBytes, "Bounded initial installation size");
      const std::string key = lowerAscii(rel);
      require(out.paths.insert(key).second, "Distinct initial installation paths");
      for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
        out.directories.insert(key.substr(0, slash));
      out.files.push_back({rel, file.size, file.sha256, file.critical});
    } else {
      require(!lowerAscii(file.path).starts_with(kPrefix), "Canonical installation inventory prefix");
    }
  }
  for (const auto& directory : out.directories)
    require(out.paths.count(directory) == 0, "Installation file-directory collision");
  for (std::string_view role : {"broker/QuenfoldBroker.exe", "bootstrap/launcher/release-manifest.json",
                                "bootstrap/launcher/release-manifest.sig", "bootstrap/launcher/payload/Quenfold.Launcher.exe",
                                "bootstrap/launcher/payload/Quenfold.UpdateHelper.exe"}) {
    const auto* file = firstFile(out.files, role);
    require(file != nullptr && file->size > 0, "Required initial installation role");
  }
  return out;
}

void Inventory::requireLauncherBootstrap(const QuenfoldLauncher::VerifiedRelease& launcher) const {
  require(launcher.entrypoint == "Quenfold.Launcher.exe", "Launcher bootstrap entrypoint");
  const auto* updater = firstFile(launcher.files, "Quenfold.UpdateHelper.exe");
  require(updater != nullptr && updater->size > 0 && updater->critical, "Critical machine bootstrap updater");
  std::size_t count = 0;
  for (const auto& file : files) {
    if (file.path.size() <= kPayloadPrefix.size() || !std::string_view(file.path).starts_with(kPayloadPrefix)) continue;
    const auto* signed_ = firstFile(launcher.files, std::string_view(file.path).substr(kPayloadPrefix.size()));
    require(signed_ != nullptr && signed_->size == file.size && signed_->sha256 == file.sha256,
            "Embedded and signed launcher inventories agree exactly");
    ++count;
  }
  require(count == launcher.files.size(), "Complete signed launcher bootstrap inventory");
}

std::wstring canonical(const std::wstring& path) {
  std::wstring text = path;
  for (auto& c : text)
    if (c == L'/') c = L'\\';
  bool normal = text.size() > 2 && text[1] == L':' && text[2] == L'\\';
  if (normal) {
    // Elements after the root: none may be ".", ".." or empty (a doubled separator);
    // a trailing separator is its own normal form.
    std::size_t start = 3;
    while (start < text.size()) {
      auto end = text.find(L'\\', start);
      const std::wstring_view element =
          std::wstring_view(text).substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      if (element == L"." || element == L".." || (element.empty() && end != std::wstring::npos)) normal = false;
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
  }
  require(normal, "Canonical local Setup file path");
  return L"\\\\?\\" + text;
}

BY_HANDLE_FILE_INFORMATION identity(HANDLE handle) {
  provisioningStage = L"provision-files-object-identity";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) failWin32("Read installation object identity", lastErrorOr13());
  return info;
}

QuenfoldLauncher::Handle open(const std::wstring& path, bool directory, DWORD access, DWORD sharing) {
  provisioningStage = directory ? L"provision-files-open-directory" : L"provision-files-open-file";
  const DWORD flags = directory ? FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT
                                : FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT;
  QuenfoldLauncher::Handle handle{CreateFileW(canonical(path).c_str(), access, sharing, nullptr, OPEN_EXISTING, flags, nullptr)};
  if (!handle.valid()) failWin32("Open initial installation object", lastErrorOr13());
  const BY_HANDLE_FILE_INFORMATION info = identity(handle.get());
  const bool isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  require((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && isDirectory == directory &&
              (directory || info.nNumberOfLinks == 1),
          "Physical single-link installation object");
  return handle;
}

void requireAuthority(HANDLE handle, QuenfoldMachineStorage::ObjectRole role) {
  provisioningStage = L"provision-files-authority";
  require(QuenfoldMachineStorage::inspectObject(handle, role) == QuenfoldMachineStorage::Accepted,
          "Machine-owned installation authority");
}

std::string hash(HANDLE file, std::int64_t size) {
  provisioningStage = L"provision-files-hash";
  LARGE_INTEGER actual{};
  if (!GetFileSizeEx(file, &actual)) failWin32("Read installation file size", lastErrorOr13());
  require(actual.QuadPart == size, "Exact installation file size");
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) failWin32("Rewind installation file", lastErrorOr13());
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  } context;
  require(context.ctx != nullptr && EVP_DigestInit_ex(context.ctx, EVP_sha256(), nullptr) == 1,
          "Initialize installation hash");
  std::vector<std::uint8_t> piece(kPiece);
  std::int64_t total = 0;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, piece.data(), kPiece, &read, nullptr)) failWin32("Read installation file", lastErrorOr13());
    if (read == 0) break;
    total += read;
    require(total <= size && EVP_DigestUpdate(context.ctx, piece.data(), read) == 1, "Hash exact installation content");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  require(total == size && EVP_DigestFinal_ex(context.ctx, out.data(), &length) == 1 && length == 32,
          "Finish installation hash");
  return hexLower(out.data(), length);
}

void streams(const std::wstring& path) {
  provisioningStage = L"provision-files-streams";
  WIN32_FIND_STREAM_DATA data{};
  QuenfoldLauncher::FindHandle search{FindFirstStreamW(canonical(path).c_str(), FindStreamInfoStandard, &data, 0)};
  if (!search.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return;  // no stream at all: a directory without named streams
    failWin32("Read Setup file streams", code != 0 ? code : ERROR_INVALID_DATA);
  }
  for (;;) {
    require(std::wstring_view(data.cStreamName) == L"::$DATA", "No installation alternate streams");
    if (!FindNextStreamW(search.get(), &data)) break;
  }
  const DWORD code = GetLastError();
  if (code != ERROR_HANDLE_EOF) failWin32("Complete Setup file streams", code != 0 ? code : ERROR_INVALID_DATA);
}

std::vector<std::uint8_t> readMetadata(HANDLE file, std::int64_t maximum) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) failWin32("Read installation metadata size", lastErrorOr13());
  require(size.QuadPart >= 0 && size.QuadPart <= maximum, "Bounded installation metadata");
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) failWin32("Rewind installation file", lastErrorOr13());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    DWORD read = 0;
    if (!ReadFile(file, bytes.data() + filled, static_cast<DWORD>(bytes.size() - filled), &read, nullptr))
      failWin32("Read installation metadata", lastErrorOr13());
    require(read != 0, "Complete installation metadata");
    filled += read;
  }
  return bytes;
}

std::string digest(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32,
          "Optional metadata digest");
  return hexLower(out.data(), length);
}

std::wstring correlationTag(const BY_HANDLE_FILE_INFORMATION& identity, const Inventory& inventory) {
  std::vector<std::uint8_t> input(kCorrelationLabel, kCorrelationLabel + 32);
  input.push_back(0);
  for (DWORD value : {identity.dwVolumeSerialNumber, identity.nFileIndexHigh, identity.nFileIndexLow})
    for (int shift = 0; shift < 32; shift += 8) input.push_back(static_cast<std::uint8_t>(value >> shift));
  for (std::string_view path : {"broker/QuenfoldBroker.exe", "bootstrap/launcher/release-manifest.json"}) {
    const auto* file = firstFile(inventory.files, path);
    require(file != nullptr && hexDigest(file->sha256), "Verified SCM correlation components");
    for (std::size_t i = 0; i < 64; i += 2)
      input.push_back(static_cast<std::uint8_t>(std::stoi(file->sha256.substr(i, 2), nullptr, 16)));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  require(EVP_Digest(input.data(), input.size(), out.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32,
          "Hash accepted SCM correlation components");
  return widen(hexLower(out.data(), length));
}

PinnedTree::PinnedTree(const std::wstring& root, const Inventory& inventory, const std::wstring& sealedBase,
                       bool installed, DWORD rootSharing, const std::wstring& sharedAncestor)
    : root_(root) {
  std::vector<std::wstring> ancestors{root};
  for (std::wstring parent = parentPath(root); parent != ancestors.back(); parent = parentPath(parent))
    ancestors.push_back(parent);
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    const std::wstring& ancestor = *it;
    DWORD sharing = FILE_SHARE_READ;
    if (&ancestor == &ancestors.front()) {
      sharing = rootSharing;
    } else if (!sharedAncestor.empty() && QuenfoldSetupStorage::equalPath(ancestor, sharedAncestor)) {
      sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    }
    const bool sealed = QuenfoldSetupStorage::within(ancestor, sealedBase);
    auto handle = open(ancestor, true, GENERIC_READ, sharing);
    requireAuthority(handle.get(), sealed ? QuenfoldMachineStorage::ObjectRole::SealedDirectory
                                          : QuenfoldMachineStorage::ObjectRole::Administered);
    if (sealed) streams(ancestor);
    directories_.push_back(std::move(handle));
  }
  identity_ = QuenfoldSetupInstallation::identity(directories_.back().get());

  for (const auto& directory : inventory.directories) {
    if (directory.empty()) continue;
    const std::wstring path = joinRelative(root, directory);
    auto handle = open(path, true, GENERIC_READ, FILE_SHARE_READ);
    requireAuthority(handle.get(), QuenfoldMachineStorage::ObjectRole::SealedDirectory);
    streams(path);
    directories_.push_back(std::move(handle));
  }

  for (const auto& file : inventory.files) {
    const std::wstring path = joinRelative(root, file.path);
    auto handle = open(path, false, GENERIC_READ, FILE_SHARE_READ);
    streams(path);
    provisioningStage = L"provision-files-authority";
    require(QuenfoldMachineStorage::inspectObject(handle.get(), QuenfoldMachineStorage::ObjectRole::SealedFile) ==
                QuenfoldMachineStorage::Accepted,
            "Machine-owned installation authority");
    const std::string actual = hash(handle.get(), file.size);
    require(actual == file.sha256, "Pinned installation content digest");
    index_.emplace(file.path, files_.size());
    files_.push_back(std::move(handle));
  }

  for (const auto& directory : inventory.directories) {
    provisioningStage = L"provision-files-allowlist";
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = canonical(joinRelative(root, directory)) + L"\\*";
    QuenfoldLauncher::FindHandle search{FindFirstFileW(pattern.c_str(), &entry)};
    if (!search.valid()) failWin32("Enumerate installation allowlist", lastErrorOr13());
    std::set<std::string> seen;
    for (;;) {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") {
        require((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0, "No installation reparse entries");
        const std::string rel = directory.empty() ? narrow(name) : directory + "/" + narrow(name);
        const std::string key = lowerAscii(rel);
        require(seen.insert(key).second, "No case-colliding installation entries");
        const bool isDirectory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        bool handled = false;
        if (installed && directory == "broker" &&
            (key == "broker/identity-provision-v1" || key == "broker/identity-provision-v2")) {
          require(isDirectory, "Permanent reservation directory");
          handled = true;
        } else if (installed && directory.empty() && (key == "game" || key == "launcher" || key == "state")) {
          require(isDirectory, "Known mutable product root is a directory");
          const std::wstring path = joinRelative(root, narrow(name));
          auto handle = open(path, true, GENERIC_READ, FILE_SHARE_READ);
          requireAuthority(handle.get(), QuenfoldMachineStorage::ObjectRole::SealedDirectory);
          streams(path);
          directories_.push_back(std::move(handle));
          provisioningStage = L"provision-files-allowlist";
          handled = true;
        }
        if (!handled)
          require(isDirectory ? inventory.directories.count(key) != 0 : inventory.paths.count(key) != 0,
                  "Exact broker and launcher seed allowlist");
      }
      if (!FindNextFileW(search.get(), &entry)) break;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) failWin32("Complete installation allowlist", code != 0 ? code : ERROR_INVALID_DATA);
  }
}

}  // namespace QuenfoldSetupInstallation
