// Resources of images. The process's own image is mapped read-only once, on first use, and
// stays mapped for the life of the process, so a locked resource is a view that never goes
// away, as a module's resource section is on Windows. Version resources of other images are
// read from the file with bounded reads and handed to the caller in one block that holds
// the resource's own bytes followed by its strings decoded to wide text (wchar_t is wider
// than a UTF-16 unit here, so VerQueryValueW cannot point into the raw UTF-16).
#include <windows.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/image_resources.h"
#include "internal/unicode.h"
#include "internal/version_resource.h"

namespace {
using standin::image::Blocks;
using standin::image::Found;
using standin::image::ResourceEntry;

struct OwnImage {
  const unsigned char* base = nullptr;
  std::vector<ResourceEntry> entries;
  DWORD error = ERROR_SUCCESS;  // why the image has no usable resources
};

OwnImage loadOwnImage() {
  OwnImage image;
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || info.st_size <= 0) {
    if (fd >= 0) close(fd);
    image.error = ERROR_RESOURCE_DATA_NOT_FOUND;
    return image;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) {
    image.error = ERROR_NOT_ENOUGH_MEMORY;
    return image;
  }
  image.base = static_cast<const unsigned char*>(mapped);
  const standin::image::ReadAt read = [&](std::uint64_t offset, void* out, std::size_t n) {
    if (offset > size || n > size - offset) return false;
    std::memcpy(out, image.base + offset, n);
    return true;
  };
  Blocks blocks;
  switch (standin::image::locateBlocks(size, read, blocks)) {
    case Found::NoBlock:
      image.error = ERROR_RESOURCE_DATA_NOT_FOUND;
      break;
    case Found::Malformed:
      image.error = ERROR_BAD_EXE_FORMAT;
      break;
    case Found::Block:
      if (!standin::image::readDirectory(blocks, read, image.entries)) image.error = ERROR_BAD_EXE_FORMAT;
      break;
  }
  return image;
}

const OwnImage& ownImage() {
  static const OwnImage image = loadOwnImage();
  return image;
}

// The module handles that name the process's own image: null, as the product passes it.
bool ownModule(HMODULE module) { return module == nullptr; }

const ResourceEntry* ownEntry(HRSRC info) {
  const auto& entries = ownImage().entries;
  for (const auto& entry : entries)
    if (reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(&entry)) == info) return &entry;
  return nullptr;
}

// A file handle closed at scope exit.
struct FileHandle {
  HANDLE value;
  ~FileHandle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

// The version resource of the image at a Windows path: its raw bytes (bounded by the root's
// length), or an error code. The image is opened through the file family, so its path
// rules, access check and share modes apply as to any reader.
DWORD readVersionResource(LPCWSTR path, std::string& raw) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  const FileHandle file{CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
  if (file.value == INVALID_HANDLE_VALUE) return GetLastError();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.value, &size) || size.QuadPart < 0) return GetLastError();
  const standin::image::ReadAt read = [&](std::uint64_t offset, void* out, std::size_t n) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file.value, position, nullptr, FILE_BEGIN)) return false;
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(file.value, p, chunk, &got, nullptr) || got == 0) return false;
      p += got;
      n -= got;
    }
    return true;
  };
  Blocks blocks;
  switch (standin::image::locateBlocks(static_cast<std::uint64_t>(size.QuadPart), read, blocks)) {
    case Found::NoBlock:
      return ERROR_RESOURCE_DATA_NOT_FOUND;
    case Found::Malformed:
      return ERROR_BAD_EXE_FORMAT;
    case Found::Block:
      break;
  }
  std::vector<ResourceEntry> entries;
  if (!standin::image::readDirectory(blocks, read, entries)) return ERROR_BAD_EXE_FORMAT;
  const ResourceEntry* version = nullptr;
  for (const auto& entry : entries)
    if (entry.type == standin::image::kTypeVersion && entry.name == standin::image::kVersionResourceName)
      version = &entry;
  if (version == nullptr) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (version->size < standin::version::kNodeHeader || version->size > 0xffff) return ERROR_INVALID_DATA;
  raw.resize(version->size);
  if (!read(version->offset, raw.data(), raw.size())) return ERROR_INVALID_DATA;
  standin::version::View root;
  if (!standin::version::readNode(raw, 0, raw.size(), root) || root.key != u"VS_VERSION_INFO") return ERROR_INVALID_DATA;
  raw.resize(root.length);
  return ERROR_SUCCESS;
}

