// The payload archive tool: writes a "QFHOST01" archive of the files a manifest names.
//
//   payloadarchive <folder> <manifest> <output>
//
// The manifest holds one archive name per line ('/'-separated, relative to the folder);
// empty lines and lines starting with '#' are skipped. Each file is read twice, once for
// its digest and once to copy it, so archives larger than memory can be written.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "payload_archive_writer.h"

namespace {
namespace archive = quenfold::archive;
// Reads a list of names and streams the named files into one archive in the list's order. write()
// puts out the entry count first, then a header, the name and the bytes of each file, calling
// digestOf for the hash that has to precede the data. File contents pass through buffers of kChunk
// bytes, 1 MiB. The archive grows beside the output and replaces it only after a successful flush,
// so an earlier output survives a failed run.
constexpr std::size_t kChunk = 1 << 20;

std::vector<std::string> readManifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // getline removes only the '\n', so a CRLF manifest would leave '\r' in the file name.
    // Stripping comes before the empty test so that a blank CRLF line is skipped too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    names.push_back(line);
  }
  return names;
}

archive::Digest digestOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  std::vector<char> buffer(kChunk);
  // The last read usually comes up short and sets the fail state, yet gcount() still tells how
  // much arrived. A 1.5 MiB file gives 1048576 and then 524288 bytes; a file of exactly 1 MiB ends
  // with a read of 0, which is not hashed.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1)
      throw std::runtime_error("SHA-256 failed");
  }
  archive::Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

void write(const std::filesystem::path& folder, const std::vector<std::string>& names, const std::string& output) {
  const std::string temporary = output + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + temporary);
    out << archive::archiveHeader(static_cast<std::uint32_t>(names.size()));
    std::vector<char> buffer(kChunk);
    for (const auto& name : names) {
      const std::filesystem::path file = folder / name;
      if (!std::filesystem::is_regular_file(file)) throw std::runtime_error("not a file: " + file.string());
      // Size and digest are taken before the copy below, so the file must stay unchanged until it
      // has been copied.
      out << archive::entryHeader(static_cast<std::uint32_t>(name.size()), std::filesystem::file_size(file),
                                  digestOf(file));
      out << name;
      std::ifstream in(file, std::ios::binary);
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        out.write(buffer.data(), in.gcount());
      }
    }
    // A stream keeps its error state, so this one check also covers the unchecked writes in the
    // loop.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) throw std::runtime_error("cannot replace " + output);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: payloadarchive <folder> <manifest> <output>\n";
    return 2;
  }
  try {
    const auto names = readManifest(argv[2]);
    // Comments and blank lines do not count, so a manifest of nothing else stops here, before the
    // temporary file is created.
    if (names.empty()) throw std::runtime_error("the manifest names no file");
    write(argv[1], names, argv[3]);
    return 0;
  } catch (const std::exception& failure) {
    std::cerr << "payloadarchive: " << failure.what() << "\n";
    return 1;
  }
}
