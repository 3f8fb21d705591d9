// Preserved evidence in the maintenance-workers root: a system fixture proved against its
// manifest and an embedded object against its table row, each with its preserved copy held
// open; built-in fingerprints engage nothing on this machine; a changed object or copy, and
// each broken manifest rule, refused at its own check.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "launcher/NativeHost/uninstall/purge_maintenance_authority.h"
#include "launcher/NativeHost/uninstall/purge_preserved_evidence.h"
#include "launcher/NativeHost/uninstall/purge_system_fixture.h"
#include "purge_workers_fixture.h"
#include "src/client/launcherfailure.h"
#include "src/client/launchertext.h"
#include "support/secured_objects.h"

namespace {
using namespace QuenfoldFullPurgeNative;
using nlohmann::json;
using quenfold::testing::CheckSite;
using quenfold::testing::checkSite;
using quenfold::testing::kFixtureGuid;
namespace Detail = QuenfoldSetupMaintenance::Detail;
namespace fs = std::filesystem;

constexpr const char* kFixtureUnit = "setup/launcher/NativeHost/uninstall/purge_system_fixture.cpp";
constexpr const char* kEvidenceUnit = "setup/launcher/NativeHost/uninstall/purge_preserved_evidence.cpp";
constexpr const wchar_t* kV13 = L"C:\\Program Files\\QuenfoldPurgeEvidence20261019V13";
constexpr const wchar_t* kV11 = L"C:\\Program Files\\QuenfoldPurgeEvidence20261019V11";


// `levels` arrays around the number 1. As a member of the manifest its arrays start at depths 1
// to `levels`, and the number lies at depth `levels` + 1.
json nestedArrays(int levels) {
  json value = 1;
  for (int level = 0; level < levels; ++level) value = json::array({value});
  return value;
}

constexpr const char* kEmbeddedGuid = "{43990253-44B0-43F5-89E0-9C403D5CB868}";
const std::string kFixtureData = std::string(kFixtureGuid) + "/fixture/data.bin";
const std::string kProbe = std::string(kEmbeddedGuid) + "/owner-creation-probe-result.json";

std::string sha256(const std::string& text) {
  return Detail::hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A Windows path known to be ASCII, as the host helpers take it.
std::string ascii(const std::wstring& path) { return std::string(path.begin(), path.end()); }

template <class F>
CheckSite refusal(F&& f) {
  return quenfold::testing::failureSite<PredicateFailure>(std::forward<F>(f));
}

class Evidence : public quenfold::testing::WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    worker(kFixtureGuid);
    workers().directory(std::string(kFixtureGuid) + "/fixture").file(kFixtureData, "fixture data");
  }

