// The host pins its own image before any road runs: a copy of Quenfold.Setup.exe that is not
// signed by the pinned publisher stops at "self-publisher" (or, on a claimed uninstall
// command line, in the integrated uninstall's own first check).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/machine_fixture.h"
#include "support/signing.h"

namespace fs = std::filesystem;

namespace {
using quenfold::testing::runInMachine;

std::string playerText(const std::string& stage) {
  return "Quenfold could not complete this operation.\n\nComponent: Quenfold.Setup\nStage: " + stage +
         "\nno OS error code";
}

class SelfPublisher : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    image_ = machine() / "c" / "Quenfold" / "Quenfold.Setup.exe";
    fs::create_directories(image_.parent_path());
    fs::copy_file(QUENFOLD_SETUP_EXE, image_);
  }
  quenfold::testing::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), image_.string());
    quenfold::testing::RunOptions options;
    options.identity = "player";
    return runInMachine(machine(), args, options);
  }
  // Changes one byte of the signed content that the loader never reads (the compiler's note).
  void tamper() {
    std::ifstream in(image_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    const std::string note = "GCC: (";
    auto at = std::search(bytes.begin(), bytes.end(), note.begin(), note.end());
    ASSERT_NE(at, bytes.end());
    at[5] = '[';
    std::ofstream(image_, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::path image_;
};

TEST_F(SelfPublisher, ImagesWithoutThePinnedSignatureStopThere) {
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"unsigned", [this] { quenfold::testing::stripSignature(image_); }},
      {"tampered", [this] { tamper(); }},
      {"signed by an unpinned publisher", [this] { quenfold::testing::signImage(image_, "unpinned"); }},
  };
  for (const auto& [name, arrange] : rows) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    arrange();
    auto result = run({});
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.err, playerText("self-publisher"));
    auto uninstall = run({"--uninstall"});
    EXPECT_EQ(uninstall.exitCode, 1u);
    EXPECT_EQ(uninstall.err, playerText("integrated-uninstall"));
  }
}
}  // namespace
