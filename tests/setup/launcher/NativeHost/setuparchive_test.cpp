/*
 * Feeds byte strings made with ArchiveBuilder to the Setup archive parser and checks what it
 * accepts, what it refuses and which source location raised the refusal. refusal() turns a run of
 * inspect into an optional site, and RuleSites then compares those sites between rules. Many cases
 * start from the builder's valid Setup files and change one detail, so a refusal points back to
 * that detail. A parsed archive holds views into its input, so the byte string has to outlive it.
 */
#include "launcher/NativeHost/setuparchive.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/payload_archive.h"
#include "support/release_sites.h"

namespace {
using quenfold::testing::ArchiveBuilder;
using quenfold::testing::byteView;
using quenfold::testing::releaseFailureSite;
using quenfold::testing::ReleaseSite;
using quenfold::testing::RuleSites;
using QuenfoldSetupArchive::inspect;

// Gives the site of the release failure, or nullopt when the bytes are accepted. The parsed
// archive is dropped inside the lambda, so no view into the bytes escapes.
std::optional<ReleaseSite> refusal(const std::string& bytes) {
  return releaseFailureSite([&] { inspect(byteView(bytes)); });
}

ArchiveBuilder setup() { return ArchiveBuilder::withSetupFiles(); }

// Each call changes a fresh valid builder, so cases share no state. The change may set stored
// fields such as count or size directly, which is how an archive comes to contradict its own
// content.
template <class F>
std::string built(F change) {
  auto builder = setup();
  change(builder);
  return builder.bytes();
}

TEST(SetupArchive, DescribesEveryEntryAsACriticalFileOfTheEmbeddedRelease) {
  // The Setup files supply seven entries, so the three added here take indices 7, 8 and 9 and the
  // total is 10. The bytes need a name of their own because the archive's entries point into them.
  const std::string bytes = setup().add("installation/a/b/c", "abc").add("installation/a/b/d").add("empty.txt", "").bytes();
  const auto archive = inspect(byteView(bytes));

  EXPECT_EQ(archive.release.entrypoint, "Quenfold.Setup.dll");
  EXPECT_EQ(archive.release.buildId, "embedded-setup");
  EXPECT_EQ(archive.release.releaseSequence, 1);
  ASSERT_EQ(archive.release.files.size(), 10u);
  ASSERT_EQ(archive.entries.size(), 10u);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Release files and archive entries run in parallel: index i describes the same file in both.
  for (std::size_t i = 0; i < archive.entries.size(); ++i) {
    const auto& file = archive.release.files[i];
    const auto& entry = archive.entries[i];
    EXPECT_EQ(file.path, entry.name);
    EXPECT_EQ(file.size, static_cast<std::int64_t>(entry.data.size()));
    EXPECT_TRUE(file.critical);
    ASSERT_EQ(file.sha256.size(), 64u);
    EXPECT_EQ(file.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << file.sha256;
    // The entry's bytes are a view into the inspected bytes, never a copy.
    if (!entry.data.empty()) {
      EXPECT_GE(entry.data.data(), begin);
      EXPECT_LE(entry.data.data() + entry.data.size(), begin + bytes.size());
    }
  }
  // Archive order is kept, not sorted: the entry added first comes at 7, while empty.txt stays
  // last at 9.
  EXPECT_EQ(archive.entries[7].name, "installation/a/b/c");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(archive.entries[7].data.data()), 3), "abc");
  // The published SHA-256 test vector for "abc", so the expectation does not depend on the hashing
  // under test. Entry 9 has no data and still gets a digest.
  EXPECT_EQ(archive.release.files[7].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(archive.release.files[9].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The accepted side of limits that the refusal table tests from the other side: a name of 240
// bytes passes here and one of 241 fails there. Folder names may differ in case between entries,
// and toolsx is no child of tools.
TEST(SetupArchive, AcceptsTheBoundaryValues) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"name of 240 bytes", setup().add(std::string(240, 'n')).bytes()},
      {"entries in any order", built([](ArchiveBuilder& b) { std::swap(b.entries.front(), b.entries.back()); })},
      {"sibling folders sharing a parent", setup().add("a/b/c").add("A/B/d").add("a/e").bytes()},
      {"a name that only starts like a folder", setup().add("tools/x").add("toolsx").add("tools.json").bytes()},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(refusal(bytes), std::nullopt) << name;
}

struct Refusal {
  const char* rule;  // refusals of one rule share a site; different rules never do
  const char* example;
  std::string bytes;
};

// Only the 8-byte magic and the 4-byte count, 12 bytes in all. The count is written as given
// although no entry follows.
std::string headerOnly(const char* magic, std::uint32_t count) {
  ArchiveBuilder builder;
  builder.magic = magic;
  builder.count = count;
  return builder.bytes();
}

TEST(SetupArchive, RefusesEachBrokenRuleAtASiteOfItsOwn) {
  std::array<unsigned char, 32> wrongDigest{};
  const std::vector<Refusal> cases = {
      {"size", "11 bytes", std::string("QFHOST01\x01\0\0", 11)},
      {"magic", "last digit", built([](ArchiveBuilder& b) { b.magic = "QFHOST02"; })},
      {"magic", "letter case", built([](ArchiveBuilder& b) { b.magic = "QFHOSt01"; })},
      {"count", "no entries", headerOnly("QFHOST01", 0)},
      {"count", "100001 entries", built([](ArchiveBuilder& b) { b.count = 100001; })},
      {"take", "12 bytes", headerOnly("QFHOST01", 1)},
      {"take", "100000 entries pass the count, then run out", built([](ArchiveBuilder& b) { b.count = 100000; })},
      {"take", "cut inside a digest", built([](ArchiveBuilder& b) { b.truncateTo = 40; })},
      {"take", "cut inside the last data", built([](ArchiveBuilder& b) { b.truncateTo = b.bytes().size() - 1; })},
      {"take", "size larger than what remains", built([](ArchiveBuilder& b) { b.entries.back().size = 1u << 20; })},
      {"entry header", "name length 0", built([](ArchiveBuilder& b) { b.entries[0].nameLength = 0; })},
      {"entry header", "name length 241", built([](ArchiveBuilder& b) { b.add(std::string(241, 'n')); })},
      {"entry header", "size of 1 GiB + 1", built([](ArchiveBuilder& b) { b.entries[2].size = 1073741825; })},
      {"trailing", "one byte after the last entry", built([](ArchiveBuilder& b) { b.trailing = "x"; })},
      {"duplicate", "Data/A.bin and data/a.BIN", setup().add("Data/A.bin").add("data/a.BIN").bytes()},
      {"duplicate", "tools/x then TOOLS", setup().add("tools/x").add("TOOLS").bytes()},
      {"duplicate", "the same name twice", setup().add("hostfxr.dll").bytes()},
      {"file as folder", "tools then tools/x", setup().add("tools").add("tools/x").bytes()},
      {"file as folder", "a/b then A/B/c", setup().add("a/b").add("A/B/c").bytes()},
      {"digest", "one flipped bit", built([](ArchiveBuilder& b) {
         // The digest is fixed before the bit flips, so it belongs to the old data. In the reverse
         // order it would match and the archive would be valid.
         b.entries[3].digest = quenfold::testing::sha256Of(b.entries[3].data);
         b.entries[3].data[0] ^= 1;
       })},
      {"digest", "zero digest", built([&](ArchiveBuilder& b) { b.entries[1].digest = wrongDigest; })},
      {"required", "no hostfxr.dll", built([](ArchiveBuilder& b) { b.remove("hostfxr.dll"); })},
      {"required", "empty coreclr.dll", built([](ArchiveBuilder& b) { b.entry("coreclr.dll").data.clear(); })},
      {"required", "Setup assembly in lower case", built([](ArchiveBuilder& b) {
         // Required names are matched with their case, unlike duplicates, where Data/A.bin and
         // data/a.BIN collide.
         b.entry("Quenfold.Setup.dll").name = "quenfold.setup.dll";
       })},
  };
  RuleSites sites;
  for (const auto& c : cases) {
    const auto site = refusal(c.bytes);
    ASSERT_TRUE(site.has_value()) << c.rule << ": " << c.example;
    // A refusal raised by the path rules would name another file, so this shows that the parser's
    // own rule fired.
    EXPECT_EQ(site->file, "setuparchive.cpp") << c.rule << ": " << c.example;
    sites.record(c.rule, *site, c.example);
  }
  sites.expectDistinct();
}

// These archives are well formed apart from the name, so the failure must come from the shared
// release path rules and carry their source file.
TEST(SetupArchive, HandsNamesToThePathRules) {
  for (const char* name : {"CON.json", "back\\slash", "user/x", "a//b", "/abs"}) {
    const auto site = refusal(setup().add(name).bytes());
    ASSERT_TRUE(site.has_value()) << name;
    EXPECT_EQ(site->file, "launcherrelease.cpp") << name;
  }
}

// A view of the largest and of one byte more than the largest archive; the bytes are an
// untouched anonymous mapping, so only the size check may read them.
TEST(SetupArchive, BoundsTheViewBeforeReadingIt) {
  const std::size_t largest = QuenfoldSetupArchive::kMaximumBytes;
  void* mapped = mmap(nullptr, largest + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto* base = static_cast<const std::uint8_t*>(mapped);
  const auto tooLarge = releaseFailureSite([&] { inspect({base, largest + 1}); });
  const auto atLargest = releaseFailureSite([&] { inspect({base, largest}); });
  const auto tooSmall = refusal(std::string("QFHOST01\x01\0\0", 11));
  const auto badMagic = refusal(headerOnly("QFHOST00", 1));
  // Unmapped before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the mapping behind.
  munmap(mapped, largest + 1);
  ASSERT_TRUE(tooLarge && atLargest && tooSmall && badMagic);
  // Too large and too small are refused at one site, so both bounds belong to the same check.
  EXPECT_EQ(*tooLarge, *tooSmall);
  EXPECT_EQ(*atLargest, *badMagic);  // the largest size passes the size check, then the magic is read
}

}  // namespace