  // A private folder or file; a file gets `bytes`.
  void privateObject(const std::wstring& path, bool directory, const std::string& bytes = {}) {
    ASSERT_TRUE(quenfold::testing::createSecured(path, L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", directory).valid());
    if (!directory) quenfold::testing::writeBytes(host(ascii(path)), bytes);
  }
  static std::wstring under(const std::wstring& folder, const std::string& relative) {
    std::wstring path = folder + L"\\" + QuenfoldLauncher::widen(relative);
    for (wchar_t& c : path)
      if (c == L'/') c = L'\\';
    return path;
  }
  Detail::Identity liveIdentity(const std::string& relative) {
    return Detail::identity(Detail::open(under(kWorkers, relative), false, GENERIC_READ, FILE_SHARE_READ).get());
  }

  // The V13 folder with copies of the fixture's objects and a manifest of `document`; the
  // constants that match it.
  WorkerEvidence preserveFixture(std::function<void(json&)> change = {}) {
    privateObject(kV13, true);
    privateObject(under(kV13, kFixtureGuid), true);
    privateObject(under(kV13, std::string(kFixtureGuid) + "/fixture"), true);
    privateObject(under(kV13, kFixtureData), false, "fixture data");
    const auto identity = liveIdentity(kFixtureData);
    json document = {{"sourceMutations", 0},
                     {"destination", "C:\\Program Files\\QuenfoldPurgeEvidence20261019V13"},
                     {"preservedBy", "fixture preservation"},
                     {"entries",
                      {{{"directory", true}, {"relative", QuenfoldLauncher::lowerAscii(kFixtureGuid) + "/fixture"}},
                       {{"directory", false},
                        {"relative", QuenfoldLauncher::lowerAscii(kFixtureGuid) + "\\fixture\\data.bin"},
                        {"bytes", 12},
                        {"sha256", sha256("fixture data")},
                        {"volume", identity.volumeSerial},
                        {"indexHigh", identity.fileIndexHigh},
                        {"indexLow", identity.fileIndexLow}}}}};
    if (change) change(document);
    manifestText_ = document.dump();
    privateObject(under(kV13, "PRESERVATION.PRIVATE.json"), false, manifestText_);
    manifestDigest_ = sha256(manifestText_);
    return WorkerEvidence{builtInEvidence(), FixtureManifest{manifestDigest_, 2, 1, 12}};
  }

  CheckSite check(const WorkerEvidence& evidence, std::vector<QuenfoldLauncher::Handle>* retained = nullptr) {
    std::vector<QuenfoldLauncher::Handle> scratch;
    return refusal([&] { verifyMaintenanceWorkers(inventory(), pins(), retained ? retained : &scratch, evidence); });
  }

  std::string manifestText_;
  std::string manifestDigest_;
};

TEST_F(Evidence, UnchangedFixtureIsRetainedWithItsCopies) {
  const WorkerEvidence evidence = preserveFixture();
  std::vector<QuenfoldLauncher::Handle> retained;
  EXPECT_EQ(check(evidence, &retained), CheckSite{});
  ASSERT_EQ(retained.size(), 4u) << "the folder, the manifest and the two copies";
  // The copies stay open with read sharing only: nobody can change them while the purge runs.
  QuenfoldLauncher::Handle writer{CreateFileW(Detail::native(under(kV13, kFixtureData)).c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)};
  EXPECT_FALSE(writer.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST_F(Evidence, BuiltInManifestEngagesNothingHere) {
  preserveFixture();
  EXPECT_EQ(check(WorkerEvidence{}), checkSite(kFixtureUnit, "Preserved fixture manifest digest"));
}

TEST_F(Evidence, TheFixtureWorkerAloneEngagesNothing) {
  fs::remove_all(host("C:\\Program Files\\QuenfoldMaintenanceWorkers\\" + std::string(kFixtureGuid) + "\\fixture"));
  EXPECT_EQ(check(WorkerEvidence{}), CheckSite{}) << "no V13 folder is needed";
  workers().file(std::string(kFixtureGuid) + "/extra.bin", "x");
  const auto missing = quenfold::testing::failureSite<Detail::AdmissionFailure>(
      [&] { std::vector<QuenfoldLauncher::Handle> r; verifyMaintenanceWorkers(inventory(), pins(), &r); });
  EXPECT_EQ(missing, checkSite("setup/launcher/NativeHost/setupmaintenanceinternal.cpp", "Open maintenance object"))
      << "one more object engages the evidence, whose folder must exist";
}

TEST_F(Evidence, ChangedFixtureOrCopyIsRefused) {
  const WorkerEvidence evidence = preserveFixture();
  const auto live = host("C:\\Program Files\\QuenfoldMaintenanceWorkers\\" + kFixtureData);
  quenfold::testing::writeBytes(live, "fixture DATA");
  EXPECT_EQ(check(evidence), checkSite(kFixtureUnit, "Fixture object digest and identity")) << "same size, other content";
  quenfold::testing::writeBytes(live, "fixture data!");
  EXPECT_EQ(check(evidence), checkSite(kFixtureUnit, "Fixture object kind and size"));
  quenfold::testing::writeBytes(live, "fixture data");
  fs::copy_file(live, live.string() + ".new");
  fs::rename(live.string() + ".new", live);
  EXPECT_EQ(check(evidence), checkSite(kFixtureUnit, "Fixture object digest and identity")) << "same content, new file";
}

TEST_F(Evidence, ChangedFixtureCopyIsRefused) {
  const WorkerEvidence evidence = preserveFixture();
  quenfold::testing::writeBytes(host("C:\\Program Files\\QuenfoldPurgeEvidence20261019V13\\" + kFixtureData), "fixture datA");
  EXPECT_EQ(check(evidence), checkSite(kFixtureUnit, "Retained fixture copy unchanged"));
}

TEST_F(Evidence, ManifestForms) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* check;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"destination in other letter case",
       [](json& d) { d["destination"] = "c:\\program files\\quenfoldpurgeevidence20261019v13"; }, nullptr},
      {"a fifth member", [](json& d) { d["fifth"] = 1; }, "Preserved fixture manifest form"},
      {"sourceMutations 1", [](json& d) { d["sourceMutations"] = 1; }, "Preserved fixture manifest form"},
      {"another destination", [](json& d) { d["destination"] = "C:\\Program Files\\QuenfoldPurgeEvidence"; },
       "Preserved fixture manifest form"},
      {"a fourth member nested down to the bound", [](json& d) { d["preservedBy"] = nestedArrays(7); }, nullptr},
      {"a fourth member nested past the bound", [](json& d) { d["preservedBy"] = nestedArrays(8); },
       "Bounded fixture manifest depth"},
      {"one more directory record",
       [](json& d) { d["entries"].push_back({{"directory", true}, {"relative", std::string(kFixtureGuid) + "/other"}}); },
       "Preserved fixture totals"},
  };
  for (const Case& c : cases) {
    fs::remove_all(host("C:\\Program Files\\QuenfoldPurgeEvidence20261019V13"));
    const WorkerEvidence evidence = preserveFixture(c.change);
    EXPECT_EQ(check(evidence), c.check ? checkSite(kFixtureUnit, c.check) : CheckSite{}) << c.name;
  }
}

TEST(FixtureRecords, EachRecordRuleAtItsOwnCheck) {
  const std::string folder = "{ba2d8160-1fba-42f3-a235-f6d5626b5686}/";
  auto file = [&](const std::string& relative, std::uint64_t bytes = 5, const std::string& digest = std::string(64, 'a')) {
    return json{{"directory", false}, {"relative", relative}, {"bytes", bytes}, {"sha256", digest},
                {"volume", 1u},       {"indexHigh", 2u},      {"indexLow", 3u}};
  };
  struct Case {
    const char* name;
    json entries;
    const char* check;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"a file and a folder", {file(folder + "a.bin"), {{"directory", true}, {"relative", folder + "d"}}}, nullptr},
      {"no records", json::array(), "Fixture manifest entries"},
      {"not an array", json::object(), "Fixture manifest entries"},
      {"a record without a boolean kind", {{{"directory", 1}, {"relative", folder + "d"}}}, "Fixture record kind"},
      {"a folder with three members", {{{"directory", true}, {"relative", folder + "d"}, {"bytes", 0}}}, "Fixture record members"},
      {"the fixture worker", {file(folder + "Quenfold.Setup.exe")}, "Fixture record inside the fixture folder"},
      {"outside the fixture folder", {file("{6B29FC40-CA47-1067-B31D-00DD010662DA}/a.bin")},
       "Fixture record inside the fixture folder"},
      {"1 MiB plus one byte", {file(folder + "a.bin", 0x100001)}, "Fixture file record bounds"},
      {"an upper-case digest", {file(folder + "a.bin", 5, std::string(64, 'A'))}, "Fixture file record bounds"},
      {"a signed volume serial", {[&] { json f = file(folder + "a.bin"); f["volume"] = -1; return f; }()},
       "Fixture file record bounds"},
      {"over 8 MiB in all",
       {file(folder + "1", 0x100000), file(folder + "2", 0x100000), file(folder + "3", 0x100000), file(folder + "4", 0x100000),
        file(folder + "5", 0x100000), file(folder + "6", 0x100000), file(folder + "7", 0x100000), file(folder + "8", 0x100000),
        file(folder + "9", 1)},
       "Fixture file record bounds"},
      {"two names apart only in case", {file(folder + "a.bin"), file(folder + "A.bin")}, "Unique fixture records"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal([&] { parseSystemFixtureRecords(c.entries); }), c.check ? checkSite(kFixtureUnit, c.check) : CheckSite{})
        << c.name;

  const auto records = parseSystemFixtureRecords(json::array({file(folder + "sub\\a.bin")}));
  EXPECT_EQ(records.begin()->second.name, folder + "sub/a.bin") << "backslashes are read as '/'";
  EXPECT_THROW(parseSystemFixtureRecords(json::array({file(folder + "../a.bin")})), QuenfoldLauncher::ReleasePredicateFailure);
  EXPECT_FALSE(systemFixtureEntry("{BA2D8160-1FBA-42F3-A235-F6D5626B5686}"));
  EXPECT_FALSE(systemFixtureEntry("{BA2D8160-1FBA-42F3-A235-F6D5626B5686}/QUENFOLD.SETUP.EXE"));
  EXPECT_TRUE(systemFixtureEntry("{BA2D8160-1FBA-42F3-A235-F6D5626B5686}/x"));
}

class Embedded : public quenfold::testing::WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    workers().directory(kEmbeddedGuid).file(kProbe, "probe result").directory(std::string(kEmbeddedGuid) + "/owner-creation-fixture");
    const auto identity =
        Detail::identity(Detail::open(kWorkers + std::wstring(L"\\") + QuenfoldLauncher::widen(kProbe), false, GENERIC_READ,
                                      FILE_SHARE_READ)
                             .get());
    digest_ = Detail::hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("probe result"), 12));
    rows_ = {{"{43990253-44b0-43f5-89e0-9c403d5cb868}/owner-creation-probe-result.json", false, 12, digest_.c_str(),
              identity.volumeSerial, identity.fileIndexHigh, identity.fileIndexLow},
             {"{43990253-44b0-43f5-89e0-9c403d5cb868}/owner-creation-fixture", true, 0, "", 0, 0, 0}};
    for (const auto& [path, directory, bytes] : std::vector<std::tuple<std::wstring, bool, std::string>>{
             {kV11, true, ""},
             {std::wstring(kV11) + L"\\" + QuenfoldLauncher::widen(kEmbeddedGuid), true, ""},
             {std::wstring(kV11) + L"\\" + QuenfoldLauncher::widen(kEmbeddedGuid) + L"\\owner-creation-fixture", true, ""},
             {std::wstring(kV11) + L"\\" + QuenfoldLauncher::widen(kEmbeddedGuid) + L"\\owner-creation-probe-result.json", false,
              "probe result"}}) {
      ASSERT_TRUE(quenfold::testing::createSecured(path, L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", directory).valid());
      if (!directory) quenfold::testing::writeBytes(host(ascii(path)), bytes);
    }
  }
  WorkerEvidence evidence() const { return WorkerEvidence{rows_, builtInFixtureManifest()}; }
  CheckSite check(const WorkerEvidence& evidence, std::vector<QuenfoldLauncher::Handle>* retained) {
    return refusal([&] { verifyMaintenanceWorkers(inventory(), pins(), retained, evidence); });
  }

  std::string digest_;
  std::vector<EmbeddedEvidence> rows_;
};

