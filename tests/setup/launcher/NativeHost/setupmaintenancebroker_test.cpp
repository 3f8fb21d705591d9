// The broker seen from maintenance: the children job, quiescence against the running broker
// stand-in, the correlation tag of an inventory and of the broker's display name, and the
// start-type changes a transaction makes around its commit.
#include "launcher/NativeHost/setupmaintenancebroker.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>
#include <winsvc.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <cwctype>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupinstallation.h"
#include "launcher/NativeHost/setupinstallationtree.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherrelease.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/installation_cache.h"
#include "support/machine_fixture.h"
#include "support/probe_process.h"
#include "support/service_entry.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldSetupMaintenance;
using quenfold::testing::AdmissionSite;
using quenfold::testing::admissionSite;
using quenfold::testing::assumeIdentity;
using quenfold::testing::checkSite;
using QuenfoldLauncher::Handle;
using QuenfoldLauncher::ServiceHandle;

const std::string kUnit = "setup/launcher/NativeHost/setupmaintenancebroker.cpp";
const std::string kInternal = "setup/launcher/NativeHost/setupmaintenanceinternal.cpp";
const std::wstring kFolder = L"C:\\Program Files\\Quenfold";
const std::wstring kCache = L"C:\\Program Files\\QuenfoldSetup\\runtime\\{6B29FC40-CA47-1067-B31D-00DD010662DA}";
// What a maintenance run opens the broker with.
constexpr DWORD kBrokerAccess = 0xF0117;

AdmissionSite expected(const std::string& source, const char* check, int code, int occurrence = 0) {
  const auto site = checkSite(source, check, occurrence);
  return AdmissionSite{site.file, site.line, code};
}

std::optional<AdmissionSite> site(const std::function<void()>& call) { return admissionSite(call); }

// ---- The tag of an inventory ----

const std::string kBrokerDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kManifestDigest = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

ObjectMap sampleObjects() {
  ObjectMap objects;
  Object root;
  root.directory = true;
  root.identity = {0x11223344, 0x55667788, 0x99aabbcc};
  objects[""] = root;
  Object broker;
  broker.name = "broker/QuenfoldBroker.exe";
  broker.digest = kBrokerDigest;
  objects["broker/quenfoldbroker.exe"] = broker;
  Object manifest;
  manifest.name = "bootstrap/launcher/release-manifest.json";
  manifest.digest = kManifestDigest;
  objects["bootstrap/launcher/release-manifest.json"] = manifest;
  return objects;
}

// The display name computed here from the 109 input bytes, independently of the unit.
std::wstring tagOf(std::uint32_t volume, std::uint32_t high, std::uint32_t low, const std::string& broker,
                   const std::string& manifest) {
  std::string input(QuenfoldSetupInstallation::kCorrelationLabel, 33);
  for (std::uint32_t value : {volume, high, low})
    for (int shift = 0; shift < 32; shift += 8) input += static_cast<char>(value >> shift);
  for (const std::string* digest : {&broker, &manifest})
    for (std::size_t i = 0; i < 64; i += 2) input += static_cast<char>(std::stoi(digest->substr(i, 2), nullptr, 16));
  EXPECT_EQ(input.size(), 109u);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), out, &length, EVP_sha256(), nullptr);
  std::wostringstream hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    hex << kDigits[out[i] >> 4] << kDigits[out[i] & 15];
  }
  return L"Quenfold Protection Service [" + hex.str() + L"]";
}

TEST(ServiceTag, IsTheDigestOfLabelRootIdentityAndBothRecordedDigests) {
  const std::wstring tag = serviceTag(sampleObjects());
  EXPECT_EQ(tag, tagOf(0x11223344, 0x55667788, 0x99aabbcc, kBrokerDigest, kManifestDigest));
  EXPECT_EQ(tag.size(), 94u);
  EXPECT_EQ(QuenfoldSetupInstallation::kCorrelationLabel[32], '\0');
  // Each part of the input moves the tag.
  ObjectMap moved = sampleObjects();
  moved[""].identity.fileIndexLow ^= 1;
  EXPECT_NE(serviceTag(moved), tag);
  ObjectMap rebuilt = sampleObjects();
  rebuilt["bootstrap/launcher/release-manifest.json"].digest[63] = '1';
  EXPECT_NE(serviceTag(rebuilt), tag);
}

