#include "launcher/NativeHost/setupmaintenanceinternal.h"

#include <objbase.h>
#include <shlobj.h>
#include <winver.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance::Detail {
namespace {

constexpr DWORD kPathLimit = 32768;

// A lexically normal drive-absolute path: "X:\" then non-empty components other than "."
// and ".."; one trailing separator is allowed.
bool lexicallyNormal(const std::wstring& path) {
  std::size_t start = 3;
  while (start < path.size()) {
    std::size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    const std::wstring_view part(path.data() + start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    if (end == path.size() - 1) return true;  // trailing separator
    start = end + 1;
  }
  return true;
}

void rewind(HANDLE handle) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN)) fail("Rewind maintenance file", GetLastError());
}

struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(context); }
};

std::string finish(DigestContext& digest) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  require(EVP_DigestFinal_ex(digest.context, bytes, &size) == 1 && size == 32, "Finish maintenance digest");
  return hex(std::span<const std::uint8_t>(bytes, size));
}

}  // namespace

std::wstring native(const std::wstring& path) {
  std::wstring result = path;
  for (auto& c : result)
    if (c == L'/') c = L'\\';
  require(result.size() >= 3 && result[1] == L':' && result[2] == L'\\' && lexicallyNormal(result) &&
              result.find(L'\0') == std::wstring::npos,
          "Local canonical maintenance path");
  if (result.size() > 3 && result.back() == L'\\') result.pop_back();
  return L"\\\\?\\" + result;
}

std::wstring programFiles() {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &raw);
  QuenfoldLauncher::TaskMemory owned{raw};
  // The call reports through its HRESULT and leaves the thread's last error as it was.
  if (FAILED(result) || raw == nullptr) fail("Maintenance Program Files", ERROR_INVALID_DATA);
  const std::wstring path = raw;
  auto driveLetter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
  require(path.size() >= 4 && driveLetter(path[0]) && path[1] == L':' && path[2] == L'\\' && lexicallyNormal(path),
          "Local canonical maintenance location");
  return path;
}

QuenfoldLauncher::Handle open(const std::wstring& path, bool directory, DWORD access, DWORD share) {
  static thread_local std::vector<wchar_t> finalPath(kPathLimit);
  const std::wstring nativePath = native(path);
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_FLAG_SEQUENTIAL_SCAN);
  QuenfoldLauncher::Handle handle{CreateFileW(nativePath.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr)};
  if (!handle.valid()) fail("Open maintenance object", GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) fail("Inspect maintenance object", GetLastError());
  const bool isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  require((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && isDirectory == directory &&
              (directory || info.nNumberOfLinks == 1),
          "Physical single-link maintenance object");
  const DWORD size = GetFinalPathNameByHandleW(handle.get(), finalPath.data(), kPathLimit,
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (size == 0) fail("Resolve maintenance object", GetLastError());
  // A result that does not fit answers the size it needs and sets no error.
  if (size >= kPathLimit) fail("Resolve maintenance object", ERROR_INVALID_DATA);
  require(QuenfoldSetupStorage::equalPath(std::wstring_view(finalPath.data(), size), nativePath),
          "Maintenance path identity mismatch");
  return handle;
}

bool absent(const std::wstring& path) {
  if (GetFileAttributesW(native(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  fail("Inspect maintenance location", error);
}

Identity identity(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) fail("Maintenance file identity", GetLastError());
  return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::uint64_t length(HANDLE handle) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) fail("Maintenance file size", GetLastError());
  if (size.QuadPart < 0) fail("Maintenance file size", GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::vector<std::uint8_t> read(HANDLE handle, std::uint64_t limit) {
  const std::uint64_t size = length(handle);
  require(size <= limit, "Bounded maintenance input");
  rewind(handle);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min(kPiece, bytes.size() - done));
    DWORD got = 0;
    if (!ReadFile(handle, bytes.data() + done, piece, &got, nullptr)) fail("Read complete maintenance input", GetLastError());
    // An early end of file is a successful read of nothing: no error of its own.
    if (got == 0) fail("Read complete maintenance input", ERROR_INVALID_DATA);
    done += got;
  }
  return bytes;
}

void write(HANDLE handle, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min(kPiece, bytes.size() - done));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, piece, &written, nullptr)) fail("Write maintenance content", GetLastError());
    if (written == 0) fail("Write maintenance content", ERROR_INVALID_DATA);
    done += written;
  }
  if (!FlushFileBuffers(handle)) fail("Flush maintenance content", GetLastError());
}

void copy(HANDLE source, HANDLE target) {
  rewind(source);
  std::vector<std::uint8_t> buffer(kPiece);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      fail("Read pinned maintenance source", GetLastError());
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(target, buffer.data(), got, &written, nullptr)) fail("Write maintenance copy", GetLastError());
    require(written == got, "Complete maintenance copy write");
  }
  if (!FlushFileBuffers(target)) fail("Flush maintenance copy", GetLastError());
}

std::string hash(HANDLE handle) {
  rewind(handle);
  DigestContext digest;
  require(digest.context != nullptr && EVP_DigestInit_ex(digest.context, EVP_sha256(), nullptr) == 1,
          "Initialize maintenance digest");
  // One piece buffer per thread: a walk hashes every file of a tree, most of them small.
  static thread_local std::vector<std::uint8_t> buffer(kPiece);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      fail("Read maintenance digest", GetLastError());
    if (got == 0) break;
    require(EVP_DigestUpdate(digest.context, buffer.data(), got) == 1, "Update maintenance digest");
  }
  return finish(digest);
}

