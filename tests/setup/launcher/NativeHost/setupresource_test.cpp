// The payload archive as the host finds it: in the resource of a stamped executable, read
// through FindResourceW and checked by inspect; and the build's own Quenfold.Setup.exe,
// which must carry a valid payload and its version resource.
#include <gtest/gtest.h>
#include <windows.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "internal/image_resources.h"
#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/payload_archive.h"

namespace {
namespace fs = std::filesystem;
using quenfold::testing::ArchiveBuilder;
using quenfold::testing::byteView;
using quenfold::testing::readBytes;
using quenfold::testing::writeBytes;

constexpr const char* kChildVariable = "QUENFOLD_STAMPED_ARCHIVE";

ArchiveBuilder basePayload() {
  return ArchiveBuilder::withSetupFiles()
      .add("installation/bootstrap/launcher/release-manifest.json", "{}")
      .add("installation/broker/QuenfoldBroker.exe", std::string(70000, 'b'));
}

QuenfoldSetupArchive::Bytes ownPayload() {
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(201), RT_RCDATA);
  if (info == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, info);
  return {static_cast<const std::uint8_t*>(LockResource(loaded)), SizeofResource(nullptr, info)};
}

// Runs in a stamped copy of this test program (see below).
TEST(StampedArchiveChild, FindsAndChecksItsOwnPayload) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs only inside a stamped copy of this program";
  const auto bytes = ownPayload();
  ASSERT_FALSE(bytes.empty());
  const auto archive = QuenfoldSetupArchive::inspect(bytes);
  QuenfoldSetupComponents::requireArchive(archive, QuenfoldSetupComponents::Scope::Base);
  const std::string expected = basePayload().bytes();
  ASSERT_EQ(bytes.size(), expected.size());
  EXPECT_EQ(std::memcmp(bytes.data(), expected.data(), expected.size()), 0);
  ASSERT_EQ(archive.entries.size(), 9u);
  EXPECT_EQ(archive.entries[8].name, "installation/broker/QuenfoldBroker.exe");
  EXPECT_EQ(archive.entries[8].data.size(), 70000u);
  // The views point into the process's own mapped image.
  EXPECT_GE(archive.entries[8].data.data(), bytes.data());
  EXPECT_LE(archive.entries[8].data.data() + 70000, bytes.data() + bytes.size());
}

TEST(StampedArchive, ReadsThePayloadBackFromAStampedExecutable) {
  char pattern[] = "/tmp/quenfold-stamped-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path copy = dir / "stamped_tests";
  fs::copy_file("/proc/self/exe", copy);
  writeBytes(dir / "payload.qfhost", basePayload().bytes());
  ASSERT_EQ(quenfold::testing::stampImage(copy, {"--rcdata", "201", (dir / "payload.qfhost").string()}), 0);

  const pid_t child = fork();
  if (child == 0) {
    setenv(kChildVariable, "1", 1);
    if (!freopen((dir / "child.txt").c_str(), "w", stdout)) _exit(126);
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=StampedArchiveChild.*", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string report = readBytes(dir / "child.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  EXPECT_NE(report.find("[  PASSED  ] 1 test."), std::string::npos) << report;
  EXPECT_EQ(report.find("SKIPPED"), std::string::npos) << report;
  fs::remove_all(dir);
}

class BuiltSetupImage : public quenfold::testing::MachineTest {};

TEST_F(BuiltSetupImage, CarriesItsVersionResourceAndAValidBasePayload) {
  const fs::path installed = quenfold::testing::onDriveC(machine(), "C:\\Program Files\\Quenfold.Setup.exe");
  fs::create_directories(installed.parent_path());
  fs::copy_file(QUENFOLD_SETUP_EXE, installed);
  const DWORD size = GetFileVersionInfoSizeW(L"C:\\Program Files\\Quenfold.Setup.exe", nullptr);
  ASSERT_NE(size, 0u) << GetLastError();
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(L"C:\\Program Files\\Quenfold.Setup.exe", 0, size, block.data()));
  LPVOID value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductName", &value, &length));
  EXPECT_STREQ(static_cast<const wchar_t*>(value), L"Quenfold.Setup");

  const std::string image = readBytes(QUENFOLD_SETUP_EXE);
  const standin::image::ReadAt read = [&](std::uint64_t offset, void* out, std::size_t n) {
    if (offset > image.size() || n > image.size() - offset) return false;
    std::memcpy(out, image.data() + offset, n);
    return true;
  };
  standin::image::Blocks blocks;
  ASSERT_EQ(standin::image::locateBlocks(image.size(), read, blocks), standin::image::Found::Block);
  std::vector<standin::image::ResourceEntry> entries;
  ASSERT_TRUE(standin::image::readDirectory(blocks, read, entries));
  const standin::image::ResourceEntry* payload = nullptr;
  for (const auto& entry : entries)
    if (entry.type == standin::image::kTypeRcData && entry.name == 201) payload = &entry;
  ASSERT_NE(payload, nullptr);
  const std::string bytes = image.substr(payload->offset, payload->size);
  const auto archive = QuenfoldSetupArchive::inspect(byteView(bytes));
  EXPECT_NO_THROW(QuenfoldSetupComponents::requireArchive(archive, QuenfoldSetupComponents::Scope::Base));
}

}  // namespace