TEST(ServiceTag, RefusesAnInventoryItCannotBindExactly) {
  struct Case {
    const char* name;
    std::function<void(ObjectMap&)> change;
    std::optional<AdmissionSite> failure;
  } cases[] = {
      {"the broker key in another case", [](ObjectMap& o) {
         auto node = o.extract("broker/quenfoldbroker.exe");
         node.key() = "BROKER/QuenfoldBroker.EXE";
         o.insert(std::move(node));
       },
       std::nullopt},
      {"no root", [](ObjectMap& o) { o.erase(""); }, expected(kUnit, "Maintenance service tag root", 13)},
      {"no broker image", [](ObjectMap& o) { o.erase("broker/quenfoldbroker.exe"); },
       expected(kUnit, "Maintenance service tag inventory", 13)},
      {"no launcher manifest", [](ObjectMap& o) { o.erase("bootstrap/launcher/release-manifest.json"); },
       expected(kUnit, "Maintenance service tag inventory", 13)},
      {"a digest of 63 digits", [](ObjectMap& o) { o["broker/quenfoldbroker.exe"].digest.pop_back(); },
       expected(kUnit, "Maintenance service tag inventory", 13)},
      {"a directory's empty digest", [](ObjectMap& o) { o["bootstrap/launcher/release-manifest.json"].digest.clear(); },
       expected(kUnit, "Maintenance service tag inventory", 13)},
      {"an upper-case digit", [](ObjectMap& o) { o["broker/quenfoldbroker.exe"].digest[10] = 'A'; },
       expected(kUnit, "Canonical maintenance service digest", 13)},
      {"a digit that is no hexadecimal", [](ObjectMap& o) { o["bootstrap/launcher/release-manifest.json"].digest[0] = 'g'; },
       expected(kUnit, "Canonical maintenance service digest", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectMap objects = sampleObjects();
    c.change(objects);
    EXPECT_EQ(site([&] { serviceTag(objects); }), c.failure);
  }
}

// ---- The display name as the service control manager keeps it ----

class DisplayNameTag : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    ASSERT_TRUE(manager_.valid());
    service_.reset(CreateServiceW(manager_.get(), L"TaggedSample", L"Tagged", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                  L"\"C:\\Windows\\System32\\sample.exe\"", nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service_.valid()) << GetLastError();
  }
  void TearDown() override {
    service_.reset();
    manager_.reset();
    MachineTest::TearDown();
  }
  ServiceHandle manager_;
  ServiceHandle service_;
};

TEST_F(DisplayNameTag, AcceptsOnlyTheRetainedTagOrAGivenReplacementsTag) {
  const ObjectMap retained = sampleObjects();
  ObjectMap replacement = sampleObjects();
  replacement[""].identity.fileIndexHigh += 1;
  const ObjectMap empty;
  const std::wstring tag = serviceTag(retained);
  const std::wstring newTag = serviceTag(replacement);
  std::wstring upper = tag;
  for (std::size_t i = 29; i < 93; ++i) upper[i] = static_cast<wchar_t>(std::towupper(upper[i]));
  const auto correlation = expected(kUnit, "SCM correlation with retained authenticated product identity", 13);
  struct Case {
    const char* name;
    std::wstring display;
    const ObjectMap* replacement;
    std::optional<AdmissionSite> failure;
  } cases[] = {
      {"the retained tag", tag, nullptr, std::nullopt},
      {"the retained tag, a replacement given", tag, &replacement, std::nullopt},
      {"the replacement's tag", newTag, &replacement, std::nullopt},
      {"the replacement's tag, no replacement", newTag, nullptr, correlation},
      {"the replacement's tag, an empty replacement", newTag, &empty, correlation},
      {"a foreign tag", serviceTag([] {
         ObjectMap other = sampleObjects();
         other[""].identity.volumeSerial = 7;
         return other;
       }()),
       &replacement, correlation},
      {"upper-case digits", upper, nullptr, correlation},
      {"one character more", tag + L"]", &replacement, expected(kUnit, "Exact maintenance service tag length", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startup(service_.get(), SERVICE_DEMAND_START, c.display.c_str());
    EXPECT_EQ(quenfold::testing::stateOf(service_.get()).display, c.display);
    EXPECT_EQ(site([&] { verifyServiceTag(service_.get(), retained, c.replacement); }), c.failure);
  }
}

TEST_F(DisplayNameTag, ReadAndChangeFailuresCarryTheCallsCode) {
  ServiceHandle queryOnly{OpenServiceW(manager_.get(), L"TaggedSample", SERVICE_QUERY_STATUS)};
  ASSERT_TRUE(queryOnly.valid());
  const ObjectMap objects = sampleObjects();
  // Without the right the size probe fails with 5, not with the buffer error.
  EXPECT_EQ(site([&] { verifyServiceTag(queryOnly.get(), objects, nullptr); }),
            expected(kUnit, "Maintenance service tag configuration bound", 13));
  EXPECT_EQ(site([&] { startup(queryOnly.get(), SERVICE_DISABLED, nullptr); }),
            expected(kUnit, "Set authenticated maintenance service startup", ERROR_ACCESS_DENIED));
}

// ---- Quiescence against the running broker stand-in ----

// A provisioned broker service whose image is the broker stand-in, started as the install
// leaves it; the test then acts as the maintenance worker (LocalSystem, session 0).
class BrokerQuiescence : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    pin_ = quenfold::testing::pinOf("publisher");
    pins_ = {pin_};
    installation_ = quenfold::testing::provisionedInstallation(
        machine() / "scratch", fs::path(QUENFOLD_BUILD_DIR) / "QuenfoldBroker", kCache, pins_);
    ASSERT_TRUE(installation_);
  }

  void TearDown() override {
    broker_.reset();
    manager_.reset();
    installation_.reset();
    MachineTest::TearDown();
  }

  fs::path brokerState(const char* name) const {
    fs::create_directories(machine() / "machine" / "broker");
    return machine() / "machine" / "broker" / name;
  }

  // Provisions and starts the broker with `games` games and the fault mode, then becomes the
  // maintenance worker and opens the broker as a maintenance run does.
  void runBroker(int games = 0, const std::string& fault = "") {
    if (games > 0) std::ofstream(brokerState("games")) << games;
    if (!fault.empty()) std::ofstream(brokerState("faults")) << fault;
    {
      auto service = QuenfoldSetupBroker::provision(*installation_, pins_);
      QuenfoldSetupBroker::start(*service, nullptr);
    }
    assumeIdentity("system", 0);
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    broker_.reset(OpenServiceW(manager_.get(), QuenfoldSetupBroker::kServiceName, kBrokerAccess));
    ASSERT_TRUE(broker_.valid()) << GetLastError();
  }

  DWORD state() const { return Detail::status(broker_.get()).dwCurrentState; }

  // How many times the broker saw the quiescence control.
  int controls() const {
    std::ifstream log(brokerState("log"));
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line == "control 200";
    return count;
  }

  static DWORD jobOpenError() {
    Handle job{OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, kBrokerChildrenJob)};
    return job.valid() ? 0 : GetLastError();
  }

  std::string pin_;
  std::vector<std::string_view> pins_;
  std::unique_ptr<QuenfoldSetupInstallation::Installation> installation_;
  ServiceHandle manager_;
  ServiceHandle broker_;
};

