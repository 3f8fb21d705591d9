// The inside of an image's resource block (image_format.h places the block in the file):
//
//   u32 entry count, u32 zero
//   count x { u32 type id, u32 name id, u64 data offset from the block start, u64 data size }
//   the data of the entries, each starting 8-aligned from the block start
//   trailer: "QFRSRC01", u64 block length including the trailer
//
// Types and names are integer ids, as MAKEINTRESOURCE gives them. The reader here is shared
// by the stand-in's resource calls, the image tool and the tests; it trusts nothing in the
// file: every length is checked against the file before it is used.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_format.h"

namespace standin::image {

inline constexpr std::uint64_t kResourceHeaderSize = 8;
inline constexpr std::uint64_t kResourceEntrySize = 24;
inline constexpr std::uint32_t kMaxResourceEntries = 4096;
inline constexpr std::uint32_t kTypeRcData = 10;
inline constexpr std::uint32_t kTypeVersion = 16;
inline constexpr std::uint32_t kVersionResourceName = 1;

struct ResourceEntry {
  std::uint32_t type = 0;
  std::uint32_t name = 0;
  std::uint64_t offset = 0;  // from the start of the file
  std::uint64_t size = 0;
};

struct ResourceInput {
  std::uint32_t type = 0;
  std::uint32_t name = 0;
  std::string data;
};

inline std::uint64_t loadLe(const unsigned char* p, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

inline void storeLe(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

// Reads exactly n bytes at a file offset; false when it cannot.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t n)>;

enum class Found { Block, NoBlock, Malformed };

struct Blocks {
  std::uint64_t resourceOffset = 0;  // start of the resource block in the file
  std::uint64_t resourceLength = 0;  // including its trailer
  std::uint64_t unsignedEnd = 0;     // where a signature block begins (or the file size)
};

// Finds the resource block from the end of the file, stepping over a signature block.
inline Found locateBlocks(std::uint64_t fileSize, const ReadAt& read, Blocks& blocks) {
  std::uint64_t end = fileSize;
  unsigned char trailer[kTrailerSize];
  auto readTrailer = [&](std::uint64_t at) { return at >= kTrailerSize && read(at - kTrailerSize, trailer, kTrailerSize); };
  if (readTrailer(end) && std::memcmp(trailer, kSignatureMagic, 8) == 0) {
    const std::uint64_t length = loadLe(trailer + 8, 8);
    if (length < kTrailerSize || length > end) return Found::Malformed;
    end -= length;
  }
  blocks.unsignedEnd = end;
  if (!readTrailer(end) || std::memcmp(trailer, kResourceMagic, 8) != 0) return Found::NoBlock;
  const std::uint64_t length = loadLe(trailer + 8, 8);
  if (length < kResourceHeaderSize + kTrailerSize || length > end) return Found::Malformed;
  blocks.resourceOffset = end - length;
  blocks.resourceLength = length;
  return Found::Block;
}

// Reads and checks the directory of a located block: every entry lies after the directory
// and before the trailer, fits a DWORD size, and no (type, name) pair repeats.
inline bool readDirectory(const Blocks& blocks, const ReadAt& read, std::vector<ResourceEntry>& entries) {
  unsigned char header[kResourceHeaderSize];
  if (!read(blocks.resourceOffset, header, sizeof header)) return false;
  const std::uint64_t count = loadLe(header, 4);
  if (count > kMaxResourceEntries || loadLe(header + 4, 4) != 0) return false;
  const std::uint64_t dataEnd = blocks.resourceLength - kTrailerSize;
  const std::uint64_t directoryEnd = kResourceHeaderSize + count * kResourceEntrySize;
  if (directoryEnd > dataEnd) return false;
  std::vector<unsigned char> directory(count * kResourceEntrySize);
  if (count != 0 && !read(blocks.resourceOffset + kResourceHeaderSize, directory.data(), directory.size())) return false;
  entries.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* p = directory.data() + i * kResourceEntrySize;
    ResourceEntry entry{static_cast<std::uint32_t>(loadLe(p, 4)), static_cast<std::uint32_t>(loadLe(p + 4, 4)),
                        loadLe(p + 8, 8), loadLe(p + 16, 8)};
    if (entry.type == 0 || entry.type > 0xffff || entry.name == 0 || entry.name > 0xffff) return false;
    if (entry.offset < directoryEnd || entry.offset > dataEnd || entry.size > dataEnd - entry.offset) return false;
    if (entry.size > 0xffffffffu) return false;
    for (const auto& other : entries)
      if (other.type == entry.type && other.name == entry.name) return false;
    entry.offset += blocks.resourceOffset;
    entries.push_back(entry);
  }
  return true;
}

// The bytes of a resource block holding the given entries, trailer included.
inline std::string encodeResourceBlock(const std::vector<ResourceInput>& inputs) {
  std::string block;
  storeLe(block, inputs.size(), 4);
  storeLe(block, 0, 4);
  std::uint64_t at = kResourceHeaderSize + inputs.size() * kResourceEntrySize;
  std::vector<std::uint64_t> offsets;
  for (const auto& input : inputs) {
    at = (at + 7) & ~std::uint64_t{7};
    offsets.push_back(at);
    at += input.data.size();
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    storeLe(block, inputs[i].type, 4);
    storeLe(block, inputs[i].name, 4);
    storeLe(block, offsets[i], 8);
    storeLe(block, inputs[i].data.size(), 8);
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    block.resize(offsets[i], '\0');
    block += inputs[i].data;
  }
  block.append(kResourceMagic, 8);
  storeLe(block, block.size() + 8, 8);
  return block;
}

}  // namespace standin::image