TEST_F(Embedded, MatchingRowsRetainTheirCopies) {
  std::vector<QuenfoldLauncher::Handle> retained;
  EXPECT_EQ(check(evidence(), &retained), CheckSite{});
  EXPECT_EQ(retained.size(), 3u) << "the V11 folder, then the copies of the file and the folder";
}

TEST_F(Embedded, BuiltInRowsMatchNothingHereAndChangesAreRefused) {
  std::vector<QuenfoldLauncher::Handle> retained;
  EXPECT_EQ(check(WorkerEvidence{}, &retained), checkSite(kEvidenceUnit, "Embedded evidence kind and size"))
      << "the built-in fingerprints belong to another machine";

  const auto copy = host("C:\\Program Files\\QuenfoldPurgeEvidence20261019V11\\" + kProbe);
  quenfold::testing::writeBytes(copy, "probe resulT");
  EXPECT_EQ(check(evidence(), &retained), checkSite(kEvidenceUnit, "Preserved evidence copy unchanged"));
  quenfold::testing::writeBytes(copy, "probe result");

  const auto live = host("C:\\Program Files\\QuenfoldMaintenanceWorkers\\" + kProbe);
  fs::copy_file(live, live.string() + ".new");
  fs::rename(live.string() + ".new", live);
  EXPECT_EQ(check(evidence(), &retained), checkSite(kEvidenceUnit, "Embedded evidence identity and digest"))
      << "the same content under a new file index";
  EXPECT_TRUE(retained.empty());

  QuenfoldSetupMaintenance::Object outside;
  outside.name = "{6B29FC40-CA47-1067-B31D-00DD010662DA}/a.bin";
  EXPECT_EQ(refusal([&] { preservedEvidenceCopy(kV11, outside, rows_); }), checkSite(kEvidenceUnit, "Preserved copy of tabled evidence only"));
}

}  // namespace