// After the raw resource, 8-aligned: "QFVW", u32 count, count x {u32 node offset, u32 text
// offset, u32 characters with the terminator}, then the texts as wchar_t strings.
constexpr char kWideMagic[4] = {'Q', 'F', 'V', 'W'};
constexpr std::size_t kWideRecord = 12;

std::size_t wideAreaOffset(std::size_t rawLength) { return (rawLength + 7) & ~std::size_t{7}; }

// Every node of the tree, parents before children; false when one is malformed. The tree
// is walked from a list, not by recursion: a 64 KiB resource nests thousands of levels.
bool walk(std::string_view raw, const standin::version::View& root, std::vector<standin::version::View>& all) {
  all.push_back(root);
  std::vector<standin::version::View> children;
  for (std::size_t next = 0; next < all.size(); ++next) {
    if (!standin::version::readChildren(raw, all[next], children)) return false;
    all.insert(all.end(), children.begin(), children.end());
  }
  return true;
}

// The whole block GetFileVersionInfoW hands out; false when the resource is malformed.
bool buildBlock(const std::string& raw, std::string& block) {
  standin::version::View root;
  if (!standin::version::readNode(raw, 0, raw.size(), root)) return false;
  std::vector<standin::version::View> nodes;
  if (!walk(raw, root, nodes)) return false;
  std::vector<std::pair<std::size_t, std::wstring>> texts;
  for (const auto& node : nodes) {
    if (!node.text || node.valueBytes == 0) continue;
    std::wstring text;
    if (!standin::fromUtf16le(std::string_view(raw).substr(node.valueOffset, node.valueBytes - 2), text)) return false;
    texts.emplace_back(node.offset, std::move(text));
  }
  block = raw;
  block.resize(wideAreaOffset(raw.size()), '\0');
  const std::size_t area = block.size();
  block.append(kWideMagic, 4);
  standin::image::storeLe(block, texts.size(), 4);
  std::size_t at = area + 8 + texts.size() * kWideRecord;
  at = (at + alignof(wchar_t) - 1) & ~(alignof(wchar_t) - 1);
  std::string strings;
  for (const auto& [node, text] : texts) {
    standin::image::storeLe(block, node, 4);
    standin::image::storeLe(block, at + strings.size(), 4);
    standin::image::storeLe(block, text.size() + 1, 4);
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    const std::size_t start = strings.size();
    strings.resize(start + bytes, '\0');
    std::memcpy(strings.data() + start, text.data(), text.size() * sizeof(wchar_t));
  }
  block.resize(at, '\0');
  block += strings;
  return block.size() <= 0xffffffffu;
}

void setLast(DWORD code) { SetLastError(code); }
}  // namespace

