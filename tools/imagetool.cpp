// The image tool: gives a built executable its resource block (RCDATA entries and a version
// resource in the VS_VERSIONINFO layout). Run it before the image is signed; an existing
// resource block is replaced, a signed image is refused.
//
//   imagetool resources <image> [--rcdata <id> <file>]... [--file-version a.b.c.d]
//                               [--product-version a.b.c.d] [--string <Key>=<Value>]...
//
// A version resource is written when any version option is given; its strings go to the
// table of US English, Unicode ("040904b0").
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../platform/src/internal/image_resources.h"
#include "../platform/src/internal/version_resource.h"

namespace {
namespace image = standin::image;
namespace version = standin::version;

// Turns command-line options into resource inputs, encodes them as one block and puts it at the
// end of an image. resources() drives the work: it collects the inputs, loads the whole image into
// memory, lets locateBlocks find the trailing blocks, cuts off an old resource block, pads,
// appends the new one and passes the bytes to writeImage. Options and payload files are checked
// before the image is read, and the image path changes only at the last rename. Failures travel as
// exceptions to main, which prints one line and returns 1.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

std::array<std::uint16_t, 4> parseVersion(const std::string& text) {
  std::array<std::uint16_t, 4> parts{};
  std::istringstream in(text);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    unsigned long value = 0;
    if (!(in >> value) || value > 0xffff) throw std::runtime_error("bad version " + text);
    parts[i] = static_cast<std::uint16_t>(value);
    if (i + 1 < parts.size() && in.get() != '.') throw std::runtime_error("bad version " + text);
  }
  if (in.peek() != EOF) throw std::runtime_error("bad version " + text);
  return parts;
}

std::u16string ascii16(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) {
    // For ASCII a byte and its UTF-16 unit have the same value, so widening needs no decoding.
    // UTF-8 text beyond ASCII has bytes from 0x80 up and is refused here.
    if (c < 0x20 || c > 0x7e) throw std::runtime_error("version strings are printable ASCII: " + text);
    out.push_back(c);
  }
  return out;
}

struct VersionOptions {
  bool wanted = false;
  std::array<std::uint16_t, 4> fileVersion{};
  std::array<std::uint16_t, 4> productVersion{};
  std::vector<std::pair<std::string, std::string>> strings;
};

std::string dwords(std::initializer_list<std::uint32_t> values) {
  std::string out;
  for (auto v : values) image::storeLe(out, v, 4);
  return out;
}

std::string versionResource(const VersionOptions& options) {
  const auto& f = options.fileVersion;
  const auto& p = options.productVersion;
  version::Node root{u"VS_VERSION_INFO", false,
                     dwords({0xFEEF04BDu, 0x00010000u, std::uint32_t(f[0]) << 16 | f[1], std::uint32_t(f[2]) << 16 | f[3],
                             std::uint32_t(p[0]) << 16 | p[1], std::uint32_t(p[2]) << 16 | p[3], 0x3Fu, 0u, 0x00040004u,
                             0x1u, 0u, 0u, 0u}),
                     {}};
  version::Node table{u"040904b0", true, {}, {}};
  for (const auto& [key, value] : options.strings) table.children.push_back(version::textNode(ascii16(key), ascii16(value)));
  root.children.push_back(version::Node{u"StringFileInfo", true, {}, {std::move(table)}});
  std::string translation;
  // Two 16-bit words, language before code page, stored as 09 04 B0 04. They must name the same
  // pair as the string table's key "040904b0"; change both together.
  image::storeLe(translation, 0x0409, 2);
  image::storeLe(translation, 0x04b0, 2);
  root.children.push_back(
      version::Node{u"VarFileInfo", true, {}, {version::Node{u"Translation", false, translation, {}}}});
  std::string out;
  if (!version::encodeNode(root, out)) throw std::runtime_error("version resource too large");
  return out;
}

