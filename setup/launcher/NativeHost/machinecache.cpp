#include "launcher/NativeHost/machinecache.h"

#include <windows.h>
#include <aclapi.h>
#include <objbase.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <span>
#include <string_view>
#include <system_error>

#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherfailure.h"
#include "src/client/launchertext.h"

namespace {
using QuenfoldLauncher::Handle;
using QuenfoldLauncher::joinPath;
using QuenfoldLauncher::lowerAscii;
using QuenfoldLauncher::parentPath;
using QuenfoldLauncher::widen;
using QuenfoldLauncher::require;
using QuenfoldMachineStorage::ObjectRole;

constexpr DWORD kPiece = 1048576;

// The folders on a release path, from the top: for a/b/c.dll "a", then "a/b".
std::vector<std::string> foldersOf(const std::string& path) {
  std::vector<std::string> folders;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    folders.push_back(path.substr(0, slash));
  return folders;
}

std::wstring windowsPath(const std::wstring& cache, const std::string& relative) {
  std::wstring path = widen(relative);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return joinPath(cache, path);
}

Handle open(const std::wstring& path, bool directory, bool isRoot) {
  const DWORD share = FILE_SHARE_READ | (isRoot ? FILE_SHARE_WRITE : 0);
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT |
                      (directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_FLAG_SEQUENTIAL_SCAN);
  Handle object{CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr)};
  require(object.valid());
  BY_HANDLE_FILE_INFORMATION info{};
  require(GetFileInformationByHandle(object.get(), &info) != FALSE);
  require((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0);
  require(((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory);
  require(directory || info.nNumberOfLinks == 1);
  return object;
}

// Reads the whole file into `buffer`, which is grown to the file's size when it is
// smaller and otherwise reused, so that checking a cache of many files does not allocate
// and fault in fresh memory for each one. Answers the file's bytes within the buffer.
std::span<const std::uint8_t> read(HANDLE file, std::int64_t expected, std::vector<std::uint8_t>& buffer) {
  LARGE_INTEGER size{};
  require(GetFileSizeEx(file, &size) != FALSE);
  require(size.QuadPart >= 0 && size.QuadPart <= expected);
  const auto length = static_cast<std::size_t>(size.QuadPart);
  if (buffer.size() < length) buffer.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length - done, kPiece));
    DWORD got = 0;
    require(ReadFile(file, buffer.data() + done, piece, &got, nullptr) != FALSE);
    require(got != 0);
    done += got;
  }
  return {buffer.data(), length};
}

// Only the unnamed data stream may exist: named streams on a pinned object are refused.
void streams(const std::wstring& path) {
  WIN32_FIND_STREAM_DATA stream{};
  QuenfoldLauncher::FindHandle search{FindFirstStreamW(path.c_str(), FindStreamInfoStandard, &stream, 0)};
  if (!search.valid()) {
    const DWORD error = GetLastError();
    require(error == ERROR_HANDLE_EOF);
    return;
  }
  for (;;) {
    require(std::wstring_view(stream.cStreamName) == L"::$DATA");
    if (!FindNextStreamW(search.get(), &stream)) break;
  }
  const DWORD error = GetLastError();
  require(error == ERROR_HANDLE_EOF);
}

// The names of a folder's entries as the file system reports them, links not followed.
struct Found {
  std::wstring name;
  DWORD attributes = 0;
};

// A failure of the listing itself is a file-system error, not a verdict on the cache; a
// folder always lists its "." and "..", so the first call never legitimately finds nothing.
[[noreturn]] void failWalk(const char* what, DWORD error) {
  throw std::filesystem::filesystem_error(what, std::error_code(static_cast<int>(error), std::system_category()));
}

std::vector<Found> list(const std::wstring& folder) {
  std::vector<Found> found;
  WIN32_FIND_DATAW data{};
  QuenfoldLauncher::FindHandle search{FindFirstFileW(joinPath(folder, L"*").c_str(), &data)};
  if (!search.valid()) failWalk("Open machine cache folder listing", GetLastError());
  for (;;) {
    const std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") found.push_back({std::wstring(name), data.dwFileAttributes});
    if (!FindNextFileW(search.get(), &data)) break;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) failWalk("Advance machine cache folder listing", error);
  return found;
}