std::string hash(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) == 1 && size == 32,
          "Maintenance byte digest");
  return hex(std::span<const std::uint8_t>(digest, size));
}

std::string hex(std::span<const std::uint8_t> bytes) { return QuenfoldLauncher::hexLower(bytes.data(), bytes.size()); }

void rename(HANDLE handle, const std::wstring& target, bool replace) {
  const std::wstring name = native(target);
  require(name.size() <= 32767, "Bounded maintenance rename");
  const std::size_t nameBytes = name.size() * sizeof(WCHAR);
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(WCHAR);
  auto storage = std::make_unique<std::uint64_t[]>((size + 7) / 8);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.get());
  std::memset(info, 0, size);
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, name.c_str(), nameBytes + sizeof(WCHAR));
  if (!SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(size)))
    fail("Commit maintenance rename", GetLastError());
}

void remove(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
    fail("Remove authenticated maintenance object", GetLastError());
}

void streams(const std::wstring& path) {
  WIN32_FIND_STREAM_DATA stream{};
  QuenfoldLauncher::FindHandle search{FindFirstStreamW(native(path).c_str(), FindStreamInfoStandard, &stream, 0)};
  if (!search.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) return;
    fail("Maintenance stream enumeration", error);
  }
  for (;;) {
    require(std::wstring_view(stream.cStreamName) == L"::$DATA", "Maintenance alternate stream refused");
    if (!FindNextStreamW(search.get(), &stream)) break;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_HANDLE_EOF) fail("Complete maintenance stream enumeration", error);
}

void role(const std::wstring& path, const std::wstring& expected) {
  const std::wstring nativePath = native(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(nativePath.c_str(), &ignored);
  require(size >= 1 && size <= 1048576, "Maintenance executable role metadata");
  std::vector<std::uint8_t> block(size);
  if (!GetFileVersionInfoW(nativePath.c_str(), 0, size, block.data())) fail("Read maintenance role metadata", GetLastError());
  LPVOID value = nullptr;
  UINT characters = 0;
  require(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductName", &value, &characters) != FALSE &&
              value != nullptr && characters > 0,
          "Maintenance product role");
  const auto* text = static_cast<const WCHAR*>(value);
  const auto* begin = reinterpret_cast<const WCHAR*>(block.data());
  const auto* end = reinterpret_cast<const WCHAR*>(block.data() + block.size());
  require(text >= begin && text + characters <= end, "Bounded maintenance role");
  require(characters == expected.size() + 1 && text[characters - 1] == L'\0' &&
              std::wstring_view(text, characters - 1) == expected,
          "Exact maintenance product role");
}

std::wstring imagePath() {
  std::vector<wchar_t> buffer(kPathLimit);
  const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), kPathLimit);
  if (size == 0 || size >= kPathLimit) fail("Maintenance image path", GetLastError());
  return std::wstring(buffer.data(), size);
}

std::wstring guid() {
  GUID value{};
  const HRESULT created = CoCreateGuid(&value);
  if (FAILED(created)) fail("Create maintenance transaction identity", ERROR_INVALID_DATA);
  wchar_t text[40] = {};
  require(StringFromGUID2(value, text, 40) == 39, "Format maintenance transaction identity");
  return text;
}

bool canonicalGuid(const std::wstring& text) {
  if (text.size() != 38) return false;
  CLSID value{};
  if (CLSIDFromString(text.c_str(), &value) != NOERROR) return false;
  static const GUID zero{};
  if (std::memcmp(&value, &zero, sizeof value) == 0) return false;
  wchar_t back[40] = {};
  return StringFromGUID2(value, back, 40) == 39 && text == back;
}

void live(HANDLE process) {
  if (process == nullptr) return;
  if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT) fail("Maintenance parent exited", ERROR_CANCELLED);
}

void authority(HANDLE handle, QuenfoldMachineStorage::ObjectRole role) {
  const auto verdict = QuenfoldMachineStorage::inspectObject(handle, role);
  if (verdict != QuenfoldMachineStorage::Accepted) throw AdmissionFailure(13, std::source_location::current(), verdict);
}

SERVICE_STATUS_PROCESS status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS result{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&result), sizeof result, &needed))
    fail("Read maintenance service status", GetLastError());
  return result;
}

}  // namespace QuenfoldSetupMaintenance::Detail

namespace QuenfoldSetupMaintenance {
namespace {
std::wstring maintenanceSddl(bool directory) {
  const std::wstring flags = directory ? L"OICI" : L"";
  return L"O:SYG:SYD:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;" + QuenfoldSetupStorage::kBrokerServiceSid +
         L")(A;" + flags + L";FRFX;;;BA)(A;" + flags + L";FRFX;;;BU)";
}
}  // namespace

std::wstring sealedDescriptor(const std::wstring& path, bool directory) {
  return QuenfoldSetupStorage::addWorldAccess(maintenanceSddl(directory), path, directory);
}

void createDirectory(const std::wstring& path) {
  const QuenfoldSetupStorage::Descriptor descriptor(sealedDescriptor(path, true).c_str());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  if (!CreateDirectoryW(Detail::native(path).c_str(), &attributes))
    Detail::fail("Create new machine maintenance directory", GetLastError());
}

QuenfoldLauncher::Handle createFile(const std::wstring& path) {
  const QuenfoldSetupStorage::Descriptor descriptor(sealedDescriptor(path, false).c_str());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  QuenfoldLauncher::Handle file{CreateFileW(Detail::native(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                            FILE_SHARE_READ, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file.valid()) Detail::fail("Create new machine maintenance file", GetLastError());
  return file;
}

}  // namespace QuenfoldSetupMaintenance