extern "C" {

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  if (!ownModule(hModule)) {
    setLast(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  const OwnImage& image = ownImage();
  if (image.error != ERROR_SUCCESS) {
    setLast(image.error);
    return nullptr;
  }
  // Types and names are integer ids only; no image of this machine carries named ones.
  const bool typeIsId = lpType != nullptr && IS_INTRESOURCE(lpType);
  const bool nameIsId = lpName != nullptr && IS_INTRESOURCE(lpName);
  const auto type = typeIsId ? static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(lpType)) : 0u;
  const auto name = nameIsId ? static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(lpName)) : 0u;
  bool typeFound = false;
  for (const auto& entry : image.entries) {
    if (entry.type != type) continue;
    typeFound = true;
    if (entry.name == name) return reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(&entry));
  }
  setLast(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
  const ResourceEntry* entry = ownModule(hModule) ? ownEntry(hResInfo) : nullptr;
  if (entry == nullptr) {
    setLast(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<unsigned char*>(ownImage().base + entry->offset);
}

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  const ResourceEntry* entry = ownModule(hModule) ? ownEntry(hResInfo) : nullptr;
  if (entry == nullptr) {
    setLast(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(entry->size);
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle != nullptr) *lpdwHandle = 0;
  std::string raw, block;
  if (const DWORD error = readVersionResource(lptstrFilename, raw)) {
    setLast(error);
    return 0;
  }
  if (!buildBlock(raw, block)) {
    setLast(ERROR_INVALID_DATA);
    return 0;
  }
  return static_cast<DWORD>(block.size());
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (lpData == nullptr) {
    setLast(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string raw, block;
  if (const DWORD error = readVersionResource(lptstrFilename, raw)) {
    setLast(error);
    return FALSE;
  }
  if (!buildBlock(raw, block)) {
    setLast(ERROR_INVALID_DATA);
    return FALSE;
  }
  // The decoded texts live after the raw bytes, so a shorter buffer cannot hold a usable block.
  if (block.size() > dwLen) {
    setLast(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpData, block.data(), block.size());
  return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
  if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
    setLast(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lplpBuffer = nullptr;
  if (puLen != nullptr) *puLen = 0;
  const auto* base = static_cast<const unsigned char*>(pBlock);
  const std::size_t rawLength = static_cast<std::size_t>(base[0]) | static_cast<std::size_t>(base[1]) << 8;
  const std::string_view raw(reinterpret_cast<const char*>(base), rawLength);
  standin::version::View node;
  if (!standin::version::readNode(raw, 0, raw.size(), node) || node.key != u"VS_VERSION_INFO") {
    setLast(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::wstring_view rest = lpSubBlock;
  while (!rest.empty()) {
    const auto cut = rest.find(L'\\');
    const std::wstring_view component = rest.substr(0, cut);
    rest = cut == std::wstring_view::npos ? std::wstring_view{} : rest.substr(cut + 1);
    if (component.empty()) continue;
    std::vector<standin::version::View> children;
    if (!standin::version::readChildren(raw, node, children)) {
      setLast(ERROR_INVALID_DATA);
      return FALSE;
    }
    bool found = false;
    for (const auto& child : children) {
      std::wstring key;
      for (char16_t c : child.key) key.push_back(static_cast<wchar_t>(c));
      if (standin::equalNoCase(key, component)) {
        node = child;
        found = true;
        break;
      }
    }
    if (!found) {
      setLast(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
  }
  if (node.valueBytes == 0) {
    setLast(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  if (!node.text) {
    *lplpBuffer = const_cast<unsigned char*>(base + node.valueOffset);
    if (puLen != nullptr) *puLen = static_cast<UINT>(node.valueBytes);
    return TRUE;
  }
  const unsigned char* area = base + wideAreaOffset(rawLength);
  if (std::memcmp(area, kWideMagic, 4) != 0) {
    setLast(ERROR_INVALID_DATA);
    return FALSE;
  }
  const auto count = standin::image::loadLe(area + 4, 4);
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* record = area + 8 + i * kWideRecord;
    if (standin::image::loadLe(record, 4) != node.offset) continue;
    *lplpBuffer = const_cast<unsigned char*>(base + standin::image::loadLe(record + 4, 4));
    if (puLen != nullptr) *puLen = static_cast<UINT>(standin::image::loadLe(record + 8, 4));
    return TRUE;
  }
  setLast(ERROR_INVALID_DATA);
  return FALSE;
}

}  // extern "C"
