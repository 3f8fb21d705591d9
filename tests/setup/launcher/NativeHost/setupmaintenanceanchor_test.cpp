// The maintenance anchor: a byte copy of the pinned Setup image under the digest of its
// content, made once and then only verified; a copy interrupted anywhere is made again; and
// every anchor that is not exactly that is refused at its own check.
#include "launcher/NativeHost/setupmaintenanceanchor.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "anchor_fixture.h"
#include "launcher/NativeHost/hostfailures.h"
#include "support/check_sites.h"
#include "support/crash_run.h"
#include "support/release_manifest.h"

namespace {
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::admissionSite;
using quenfold::testing::AdmissionSite;
using quenfold::testing::checkSite;
using quenfold::testing::ImageVariant;
using quenfold::testing::readBytes;
namespace fs = std::filesystem;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenanceanchor.cpp";
constexpr const char* kInternal = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";
constexpr const wchar_t* kVersions = L"C:\\Program Files\\QuenfoldMaintenance\\versions";

std::string sha256(const std::string& bytes) { return quenfold::testing::sha256Hex(bytes); }

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

AdmissionSite site(const char* unit, const char* check) { return quenfold::testing::refusalAt(unit, check); }

class Anchor : public quenfold::testing::AnchorTest {
 public:
  std::vector<std::string> versionEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(host(kVersions))) names.push_back(entry.path().filename().string());
    return names;
  }
  // An anchor directory made by hand under the digest `name`, holding `bytes` as its image.
  std::wstring plant(const std::string& name, const std::string& bytes) {
    root().file("versions/" + name + "/Quenfold.Setup.exe", bytes);
    return root().path("versions/" + name + "/Quenfold.Setup.exe");
  }
};

TEST_F(Anchor, CopiesTheImageOnceUnderItsDigestAndThenOnlyVerifies) {
  const std::wstring image = this->image();
  const std::string bytes = readBytes(host(image));
  const std::string digest = sha256(bytes);
  const std::wstring anchor = persistAnchorOf(image, kMaintenanceRoot, pins());
  EXPECT_EQ(anchor, std::wstring(kVersions) + L"\\" + wide(digest) + L"\\Quenfold.Setup.exe");
  EXPECT_EQ(readBytes(host(anchor)), bytes);
  EXPECT_EQ(fs::hard_link_count(host(anchor)), 1u);
  const auto written = fs::last_write_time(host(anchor));

  EXPECT_EQ(persistAnchorOf(image, kMaintenanceRoot, pins()), anchor);
  EXPECT_EQ(fs::last_write_time(host(anchor)), written) << "the anchor is not copied again";
  EXPECT_EQ(versionEntries(), std::vector<std::string>{digest});
  EXPECT_NO_THROW(verifyAnchor(anchor, pins()));

  // Another Setup gets its own anchor beside the first, which stays.
  const std::wstring other = persistAnchorOf(this->image({"1.2.0.0"}), kMaintenanceRoot, pins());
  EXPECT_NE(other, anchor);
  EXPECT_EQ(versionEntries().size(), 2u);
}

TEST_F(Anchor, ACopyInterruptedAnywhereIsMadeAgain) {
  const std::wstring image = this->image({"1.1.0.7"});
  const auto counted = quenfold::testing::runCrashing(machine(), "system", std::nullopt,
                                                      [&] { persistAnchorOf(image, kMaintenanceRoot, pins()); });
  ASSERT_EQ(counted.exitCode, 0);
  ASSERT_GT(counted.calls, 3u);
  fs::remove_all(host(kVersions));
  for (std::uint64_t point = 1; point <= counted.calls; ++point) {
    SCOPED_TRACE(point);
    const auto crashed = quenfold::testing::runCrashing(machine(), "system", point,
                                                        [&] { persistAnchorOf(image, kMaintenanceRoot, pins()); });
    EXPECT_TRUE(crashed.killed);
    const std::wstring anchor = persistAnchorOf(image, kMaintenanceRoot, pins());
    EXPECT_NO_THROW(verifyAnchor(anchor, pins()));
    EXPECT_EQ(readBytes(host(anchor)), readBytes(host(image)));
    fs::remove_all(host(kVersions));
  }
}

struct Refusal {
  const char* name;
  std::function<std::wstring(Anchor&)> anchor;  // prepares the machine, answers the path to verify
  const char* unit;
  const char* check;
};

