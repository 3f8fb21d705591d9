// Payload archives for tests, valid or broken in one chosen way: each entry may store a
// name length, size or digest other than its own, and the archive a different magic or
// count, trailing bytes, or be cut short.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quenfold::testing {

struct ArchiveEntrySpec {
  std::string name;
  std::string data;
  std::optional<std::uint32_t> nameLength;          // stored instead of name.size()
  std::optional<std::uint64_t> size;                // stored instead of data.size()
  std::optional<std::array<unsigned char, 32>> digest;  // stored instead of SHA-256(data)
};

std::array<unsigned char, 32> sha256Of(const std::string& data);

// The seven root files the managed Setup needs, in the order the reader checks them.
const std::vector<std::string>& setupFileNames();

class ArchiveBuilder {
 public:
  // Starts with the seven Setup files, each holding a few bytes of its own.
  static ArchiveBuilder withSetupFiles();

  ArchiveBuilder& add(std::string name, std::string data = "x");
  // Removes every entry of that exact name.
  ArchiveBuilder& remove(const std::string& name);
  ArchiveEntrySpec& entry(const std::string& name);

  std::string bytes() const;

  std::vector<ArchiveEntrySpec> entries;
  std::string magic = "QFHOST01";
  std::optional<std::uint32_t> count;  // stored instead of entries.size()
  std::string trailing;                 // appended after the last entry
  std::optional<std::size_t> truncateTo;
};

inline std::span<const std::uint8_t> byteView(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace quenfold::testing