// Writes a sibling file and renames it over the image, so the path holds either the old bytes or
// the complete new ones. A sibling lies in the same directory, which rename needs because it
// cannot cross file systems.
void writeImage(const std::string& path, const std::string& bytes) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  const std::string temporary = path + ".imagetool";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered write errors show up only on flushing, so this check must come before the rename.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  // The new file starts with default permissions; copying the old ones keeps an executable
  // runnable. 07777 drops the file type bits from st_mode. The mode is set before the rename so
  // that the image never appears without it.
  if (chmod(temporary.c_str(), info.st_mode & 07777) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot replace " + path);
}

int resources(int argc, char** argv) {
  if (argc < 3) throw std::runtime_error("usage: imagetool resources <image> [options]");
  const std::string path = argv[2];
  std::vector<image::ResourceInput> inputs;
  VersionOptions versionOptions;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    // Advances the loop's own `i`, so a value is not read again as an option. An option with two
    // values, like --rcdata, calls it twice, in the order of the values.
    auto next = [&] {
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + option);
      return std::string(argv[++i]);
    };
    if (option == "--rcdata") {
      const unsigned long id = std::stoul(next());
      if (id == 0 || id > 0xffff) throw std::runtime_error("resource ids are 1 to 65535");
      inputs.push_back({image::kTypeRcData, static_cast<std::uint32_t>(id), readFile(next())});
    } else if (option == "--file-version") {
      versionOptions.wanted = true;
      versionOptions.fileVersion = parseVersion(next());
    } else if (option == "--product-version") {
      versionOptions.wanted = true;
      versionOptions.productVersion = parseVersion(next());
    } else if (option == "--string") {
      const std::string pair = next();
      // Splits at the first '=', so a value may contain more of them: "Comments=a=b" gives the key
      // "Comments" and the value "a=b". An empty value is accepted, an empty key is not.
      const auto eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) throw std::runtime_error("--string takes Key=Value");
      versionOptions.wanted = true;
      versionOptions.strings.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else {
      throw std::runtime_error("unknown option " + option);
    }
  }
  if (versionOptions.wanted)
    inputs.push_back({image::kTypeVersion, image::kVersionResourceName, versionResource(versionOptions)});
  // A resource is identified by type and name together, so the same number may occur under two
  // types but not twice under one.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (inputs[i].type == inputs[j].type && inputs[i].name == inputs[j].name)
        throw std::runtime_error("resource " + std::to_string(inputs[i].name) + " given twice");

  std::string bytes = readFile(path);
  const image::ReadAt read = [&](std::uint64_t offset, void* out, std::size_t n) {
    // Compares by subtraction, since offset + n could wrap around. With 100 bytes, offset 90 and n
    // 20 fail because only 10 remain.
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, n);
    return true;
  };
  image::Blocks blocks;
  const auto found = image::locateBlocks(bytes.size(), read, blocks);
  if (found == image::Found::Malformed) throw std::runtime_error(path + ": malformed image trailer");
  if (blocks.unsignedEnd != bytes.size()) throw std::runtime_error(path + " is signed; add resources before signing");
  // Cutting at the old block's start makes a second run replace the block instead of stacking
  // another behind it.
  if (found == image::Found::Block) bytes.resize(blocks.resourceOffset);
  // The block starts 8-aligned in the file, so every resource is 8-aligned in the mapped image.
  bytes.resize((bytes.size() + 7) & ~std::size_t{7}, '\0');
  // The padding rounds the size up to a multiple of 8: 1001 bytes become 1008, while 1008 stay as
  // they are.
  bytes += image::encodeResourceBlock(inputs);
  writeImage(path, bytes);
  return 0;
}
}  // namespace

// Returns 2 with the usage text for a missing or unknown command, 1 for a command that failed.
int main(int argc, char** argv) {
  try {
    if (argc >= 2 && std::string(argv[1]) == "resources") return resources(argc, argv);
    std::cerr << "usage: imagetool resources <image> [--rcdata <id> <file>]... [--file-version a.b.c.d]\n"
                 "                 [--product-version a.b.c.d] [--string <Key>=<Value>]...\n";
    return 2;
  } catch (const std::exception& failure) {
    std::cerr << "imagetool: " << failure.what() << "\n";
    return 1;
  }
}