TEST_F(Anchor, RefusesEveryAnchorThatIsNotExact) {
  const std::wstring image = this->image();
  const std::string bytes = readBytes(host(image));
  const std::string digest = sha256(bytes);
  const std::string upper = [&] {
    std::string text = digest;
    for (char& c : text)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
  }();
  const std::vector<Refusal> cases = {
      {"upper-case digest", [&](Anchor& t) { return t.plant(upper, bytes); }, kUnit, "Fixed hashed maintenance anchor"},
      {"lower-case image name",
       [&](Anchor& t) {
         t.root().file("versions/" + digest + "/quenfold.setup.exe", bytes);
         return t.root().path("versions/" + digest + "/quenfold.setup.exe");
       },
       kUnit, "Fixed hashed maintenance anchor"},
      {"outside versions",
       [&](Anchor& t) {
         t.root().file("elsewhere/" + digest + "/Quenfold.Setup.exe", bytes);
         return t.root().path("elsewhere/" + digest + "/Quenfold.Setup.exe");
       },
       kUnit, "Fixed hashed maintenance anchor"},
      {"another version's image",
       [&](Anchor& t) {
         const std::string otherBytes = readBytes(t.host(t.image({"1.1.0.9"})));
         return t.plant(digest, otherBytes);
       },
       kUnit, "Content-addressed maintenance anchor"},
      {"extra file",
       [&](Anchor& t) {
         const std::wstring anchor = t.plant(digest, bytes);
         t.root().file("versions/" + digest + "/notes.txt", "x");
         return anchor;
       },
       kUnit, "Exact maintenance anchor directory inventory"},
      {"sub-directory",
       [&](Anchor& t) {
         const std::wstring anchor = t.plant(digest, bytes);
         t.root().directory("versions/" + digest + "/more");
         return anchor;
       },
       kUnit, "Exact maintenance anchor directory inventory"},
      {"other product name",
       [&](Anchor& t) {
         const std::string otherBytes = readBytes(t.host(t.image({"", "Quenfold.Other"})));
         return t.plant(sha256(otherBytes), otherBytes);
       },
       kInternal, "Exact maintenance product role"},
  };
  for (const auto& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    const std::wstring anchor = refusal.anchor(*this);
    EXPECT_EQ(admissionSite([&] { verifyAnchor(anchor, pins()); }), site(refusal.unit, refusal.check));
    fs::remove_all(host(kVersions));
  }
}

TEST_F(Anchor, AnAnchorReachedThroughAnotherSpellingOfProgramFilesIsRefusedByItsAncestry) {
  const std::wstring anchor = persistAnchorOf(image(), kMaintenanceRoot, pins());
  std::wstring respelled = anchor;
  respelled.replace(0, 16, L"C:\\program files");
  try {
    verifyAnchor(respelled, pins());
    FAIL() << "accepted";
  } catch (const Detail::AdmissionFailure& failure) {
    const auto expected = quenfold::testing::sourceSite(kUnit, "throw Detail::AdmissionFailure(13");
    EXPECT_EQ(failure.file, expected.file);
    EXPECT_EQ(failure.line, expected.line);
    EXPECT_GT(failure.detail, 0) << "the storage verdict of Program Files";
  }
}

TEST_F(Anchor, PublisherChecksComeBeforeTheDigest) {
  const std::wstring image = this->image();
  std::string bytes = readBytes(host(image));
  // Altered bytes fail the signature; a signer outside the pins fails the pin.
  std::string altered = bytes;
  altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 1);
  const std::wstring tampered = plant(sha256(bytes), altered);
  EXPECT_THROW(verifyAnchor(tampered, pins()), std::runtime_error);
  fs::remove_all(host(kVersions));
  const std::string unpinned = readBytes(host(this->image({"", "Quenfold.Setup", "unpinned"})));
  const std::wstring stranger = plant(sha256(unpinned), unpinned);
  try {
    verifyAnchor(stranger, pins());
    FAIL() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Launcher publisher is not authorized.");
  }
  // A Setup outside the pins is not anchored at all.
  EXPECT_THROW(persistAnchorOf(this->image({"", "Quenfold.Setup", "unpinned"}), kMaintenanceRoot, pins()),
               std::runtime_error);
}

}  // namespace