// The transaction's road: the tag of the installed inventory, quiescence, DISABLED, the
// replacement's tag written and verified while disabled, AUTO at the end.
TEST_F(BrokerQuiescence, StopsAnIdleBrokerAndCarriesTheTagThroughTheStartTypes) {
  runBroker();
  const Tree installed = scan<ProductionAuthority>(kFolder, false);
  // The first provisioning wrote the tag that maintenance computes from the inventory.
  verifyServiceTag(broker_.get(), installed.objects, nullptr);
  ensureNoGames();  // the broker's own job, empty
  const quenfold::testing::EntryState before = quenfold::testing::stateOf(broker_.get());

  quiesce(broker_.get(), nullptr);
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(controls(), 1);
  EXPECT_EQ(jobOpenError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));  // gone with the broker
  quiesce(broker_.get(), nullptr);  // stopped: accepted without a control
  EXPECT_EQ(controls(), 1);
  SERVICE_STATUS answered{};
  EXPECT_FALSE(ControlService(broker_.get(), kBrokerQuiescenceControl, &answered));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  startup(broker_.get(), SERVICE_DISABLED, nullptr);
  QuenfoldSetupBroker::requireMaintained(broker_.get(), true);
  ObjectMap replacement = installed.objects;
  replacement[""].identity.fileIndexLow += 1;  // a committed replacement has a new root
  const std::wstring newTag = serviceTag(replacement);
  startup(broker_.get(), SERVICE_DISABLED, newTag.c_str());
  verifyServiceTag(broker_.get(), replacement, nullptr);
  verifyServiceTag(broker_.get(), installed.objects, &replacement);  // a resumed run finds either
  EXPECT_EQ(site([&] { verifyServiceTag(broker_.get(), installed.objects, nullptr); }),
            expected(kUnit, "SCM correlation with retained authenticated product identity", 13));
  startup(broker_.get(), SERVICE_AUTO_START, nullptr);
  QuenfoldSetupBroker::requireMaintained(broker_.get(), false);

  quenfold::testing::EntryState after = quenfold::testing::stateOf(broker_.get());
  EXPECT_EQ(after.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(after.display, newTag);
  after.display = before.display;
  EXPECT_EQ(after, before);  // nothing else moved
}

