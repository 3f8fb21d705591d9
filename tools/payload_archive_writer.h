// Writing "QFHOST01" payload archives: a 12-byte header (magic, u32 entry count), then per
// entry a 44-byte header (u32 name length, u64 data size, the data's SHA-256), the name and
// the data; integers little-endian, nothing after the last entry. Shared by the payload
// archive tool and the tests' archive builder, which also writes broken archives from the
// same pieces.
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenfold::archive {

inline constexpr std::string_view kMagic{"QFHOST01", 8};
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kEntryHeaderSize = 44;

using Digest = std::array<unsigned char, 32>;

inline void appendLe(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

inline Digest sha256(std::string_view data) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size())
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

inline std::string archiveHeader(std::uint32_t count, std::string_view magic = kMagic) {
  std::string out(magic);
  appendLe(out, count, 4);
  return out;
}

inline std::string entryHeader(std::uint32_t nameLength, std::uint64_t size, const Digest& digest) {
  std::string out;
  appendLe(out, nameLength, 4);
  appendLe(out, size, 8);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

// A valid archive of (name, data) entries in the order given.
inline std::string encode(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = archiveHeader(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [name, data] : entries) {
    out += entryHeader(static_cast<std::uint32_t>(name.size()), data.size(), sha256(data));
    out += name;
    out += data;
  }
  return out;
}

}  // namespace quenfold::archive