// The walk's name of a file relative to the cache, ASCII lowered; empty when the name is
// not printable ASCII (no release path is).
std::string relativeName(const std::wstring& relative) {
  std::string narrow;
  for (wchar_t c : relative) {
    if (c == L'\\') {
      narrow += '/';
    } else if (c >= 0x20 && c <= 0x7E) {
      narrow += static_cast<char>(c);
    } else {
      return {};
    }
  }
  return lowerAscii(narrow);
}
}  // namespace

namespace QuenfoldMachineCache {

std::string digest(std::span<const std::uint8_t> bytes) {
  unsigned char value[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr) == 1);
  require(length == 32);
  return QuenfoldLauncher::hexLower(value, length);
}

QuenfoldSetupBootstrap::CacheIdentity identityOf(const GUID& guid) {
  QuenfoldSetupBootstrap::CacheIdentity cache{};
  for (int i = 0; i < 4; ++i) cache[i] = static_cast<std::uint8_t>(guid.Data1 >> (8 * i));
  cache[4] = static_cast<std::uint8_t>(guid.Data2);
  cache[5] = static_cast<std::uint8_t>(guid.Data2 >> 8);
  cache[6] = static_cast<std::uint8_t>(guid.Data3);
  cache[7] = static_cast<std::uint8_t>(guid.Data3 >> 8);
  std::memcpy(cache.data() + 8, guid.Data4, 8);
  return cache;
}

Extraction extract(Lease& lease, const QuenfoldSetupArchive::Archive& archive, const std::function<void()>& requireLive,
                   const wchar_t*& stage) {
  stage = L"extract-cache";
  requireLive();
  QuenfoldSetupStorage::RestorePrivilege privilege;
  const std::wstring base = QuenfoldSetupStorage::machineCacheBase();
  const std::wstring product = parentPath(base);
  lease.pinAncestors(parentPath(product));
  for (const std::wstring& folder : {product, base}) {
    QuenfoldSetupStorage::createStagingDirectory(folder, false);
    lease.pin(folder, true);
  }
  GUID guid{};
  require(SUCCEEDED(CoCreateGuid(&guid)));
  Extraction result;
  result.cache = identityOf(guid);
  result.directory = joinPath(base, QuenfoldSetupBootstrap::cacheGuid(result.cache));
  const std::wstring& cache = result.directory;
  QuenfoldSetupStorage::createStagingDirectory(cache, true);
  lease.pin(cache, true);

  stage = L"extract-files";
  for (const auto& entry : archive.entries) {
    requireLive();
    // Each folder is created, checked and pinned once, by the first entry below it; the
    // pin keeps it in place for the entries after it, and sealing and the final authority
    // test hold it to the sealed rules.
    for (const auto& folder : foldersOf(entry.name)) {
      const std::wstring path = windowsPath(cache, folder);
      if (lease.index.contains(path)) continue;
      QuenfoldSetupStorage::createStagingDirectory(path, false);
      lease.pin(path, true);
    }
    Handle file = QuenfoldSetupStorage::createStagingFile(windowsPath(cache, entry.name));
    std::size_t done = 0;
    while (done < entry.data.size()) {
      requireLive();
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(entry.data.size() - done, kPiece));
      DWORD written = 0;
      require(WriteFile(file.get(), entry.data.data() + done, piece, &written, nullptr) != FALSE);
      require(written != 0);
      done += written;
    }
    require(FlushFileBuffers(file.get()) != FALSE);
  }

  stage = L"seal-files";
  for (const auto& file : archive.release.files) {
    requireLive();
    QuenfoldSetupStorage::sealObject(windowsPath(cache, file.path), false);
  }
  std::vector<std::wstring> folders;
  const std::wstring prefix = cache + L"\\";
  for (const auto& [path, position] : lease.index)
    if (path == cache || path.compare(0, prefix.size(), prefix) == 0) folders.push_back(path);
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
  stage = L"seal-directories";
  for (const auto& folder : folders) {
    requireLive();
    QuenfoldSetupStorage::sealObject(folder, true);
  }

  stage = L"restore-extraction-privilege";
  privilege.restore();
  stage = L"verify-extracted-files";
  lease.payload(cache, archive.release);
  stage = L"verify-extracted-authority";
  lease.requireMachineAuthority(cache);
  return result;
}

}  // namespace QuenfoldMachineCache