TEST_F(BrokerQuiescence, ARunningGameRefusesAndLeavesTheBrokerRunningAndAutomatic) {
  runBroker(1);
  Handle job{OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, kBrokerChildrenJob)};
  ASSERT_TRUE(job.valid()) << GetLastError();
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  ASSERT_TRUE(QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                        nullptr));
  ASSERT_EQ(accounting.ActiveProcesses, 1u);

  const auto busy = expected(kUnit, "Close the game before maintenance", ERROR_BUSY);
  EXPECT_EQ(site([] { ensureNoGames(); }), busy);
  EXPECT_EQ(site([&] { quiesce(broker_.get(), nullptr); }), busy);
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(quenfold::testing::stateOf(broker_.get()).start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(controls(), 0);
}

TEST_F(BrokerQuiescence, ABrokerThatStaysStopPendingMeetsTheDeadlineThenIsBusy) {
  runBroker(0, "stop-pending");
  // 10 s of polling pass in a fraction of a second.
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "100");
  EXPECT_EQ(site([&] { quiesce(broker_.get(), nullptr); }),
            expected(kUnit, "Broker maintenance quiescence is busy", ERROR_BUSY));
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "1");
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(controls(), 1);
  // Left stop-pending, it is refused before any further control; the manager would refuse
  // one too.
  EXPECT_EQ(site([&] { quiesce(broker_.get(), nullptr); }), expected(kUnit, "Broker lifecycle is busy", ERROR_BUSY));
  SERVICE_STATUS answered{};
  EXPECT_FALSE(ControlService(broker_.get(), kBrokerQuiescenceControl, &answered));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  EXPECT_EQ(answered.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(controls(), 1);
}

