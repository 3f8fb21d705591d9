/*
 * Serialises a list of archive entries into one byte string: archive header, then each entry's
 * header, name and data, with a stored override taking the place of the value worked out from the
 * entry.
 */
#include "support/payload_archive.h"

#include <algorithm>
#include <stdexcept>

#include "../../tools/payload_archive_writer.h"

namespace quenfold::testing {

std::array<unsigned char, 32> sha256Of(const std::string& data) { return quenfold::archive::sha256(data); }

const std::vector<std::string>& setupFileNames() {
  static const std::vector<std::string> names{"Quenfold.Setup.dll", "Quenfold.Setup.runtimeconfig.json",
                                              "Quenfold.Setup.deps.json", "Quenfold.Launcher.Core.dll",
                                              "hostfxr.dll", "hostpolicy.dll", "coreclr.dll"};
  return names;
}

ArchiveBuilder ArchiveBuilder::withSetupFiles() {
  ArchiveBuilder builder;
  for (const auto& name : setupFileNames()) builder.add(name, "contents of " + name);
  return builder;
}

ArchiveBuilder& ArchiveBuilder::add(std::string name, std::string data) {
  entries.push_back({std::move(name), std::move(data), {}, {}, {}});
  return *this;
}

ArchiveBuilder& ArchiveBuilder::remove(const std::string& name) {
  std::erase_if(entries, [&](const ArchiveEntrySpec& e) { return e.name == name; });
  return *this;
}

// The reference points into the entries vector, so a later add() or remove() can invalidate it.
// Among duplicates the first one added is returned.
ArchiveEntrySpec& ArchiveBuilder::entry(const std::string& name) {
  for (auto& e : entries)
    if (e.name == name) return e;
  throw std::invalid_argument("no archive entry " + name);
}

std::string ArchiveBuilder::bytes() const {
  namespace archive = quenfold::archive;
  std::string out = archive::archiveHeader(count.value_or(static_cast<std::uint32_t>(entries.size())), magic);
  for (const auto& e : entries) {
    // Overrides change the header only: with size set to 10 for the data "x", the header says 10
    // and one byte still follows.
    out += archive::entryHeader(e.nameLength.value_or(static_cast<std::uint32_t>(e.name.size())),
                                e.size.value_or(e.data.size()), e.digest.value_or(archive::sha256(e.data)));
    out += e.name;
    out += e.data;
  }
  out += trailing;
  // Cutting comes last, so the limit counts the trailing bytes too. The min keeps a larger limit
  // from padding the archive with zeros.
  if (truncateTo) out.resize(std::min(*truncateTo, out.size()));
  return out;
}

}  // namespace quenfold::testing
