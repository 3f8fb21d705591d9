// The layout of an executable image of this machine: the Linux executable's own bytes,
// then optionally a resource block, then optionally a signature block. Each block ends in a
// 16-byte trailer (8-byte magic, then the block's total length including the trailer as a
// little-endian u64), so both are found from the end of the file:
//
//   [ executable bytes ][ resource block ... "QFRSRC01" len ][ signature block ... "QFSIGN01" len ]
//
// The signature block's content is a DER CMS SignedData whose signed content digest is the
// SHA-256 of every byte before the signature block (executable + resource block).
#pragma once
#include <cstdint>

namespace standin::image {
inline constexpr char kResourceMagic[8] = {'Q', 'F', 'R', 'S', 'R', 'C', '0', '1'};
inline constexpr char kSignatureMagic[8] = {'Q', 'F', 'S', 'I', 'G', 'N', '0', '1'};
inline constexpr std::uint64_t kTrailerSize = 16;
// A catalog's signed content: this magic, then 32-byte member hashes (each the SHA-256 of the
// bytes a member's signature block would cover).
inline constexpr char kCatalogMagic[8] = {'Q', 'F', 'C', 'A', 'T', 'L', 'G', '1'};
}  // namespace standin::image