TEST_F(BrokerQuiescence, AnEndedParentAbandonsTheWait) {
  runBroker(0, "stop-pending");
  Handle parent = quenfold::testing::sleepingProcess(0);
  ASSERT_TRUE(parent.valid());
  ASSERT_EQ(WaitForSingleObject(parent.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(site([&] { quiesce(broker_.get(), parent.get()); }),
            expected(kInternal, "Maintenance parent exited", ERROR_CANCELLED));
  EXPECT_EQ(controls(), 1);
}

TEST_F(BrokerQuiescence, ABrokerWithoutTheRightsOrAControlItRefusesFailsWithTheCallsCode) {
  runBroker();
  ServiceHandle statusOnly{OpenServiceW(manager_.get(), QuenfoldSetupBroker::kServiceName, SERVICE_QUERY_STATUS)};
  ASSERT_TRUE(statusOnly.valid());
  EXPECT_EQ(site([&] { quiesce(statusOnly.get(), nullptr); }),
            expected(kUnit, "Broker does not accept authenticated maintenance quiescence", ERROR_ACCESS_DENIED));
  ServiceHandle controlOnly{OpenServiceW(manager_.get(), QuenfoldSetupBroker::kServiceName, SERVICE_USER_DEFINED_CONTROL)};
  ASSERT_TRUE(controlOnly.valid());
  EXPECT_EQ(site([&] { quiesce(controlOnly.get(), nullptr); }),
            expected(kInternal, "Read maintenance service status", ERROR_ACCESS_DENIED));
  EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(controls(), 0);
}

// ---- A job of the children job's name that the broker did not make ----

using ChildrenJob = quenfold::testing::MachineTest;

TEST_F(ChildrenJob, OnlyTheBrokersPrivateEmptyJobOrNoneAtAllPasses) {
  const std::wstring broker = L"S-1-5-80-988563179-29107114-3867687446-968027073-942504502";
  const auto unauthenticated = expected(kUnit, "Authenticated broker lifetime for maintenance", 13);
  struct Case {
    const char* name;
    const char* creator;  // null: no job
    std::wstring sddl;    // empty: the creator's default descriptor
    std::optional<AdmissionSite> failure;
  } cases[] = {
      {"no job", nullptr, L"", std::nullopt},
      {"the broker's own descriptor", "service:QuenfoldBroker", L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;" + broker + L")",
       std::nullopt},
      {"made by the player", "player", L"", unauthenticated},
      {"owned by the player, private otherwise", "player", L"D:P(A;;GA;;;SY)", unauthenticated},
      {"LocalSystem's, not protected", "system", L"O:SYG:SYD:(A;;GA;;;SY)", unauthenticated},
      {"LocalSystem's, Users may query", "system", L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x4;;;BU)", unauthenticated},
      {"LocalSystem's, an inherit-only grant", "system", L"O:SYG:SYD:P(A;;GA;;;SY)(A;IO;GA;;;SY)", unauthenticated},
      {"LocalSystem's, a deny for Users", "system", L"O:SYG:SYD:P(D;;GA;;;IU)(A;;GA;;;SY)", std::nullopt},
      {"closed to LocalSystem", "player", L"D:P(A;;GA;;;IU)",
       expected(kUnit, "Read broker lifetime for maintenance", ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle job;
    if (c.creator != nullptr) {
      assumeIdentity(c.creator, std::string(c.creator) == "player" ? 1 : 0);
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      if (!c.sddl.empty()) {
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                         nullptr));
      }
      SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
      job.reset(CreateJobObjectW(&attributes, kBrokerChildrenJob));
      LocalFree(descriptor);
      ASSERT_TRUE(job.valid()) << GetLastError();
    }
    assumeIdentity("system", 0);
    EXPECT_EQ(site([] { ensureNoGames(); }), c.failure);
  }
}

}  // namespace