void Lease::pin(const std::wstring& path, bool checkStreams) {
  if (index.contains(path)) return;
  const bool isRoot = !root.empty() && QuenfoldSetupStorage::equalPath(path, root);
  handles.push_back(open(path, true, isRoot));
  index.emplace(path, handles.size() - 1);
  if (checkStreams) streams(path);
}

void Lease::pinAncestors(const std::wstring& path) {
  std::vector<std::wstring> chain{path};
  for (std::wstring up = parentPath(path); up != chain.back(); up = parentPath(up))
    chain.push_back(up);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) pin(*it, *it == path);
}

void Lease::payload(const std::wstring& cache, const QuenfoldLauncher::VerifiedRelease& release) {
  pinAncestors(cache);
  std::set<std::string> expected;
  std::vector<std::uint8_t> buffer;
  for (const auto& file : release.files) {
    QuenfoldLauncher::validateReleasePath(file.path);
    for (const auto& folder : foldersOf(file.path)) pin(windowsPath(cache, folder), true);
    const std::wstring path = windowsPath(cache, file.path);
    handles.push_back(open(path, false, false));
    streams(path);
    const auto bytes = read(handles.back().get(), file.size, buffer);
    require(static_cast<std::int64_t>(bytes.size()) == file.size);
    require(QuenfoldMachineCache::digest(bytes) == file.sha256);
    expected.insert(lowerAscii(file.path));
  }
  // Every entry is judged by the name the walk found it under, never by where a link
  // leads: a reparse point anywhere in the cache is refused outright, so an extra link to
  // an expected file cannot pass as that file.
  std::vector<std::wstring> pending{L""};
  while (!pending.empty()) {
    const std::wstring relative = pending.back();
    pending.pop_back();
    const std::wstring folder = relative.empty() ? cache : joinPath(cache, relative);
    for (const auto& entry : list(folder)) {
      require((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0);
      const std::wstring name = relative.empty() ? entry.name : relative + L"\\" + entry.name;
      if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        pin(joinPath(cache, name), true);
        pending.push_back(name);
      } else {
        const std::string narrow = relativeName(name);
        require(!narrow.empty() && expected.contains(narrow));
      }
    }
  }
}

void Lease::requireMachineAuthority(const std::wstring& cache) {
  std::set<std::wstring> ancestors;
  for (std::wstring up = parentPath(cache), previous = cache; up != previous;
       previous = up, up = parentPath(up))
    ancestors.insert(up);
  std::vector<ObjectRole> roles(handles.size(), ObjectRole::SealedFile);
  for (const auto& [path, position] : index)
    roles[position] = ancestors.contains(path) ? ObjectRole::Administered : ObjectRole::SealedDirectory;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const HANDLE object = handles[i].get();
    require(handles[i].valid() && GetFileType(object) == FILE_TYPE_DISK);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    QuenfoldLauncher::LocalMemory owned{descriptor};
    require(status == ERROR_SUCCESS && descriptor != nullptr);
    require(QuenfoldMachineStorage::inspectDescriptor(descriptor, roles[i]) == QuenfoldMachineStorage::Accepted);
  }
}

Extraction extract(Lease& lease, const QuenfoldSetupArchive::Archive& archive, QuenfoldSetupBootstrap::Channel& channel,
                   const wchar_t*& stage) {
  return QuenfoldMachineCache::extract(lease, archive, [&channel] { channel.requireLive(); }, stage);
}
