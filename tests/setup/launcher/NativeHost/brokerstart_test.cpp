// The broker start client: the wire records and their validity, the resolution exports'
// codes against the broker stand-in running as the service QuenfoldBroker (with its fault
// modes), and the authentication refusals of pipes that are not served by that service
// running its fixed image.
#include "launcher/NativeHost/brokerstart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winsvc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/accounts.h"
#include "internal/process_table.h"
#include "internal/tokens.h"
#include "launcher/NativeHost/managedhost.h"
#include "launcher/NativeHost/setupauthority.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupstorage.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldBrokerStart;

RequestId idOf(std::uint8_t first) {
  RequestId id{};
  id[0] = first;
  return id;
}

Digest digestOf(std::uint8_t first) {
  Digest digest{};
  digest[0] = first;
  return digest;
}

Resolution ready() {
  Resolution r;
  r.status = 1;
  r.requestId = idOf(7);
  r.versionId = "0123456789abcdef0123456789abcdef";
  r.releaseSequence = 12;
  r.manifestDigest = digestOf(9);
  return r;
}

Resolution refusal(std::uint16_t status) {
  Resolution r;
  r.status = status;
  r.requestId = idOf(7);
  return r;
}

// --- Records -------------------------------------------------------------------------------

TEST(BrokerStartRecords, RequestValidityByKind) {
  struct Case {
    StartRequest request;
    bool valid;
    const char* what;
  };
  const Case cases[] = {
      {{idOf(1), 0, {}, 3}, true, "resolve"},
      {{{}, 0, {}, 3}, false, "resolve without request id"},
      {{idOf(1), 1, {}, 3}, false, "resolve with a value"},
      {{idOf(1), 0, digestOf(1), 3}, false, "resolve with a digest"},
      {{idOf(1), 1, digestOf(1), 1}, true, "kind 1"},
      {{idOf(1), 5, digestOf(1), 2}, true, "kind 2"},
      {{idOf(1), 1, digestOf(1), 4}, true, "kind 4"},
      {{idOf(1), 0, digestOf(1), 1}, false, "kind 1 with value 0"},
      {{idOf(1), -1, digestOf(1), 2}, false, "kind 2 with a negative value"},
      {{idOf(1), 1, {}, 4}, false, "kind 4 without digest"},
      {{{}, 1, digestOf(1), 1}, false, "kind 1 without request id"},
      {{idOf(1), 0, {}, 0}, false, "kind 0"},
      {{idOf(1), 1, digestOf(1), 5}, false, "kind 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validRequest(c.request), c.valid) << c.what;
    EXPECT_EQ(encodeRequest(c.request).has_value(), c.valid) << c.what;
  }
}

TEST(BrokerStartRecords, ResolutionValidityByStatus) {
  auto with = [](Resolution r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    Resolution resolution;
    bool valid;
    const char* what;
  };
  const Case cases[] = {
      {ready(), true, "ready"},
      {refusal(2), true, "status 2"},
      {refusal(3), true, "status 3"},
      {refusal(4), true, "status 4"},
      {refusal(0), false, "status 0"},
      {refusal(5), false, "status 5"},
      {with(ready(), [](Resolution& r) { r.requestId = {}; }), false, "no request id"},
      {with(ready(), [](Resolution& r) { r.versionId[5] = 'A'; }), false, "upper-case version id"},
      {with(ready(), [](Resolution& r) { r.versionId[5] = 'g'; }), false, "non-hex version id"},
      {with(ready(), [](Resolution& r) { r.versionId.pop_back(); }), false, "31-character version id"},
      {with(ready(), [](Resolution& r) { r.releaseSequence = 0; }), false, "release sequence 0"},
      {with(ready(), [](Resolution& r) { r.manifestDigest = {}; }), false, "zero manifest digest"},
      {with(refusal(2), [](Resolution& r) { r.versionId = "0"; }), false, "refusal with a version id"},
      {with(refusal(3), [](Resolution& r) { r.releaseSequence = 1; }), false, "refusal with a sequence"},
      {with(refusal(4), [](Resolution& r) { r.manifestDigest = digestOf(1); }), false, "refusal with a digest"},
      {with(refusal(2), [](Resolution& r) { r.requestId = {}; }), false, "refusal without request id"},
  };
  for (const Case& c : cases) EXPECT_EQ(validResolution(c.resolution), c.valid) << c.what;
}

TEST(BrokerStartRecords, RequestLayout) {
  StartRequest request{idOf(0xAB), 0, {}, 3};
  request.requestId[15] = 0xCD;
  const auto bytes = encodeRequest(request);
  ASSERT_TRUE(bytes);
  std::array<std::uint8_t, 72> expected{};
  std::memcpy(expected.data(), "QFBSTART", 8);
  expected[8] = 1;
  expected[10] = 3;
  expected[16] = 0xAB;
  expected[31] = 0xCD;
  EXPECT_EQ(*bytes, expected);

  StartRequest other{idOf(1), 0x0102030405060708, digestOf(0xEE), 2};
  const auto otherBytes = encodeRequest(other);
  ASSERT_TRUE(otherBytes);
  EXPECT_EQ((*otherBytes)[10], 2);
  const std::uint8_t value[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(otherBytes->data() + 32, value, 8), 0);
  EXPECT_EQ((*otherBytes)[40], 0xEE);
}

TEST(BrokerStartRecords, ResolutionRoundTripAndAcknowledgementForm) {
  Resolution r = ready();
  r.releaseSequence = 0x0102030405060708;
  const auto bytes = encodeResolution(r, false);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::memcmp(bytes->data(), "QFBLRES1", 8), 0);
  EXPECT_EQ((*bytes)[8], 1);
  EXPECT_EQ((*bytes)[10], 1);
  EXPECT_EQ((*bytes)[16], 7);
  EXPECT_EQ(std::string(bytes->begin() + 32, bytes->begin() + 64), r.versionId);
  EXPECT_EQ((*bytes)[64], 8);
  EXPECT_EQ((*bytes)[71], 1);
  EXPECT_EQ((*bytes)[72], 9);

  const auto decoded = decodeResolution(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->status, r.status);
  EXPECT_EQ(decoded->requestId, r.requestId);
  EXPECT_EQ(decoded->versionId, r.versionId);
  EXPECT_EQ(decoded->releaseSequence, r.releaseSequence);
  EXPECT_EQ(decoded->manifestDigest, r.manifestDigest);

  const auto ack = encodeResolution(r, true);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::memcmp(ack->data(), "QFBLACK1", 8), 0);
  EXPECT_TRUE(std::equal(ack->begin() + 8, ack->end(), bytes->begin() + 8));
  // The acknowledgement form is not a resolution.
  EXPECT_FALSE(decodeResolution(*ack));

  for (std::uint16_t status : {2, 3, 4}) {
    const auto refused = encodeResolution(refusal(status), false);
    ASSERT_TRUE(refused) << status;
    const auto back = decodeResolution(*refused);
    ASSERT_TRUE(back) << status;
    EXPECT_EQ(back->status, status);
    EXPECT_TRUE(back->versionId.empty());
    EXPECT_FALSE(encodeResolution(refusal(status), true)) << "acknowledging status " << status;
  }
  Resolution invalid = ready();
  invalid.releaseSequence = 0;
  EXPECT_FALSE(encodeResolution(invalid, false));
}

TEST(BrokerStartRecords, DecodeRefusesMalformedRecords) {
  const auto good = *encodeResolution(ready(), false);
  const auto refused = *encodeResolution(refusal(2), false);
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* what;
  };
  auto changed = [](auto bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  const Case cases[] = {
      {shorter, "103 bytes"},
      {longer, "105 bytes"},
      {changed(good, 7, '2'), "other magic"},
      {changed(good, 8, 2), "version 2"},
      {changed(good, 9, 1), "version 257"},
      {changed(good, 12, 1), "reserved word"},
      {changed(good, 15, 1), "reserved word, high byte"},
      {changed(good, 40, 'C'), "upper-case version id"},
      {changed(good, 10, 5), "status 5"},
      {changed(refused, 32, '0'), "refusal with version bytes"},
      {changed(refused, 63, 1), "refusal with a last version byte"},
      {changed(refused, 64, 1), "refusal with a sequence"},
      {changed(refused, 103, 1), "refusal with a digest"},
  };
  for (const Case& c : cases) EXPECT_FALSE(decodeResolution(c.bytes)) << c.what;
  std::vector<std::uint8_t> noId(good.begin(), good.end());
  std::fill(noId.begin() + 16, noId.begin() + 32, 0);
  EXPECT_FALSE(decodeResolution(noId)) << "zero request id";
}

TEST(BrokerStartRecords, LittleEndianStoreStaysInsideItsBuffer) {
  std::array<std::uint8_t, 10> buffer{};
  storeLittleEndian(buffer, 2, 4, 0xAABBCCDD);
  EXPECT_EQ(buffer[2], 0xDD);
  EXPECT_EQ(buffer[5], 0xAA);
  EXPECT_EQ(buffer[6], 0);
  EXPECT_THROW(storeLittleEndian(buffer, 8, 4, 1), std::out_of_range);
  EXPECT_THROW(storeLittleEndian(buffer, 11, 0, 1), std::out_of_range);
}

TEST(BrokerStartRecords, EmptyLeaseRefusesAccess) {
  ResolutionLease lease;
  try {
    lease.resolution();
    ADD_FAILURE();
  } catch (const std::logic_error& failure) {
    EXPECT_STREQ(failure.what(), "Resolution lease was moved");
  }
  ResolutionLease unadmitted(std::make_unique<LeaseState>());
  try {
    unadmitted.peer();
    ADD_FAILURE();
  } catch (const std::logic_error& failure) {
    EXPECT_STREQ(failure.what(), "Resolution has no admitted broker peer");
  }
  EXPECT_THROW(acknowledge(unadmitted), std::logic_error);
}

TEST(BrokerStartRecords, ResolveChecksItsPolicyBeforeConnecting) {
  const std::string pin(64, 'A');
  const std::string lower(64, 'a');
  const std::string_view pins[] = {pin};
  const std::string_view lowerPins[] = {lower};
  const std::vector<std::string_view> seventeen(17, pin);
  struct Case {
    RequestId id;
    Pins pins;
    const char* message;
  };
  const Case cases[] = {
      {{}, pins, "Invalid launcher resolution policy"},
      {idOf(1), {}, "Invalid launcher resolution policy"},
      {idOf(1), seventeen, "Invalid launcher resolution policy"},
      {idOf(1), lowerPins, "Invalid compiled broker publisher"},
  };
  for (const Case& c : cases) {
    try {
      resolve(c.id, c.pins, nullptr);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& failure) {
      EXPECT_STREQ(failure.what(), c.message);
    }
  }
}

// --- The broker service --------------------------------------------------------------------

constexpr const char* kImage = "C:\\Program Files\\Quenfold\\broker\\QuenfoldBroker.exe";

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

struct Sc {
  SC_HANDLE h = nullptr;
  explicit Sc(SC_HANDLE v = nullptr) : h(v) {}
  Sc(const Sc&) = delete;
  ~Sc() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

PSECURITY_DESCRIPTOR descriptorOf(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  return descriptor;
}

// A sealed directory as the installation creates it.
void sealedDirectory(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = descriptorOf(QuenfoldSetupStorage::sealedSddl());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  ASSERT_TRUE(CreateDirectoryW(wide(path).c_str(), &attributes)) << path << ": " << GetLastError();
  LocalFree(descriptor);
}

// The build's signed broker stand-in, written through the stand-in as a sealed file.
void sealedImage(const std::string& path) {
  const std::string bytes = quenfold::testing::readBytes(fs::path(QUENFOLD_BUILD_DIR) / "QuenfoldBroker");
  PSECURITY_DESCRIPTOR descriptor = descriptorOf(std::wstring(L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;") +
                                                 QuenfoldSetupStorage::kBrokerServiceSid + L")(A;;FRFX;;;BA)(A;;FRFX;;;BU)");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
  LocalFree(descriptor);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

SERVICE_STATUS_PROCESS statusOf(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS out{};
  DWORD needed = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&out), sizeof out, &needed);
  return out;
}

template <class Done>
bool waitUntil(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class BrokerStartTest : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    pin_ = quenfold::testing::pinOf("publisher");
    quenfold::testing::assumeIdentity("system", 0);
    sealedDirectory("C:\\Program Files\\Quenfold");
    sealedDirectory("C:\\Program Files\\Quenfold\\broker");
    sealedImage(kImage);
  }

  void TearDown() override {
    QuenfoldSetupAuthority::deactivate();
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    if (service_ != nullptr) {
      const DWORD pid = statusOf(service_).dwProcessId;
      if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
      CloseServiceHandle(service_);
    }
    MachineTest::TearDown();
  }

  // The broker entry as provisioning leaves it: own process, LocalSystem, automatic start,
  // unrestricted service SID, the five privileges, the final protected descriptor.
  void createService(const std::string& image = kImage) {
    Sc scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    const std::wstring command = L"\"" + wide(image) + L"\"";
    service_ = CreateServiceW(scm.h, L"QuenfoldBroker", L"Quenfold Protection Service [test]", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                              nullptr, nullptr, nullptr, L"LocalSystem", nullptr);
    ASSERT_NE(service_, nullptr) << GetLastError();
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_SERVICE_SID_INFO, &sid));
    SERVICE_REQUIRED_PRIVILEGES_INFOW privileges{const_cast<LPWSTR>(
        L"SeChangeNotifyPrivilege\0SeImpersonatePrivilege\0SeTcbPrivilege\0SeIncreaseQuotaPrivilege\0"
        L"SeAssignPrimaryTokenPrivilege\0")};
    ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &privileges));
    PSECURITY_DESCRIPTOR final = descriptorOf(QuenfoldSetupBroker::kFinalProfileSddl);
    ASSERT_TRUE(SetServiceObjectSecurity(service_, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, final));
    LocalFree(final);
  }

  void setFaults(const std::string& faults) {
    quenfold::testing::writeBytes(machine() / "machine" / "broker" / "faults", faults + "\n");
  }

  // Starts the service and waits until its process runs (RUNNING, or START_PENDING with a
  // process for the fault that never reports running).
  // The pipe is awaited too unless the broker serves none that a client could take.
  void startService(bool servesPipe = true) {
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(waitUntil([&] {
      const auto now = statusOf(service_);
      return now.dwCurrentState == SERVICE_RUNNING || (now.dwCurrentState == SERVICE_START_PENDING && now.dwProcessId != 0);
    }));
    if (servesPipe) {
      ASSERT_TRUE(waitUntil([] { return WaitNamedPipeW(kStartPipe, 0) != FALSE; }));
    }
  }

  void stopService() {
    const DWORD pid = statusOf(service_).dwProcessId;
    if (pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return statusOf(service_).dwCurrentState == SERVICE_STOPPED; }));
  }

  // Activates the authority for an install by the player and provisions (with nothing to do).
  void activateAsPlayer(bool provision = true) {
    quenfold::testing::assumeIdentity("player");
    const std::string_view pins[] = {pin_};
    QuenfoldSetupAuthority::activate(1, [](HANDLE) {}, pins);
    if (provision) {
      ASSERT_EQ(QuenfoldSetupProvisionV1(nullptr), 0u);
    }
  }

  std::vector<std::string> brokerLog() const {
    std::ifstream in(machine() / "machine" / "broker" / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The log's lines that begin with `word`.
  std::vector<std::string> logged(const std::string& word) const {
    std::vector<std::string> out;
    for (const std::string& line : brokerLog())
      if (line.rfind(word + " ", 0) == 0) out.push_back(line.substr(word.size() + 1));
    return out;
  }

  // Waits until the broker has logged a line beginning with `word`.
  bool awaitLogged(const std::string& word) const {
    return waitUntil([&] { return !logged(word).empty(); });
  }

  // Starts a program of the build as `identity` in `session`, without waiting for it.
  void startProgram(const std::string& program, const std::string& identity, DWORD session) {
    const std::string path = (fs::path(QUENFOLD_BUILD_DIR) / program).string();
    auto token = standin::identityToken(identity, session);
    ASSERT_TRUE(token);
    const pid_t child = ::fork();
    if (child == 0) {
      standin::recordProcessToken(standin::selfKey(), *token, path);
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    started_.push_back(child);
    ASSERT_TRUE(waitUntil([] { return WaitNamedPipeW(kStartPipe, 0) != FALSE; }));
  }

  std::string pin_;
  SC_HANDLE service_ = nullptr;
  std::vector<pid_t> started_;
};

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool allZero(const std::array<std::uint8_t, 104>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST_F(BrokerStartTest, ExportsAnswerOnlyWhenProvisionedForAnInstall) {
  createService();
  startService();
  std::array<std::uint8_t, 104> out;
  out.fill(0x55);
  EXPECT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 5023u);
  EXPECT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 104, 1), 5023u);

  quenfold::testing::assumeIdentity("player");
  const std::string_view pins[] = {pin_};
  QuenfoldSetupAuthority::activate(2, [](HANDLE) {}, pins);
  EXPECT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 5023u);
  QuenfoldSetupAuthority::deactivate();

  activateAsPlayer(false);
  EXPECT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 5023u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x55; })) << "output untouched";
  ASSERT_EQ(QuenfoldSetupProvisionV1(nullptr), 0u);
  EXPECT_EQ(QuenfoldSetupResolveV1(nullptr, 104, nullptr), 87u);
  EXPECT_EQ(QuenfoldSetupResolveV1(out.data(), 103, nullptr), 87u);
  EXPECT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 104, 1), 5023u) << "nothing pending";
  EXPECT_TRUE(logged("request").empty());
}

TEST_F(BrokerStartTest, ResolvesHoldsAndConfirmsOneLaunchLease) {
  createService();
  startService();
  activateAsPlayer();
  std::array<std::uint8_t, 104> out{};
  ASSERT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 0u);
  const auto resolution = decodeResolution(out);
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->status, 1);
  EXPECT_EQ(resolution->versionId, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(resolution->releaseSequence, 12);
  ASSERT_EQ(logged("request"), std::vector<std::string>{hex(out.data() + 16, 16)});

  // One lease at a time: the second call answers 170 with a zeroed output.
  std::array<std::uint8_t, 104> second;
  second.fill(0x55);
  EXPECT_EQ(QuenfoldSetupResolveV1(second.data(), 104, nullptr), 170u);
  EXPECT_TRUE(allZero(second));

  // A record changed in one byte is not the pending one; the lease stays.
  auto changed = out;
  changed[100] ^= 1;
  EXPECT_EQ(QuenfoldSetupResolveFinishV1(changed.data(), 104, 1), 13u);
  EXPECT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 104, 2), 87u);
  EXPECT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 103, 1), 87u);
  EXPECT_EQ(QuenfoldSetupResolveFinishV1(nullptr, 104, 1), 87u);
  EXPECT_TRUE(logged("ack").empty());
  EXPECT_TRUE(logged("closed").empty());

  ASSERT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 104, 1), 0u);
  ASSERT_TRUE(awaitLogged("ack"));
  // The acknowledgement is the resolution with the other magic.
  auto expected = out;
  std::memcpy(expected.data(), "QFBLACK1", 8);
  EXPECT_EQ(logged("ack"), std::vector<std::string>{hex(expected.data(), 104)});
  EXPECT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 104, 1), 5023u);

  // Once finished, a new lease may be taken.
  EXPECT_EQ(QuenfoldSetupResolveV1(second.data(), 104, nullptr), 0u);
  EXPECT_EQ(logged("request").size(), 2u);
}

TEST_F(BrokerStartTest, DroppedLeasesCloseWithoutAcknowledgement) {
  createService();
  startService();
  activateAsPlayer();
  std::array<std::uint8_t, 104> out{};
  ASSERT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 0u);
  ASSERT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 104, 0), 0u);
  ASSERT_TRUE(awaitLogged("closed"));
  EXPECT_EQ(logged("closed"), std::vector<std::string>{"0"});

  // A lease still pending when the managed Setup returns goes with the authority.
  ASSERT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 0u);
  QuenfoldSetupAuthority::deactivate();
  ASSERT_TRUE(waitUntil([&] { return logged("closed").size() == 2; }));
  EXPECT_TRUE(logged("ack").empty());
}

TEST_F(BrokerStartTest, ConfirmingAfterTheBrokerExitedFailsAndDropsTheLease) {
  createService();
  startService();
  activateAsPlayer();
  std::array<std::uint8_t, 104> out{};
  ASSERT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 0u);
  stopService();
  EXPECT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 104, 1), 109u);
  EXPECT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 104, 1), 5023u) << "nothing stays pending";
}

TEST_F(BrokerStartTest, EachBrokerFaultHasItsCode) {
  createService();
  struct Case {
    const char* faults;
    std::uint32_t code;
    bool requested;  // whether the request reached the broker
  };
  const Case cases[] = {
      {"status3", 170, true},     {"status2", 5, true},      {"status4", 5, true},     {"short", 109, true},
      {"long", 13, true},         {"wrong-id", 13, true},    {"upper-case", 13, true}, {"no-pipe", 2, false},
      {"start-pending", 5, false}, {"stop 1067", 2, false},
  };
  activateAsPlayer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    fs::remove(machine() / "machine" / "broker" / "log");
    setFaults(c.faults);
    if (std::string(c.faults).rfind("stop", 0) == 0) {
      ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
      ASSERT_TRUE(waitUntil([&] { return statusOf(service_).dwCurrentState == SERVICE_STOPPED; }));
      EXPECT_EQ(statusOf(service_).dwWin32ExitCode, 1067u);
    } else {
      startService(std::string(c.faults) != "no-pipe");
    }
    std::array<std::uint8_t, 104> out;
    out.fill(0x55);
    EXPECT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), c.code);
    EXPECT_TRUE(allZero(out));
    EXPECT_EQ(logged("request").size(), c.requested ? 1u : 0u);
    // Nothing is pending after a failure: a finish call has nothing to end.
    EXPECT_EQ(QuenfoldSetupResolveFinishV1(out.data(), 104, 0), 5023u);
    if (c.requested && c.code != 109) {
      EXPECT_TRUE(awaitLogged("closed")) << "the connection is released at once";
    }
    stopService();
  }
}

TEST_F(BrokerStartTest, ASignalledCancellationSendsNothing) {
  createService();
  startService();
  activateAsPlayer();
  HANDLE cancel = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  std::array<std::uint8_t, 104> out{};
  EXPECT_EQ(QuenfoldSetupResolveV1(out.data(), 104, cancel), 995u);
  CloseHandle(cancel);
  EXPECT_TRUE(logged("request").empty());
  EXPECT_TRUE(logged("refused").empty());
}

TEST_F(BrokerStartTest, ABusyPipeMissesTheConnectionDeadline) {
  createService();
  setFaults("busy");
  startService(false);
  ASSERT_TRUE(waitUntil([&] { return !brokerLog().empty(); }));
  ASSERT_EQ(brokerLog(), std::vector<std::string>{"busy"});
  activateAsPlayer();
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "20");
  std::array<std::uint8_t, 104> out{};
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 1460u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST_F(BrokerStartTest, ASilentBrokerMissesTheExchangeDeadline) {
  createService();
  setFaults("silent");
  startService();
  activateAsPlayer();
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "200");
  std::array<std::uint8_t, 104> out{};
  EXPECT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 1460u);
  // The client gives up on the machine clock; the broker logs the request when it gets to it.
  ASSERT_TRUE(awaitLogged("request"));
  EXPECT_EQ(logged("request").size(), 1u);
}

// The managed Setup's plans call the exports as the real managed Setup would.
TEST_F(BrokerStartTest, TheManagedSetupResolvesAndConfirmsThroughThePlans) {
  createService();
  startService();
  activateAsPlayer();
  const fs::path cache = machine() / "c" / "cache";
  fs::create_directories(cache);
  fs::copy_file(QUENFOLD_HOSTFXR, cache / "hostfxr.dll");
  auto run = [&](const std::string& plan) {
    std::ofstream(cache / "Quenfold.Setup.dll", std::ios::trunc) << plan;
    std::wstring argument = L"C:\\cache\\Quenfold.Setup.dll";
    wchar_t* argv[] = {argument.data(), nullptr};
    const wchar_t* stage = L"";
    const int code = runManaged(L"C:\\Setup\\Quenfold.Setup.exe", L"C:\\cache", 1, argv, stage);
    std::ifstream in(machine() / "machine" / "managed" / "transcript.json");
    return std::make_pair(code, nlohmann::json::parse(in)["threads"][0]);
  };

  // The default plan: provision, resolve, confirm, exit 0.
  const auto [exitCode, steps] = run("not a plan");
  EXPECT_EQ(exitCode, 0);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["export"], "QuenfoldSetupProvisionV1");
  EXPECT_EQ(steps[1]["export"], "QuenfoldSetupResolveV1");
  EXPECT_EQ(steps[2]["export"], "QuenfoldSetupResolveFinishV1");
  for (const auto& step : steps) EXPECT_EQ(step["code"], 0) << step.dump();
  ASSERT_TRUE(awaitLogged("ack"));
  const std::string record = steps[1]["buffer"];
  EXPECT_EQ(logged("ack")[0].substr(16), record.substr(16));

  const nlohmann::json plan = {
      {"exit", 3},
      {"threads",
       {{{{"export", "QuenfoldSetupResolveV1"}, {"size", 103}},
         {{"export", "QuenfoldSetupResolveV1"}},
         {{"export", "QuenfoldSetupResolveV1"}},
         {{"export", "QuenfoldSetupResolveFinishV1"}, {"record", "changed"}},
         {{"export", "QuenfoldSetupResolveFinishV1"}, {"record", "null"}},
         {{"export", "QuenfoldSetupResolveFinishV1"}, {"commit", 0}}}}}};
  const auto [planExit, planSteps] = run(plan.dump());
  EXPECT_EQ(planExit, 3);
  std::vector<std::uint32_t> codes;
  for (const auto& step : planSteps) codes.push_back(step["code"]);
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{87, 0, 170, 13, 87, 0}));
  EXPECT_EQ(planSteps[2]["buffer"], std::string(208, '0'));
  ASSERT_TRUE(awaitLogged("closed"));
  EXPECT_EQ(logged("ack").size(), 1u);
}

// --- Authentication refusals ---------------------------------------------------------------

class BrokerAuthenticationTest : public BrokerStartTest {
 protected:
  // Opens the start pipe as the resolution client does. The broker puts up its next instance
  // only after a client has taken the last one, so a client in between finds every instance
  // busy (231); like the product's client it waits for one, bounded, and opens again.
  static QuenfoldLauncher::Handle openStartPipe() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      HANDLE raw = CreateFileW(kStartPipe, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_READ_DATA | FILE_WRITE_DATA, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      if (raw != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= until)
        return QuenfoldLauncher::Handle{raw};
      WaitNamedPipeW(kStartPipe, 1000);
    }
  }

  // Opens the start pipe and authenticates its server.
  std::string refusal() {
    QuenfoldLauncher::Handle pipe = openStartPipe();
    if (!pipe.valid()) return "start pipe not opened: " + std::to_string(GetLastError());
    const std::string_view pins[] = {pin_};
    try {
      authenticateBroker(pipe.get(), pins);
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "accepted";
  }
};

TEST_F(BrokerAuthenticationTest, TheRunningServiceIsAdmittedWithItsObjectsPinned) {
  createService();
  startService();
  quenfold::testing::assumeIdentity("player");
  QuenfoldLauncher::Handle pipe = openStartPipe();
  ASSERT_TRUE(pipe.valid()) << GetLastError();
  const std::string_view pins[] = {pin_};
  AuthenticatedBroker broker = authenticateBroker(pipe.get(), pins);
  EXPECT_EQ(broker.processId, statusOf(service_).dwProcessId);
  ASSERT_EQ(broker.broker->pinned.size(), 5u);
  using QuenfoldMachineStorage::ObjectRole;
  EXPECT_EQ(broker.broker->roles,
            (std::vector<ObjectRole>{ObjectRole::Administered, ObjectRole::Administered, ObjectRole::SealedDirectory,
                                     ObjectRole::SealedDirectory, ObjectRole::SealedFile}));
  // While pinned, the image cannot be opened for deletion; once released, it can.
  quenfold::testing::assumeIdentity("system", 0);
  auto openForDelete = [] {
    return QuenfoldLauncher::Handle{CreateFileW(L"C:\\Program Files\\Quenfold\\broker\\QuenfoldBroker.exe", DELETE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr)};
  };
  EXPECT_FALSE(openForDelete().valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  broker = AuthenticatedBroker{};
  EXPECT_TRUE(openForDelete().valid()) << GetLastError();
}

TEST_F(BrokerAuthenticationTest, APipeServedByAnotherProcessIsRefused) {
  createService();
  setFaults("no-pipe");
  startService(false);
  startProgram("broker_impostor", "system", 0);
  quenfold::testing::assumeIdentity("player");
  EXPECT_EQ(refusal(), "Connected peer is not the fixed running broker service.");

  activateAsPlayer();
  std::array<std::uint8_t, 104> out{};
  EXPECT_EQ(QuenfoldSetupResolveV1(out.data(), 104, nullptr), 5u);
}

TEST_F(BrokerAuthenticationTest, APipeServedOutsideSessionZeroIsRefusedBeforeTheScm) {
  startProgram("broker_impostor", "system", 1);
  quenfold::testing::assumeIdentity("player");
  // No service exists at all: the refusal comes before the SCM is asked.
  EXPECT_EQ(refusal(), "Broker channel must originate from a separate service process.");
}

TEST_F(BrokerAuthenticationTest, TheServiceRunningAnotherImageIsRefused) {
  const std::string copy = "C:\\ProgramData\\QuenfoldBroker.exe";
  sealedImage(copy);
  createService(copy);
  startService();
  quenfold::testing::assumeIdentity("player");
  EXPECT_EQ(refusal(), "Connected peer is not the fixed running broker service.");

  // The entry changed back to the fixed path while the copy runs: the process gives it away.
  quenfold::testing::assumeIdentity("system", 0);
  const std::wstring fixed = L"\"" + wide(kImage) + L"\"";
  ASSERT_TRUE(ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, fixed.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  quenfold::testing::assumeIdentity("player");
  EXPECT_EQ(refusal(), "Broker process image differs from protected SCM path.");
}

TEST_F(BrokerAuthenticationTest, TheRunningEntryMustKeepItsFixedDefinition) {
  createService();
  startService();
  const std::wstring fixed = L"\"" + wide(kImage) + L"\"";
  auto commandLine = [&](const std::wstring& text) {
    return [&, text] {
      ASSERT_TRUE(ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, text.c_str(),
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    };
  };
  auto sidType = [&](DWORD type) {
    return [&, type] {
      SERVICE_SID_INFO sid{type};
      ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_SERVICE_SID_INFO, &sid));
    };
  };
  auto privileges = [&](const wchar_t* list) {
    return [&, list] {
      SERVICE_REQUIRED_PRIVILEGES_INFOW info{const_cast<LPWSTR>(list)};
      ASSERT_TRUE(ChangeServiceConfig2W(service_, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &info));
    };
  };
  auto descriptor = [&](const wchar_t* sddl) {
    return [&, sddl] {
      PSECURITY_DESCRIPTOR d = descriptorOf(sddl);
      ASSERT_TRUE(SetServiceObjectSecurity(service_, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, d));
      LocalFree(d);
    };
  };
  const wchar_t* five =
      L"SeChangeNotifyPrivilege\0SeImpersonatePrivilege\0SeTcbPrivilege\0SeIncreaseQuotaPrivilege\0"
      L"SeAssignPrimaryTokenPrivilege\0";
  struct Case {
    std::function<void()> change;
    std::function<void()> restore;
    const char* refusal;
  };
  const Case cases[] = {
      {commandLine(wide(kImage)), commandLine(fixed), "Connected peer is not the fixed running broker service."},
      {commandLine(fixed + L" --debug"), commandLine(fixed), "Connected peer is not the fixed running broker service."},
      // Letter case is not part of the path's identity.
      {commandLine(L"\"C:\\PROGRAM FILES\\quenfold\\BROKER\\QuenfoldBroker.exe\""), commandLine(fixed), "accepted"},
      {sidType(SERVICE_SID_TYPE_NONE), sidType(SERVICE_SID_TYPE_UNRESTRICTED),
       "Connected peer is not the fixed running broker service."},
      {privileges(L"SeChangeNotifyPrivilege\0SeImpersonatePrivilege\0SeTcbPrivilege\0SeIncreaseQuotaPrivilege\0"),
       privileges(five), "Broker SCM privilege allowlist differs from the fixed policy."},
      {descriptor(QuenfoldSetupBroker::kCreationProfileSddl), descriptor(QuenfoldSetupBroker::kFinalProfileSddl),
       "Broker SCM configuration authority is not protected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    quenfold::testing::assumeIdentity("system", 0);
    c.change();
    quenfold::testing::assumeIdentity("player");
    EXPECT_EQ(refusal(), c.refusal);
    quenfold::testing::assumeIdentity("system", 0);
    c.restore();
    quenfold::testing::assumeIdentity("player");
    EXPECT_EQ(refusal(), "accepted");
  }
}

TEST_F(BrokerAuthenticationTest, TheImageAndItsFoldersMustBePhysicalAndSingleLink) {
  createService();
  startService();
  quenfold::testing::assumeIdentity("player");
  // A second name of the image.
  const fs::path image = quenfold::testing::onDriveC(machine(), kImage);
  const fs::path alias = quenfold::testing::onDriveC(machine(), "C:\\ProgramData\\alias.exe");
  ASSERT_EQ(::link(image.c_str(), alias.c_str()), 0);
  EXPECT_EQ(refusal(), "Broker ancestry must be physical and single-link.");
  fs::remove(alias);
  EXPECT_EQ(refusal(), "accepted");
  // The image's folder replaced by a junction to the same files.
  const fs::path folder = image.parent_path();
  fs::rename(folder, folder.parent_path() / "real");
  fs::create_directory_symlink(folder.parent_path() / "real", folder);
  EXPECT_EQ(refusal(), "Broker ancestry must be physical and single-link.");
}

TEST_F(BrokerAuthenticationTest, ABrokerFolderNotSealedIsRefused) {
  createService();
  startService();
  // Users may write to the broker's folder.
  PSECURITY_DESCRIPTOR open = descriptorOf(L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)");
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorDacl(open, &present, &dacl, &defaulted);
  HANDLE folder = CreateFileW(L"C:\\Program Files\\Quenfold\\broker", WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(folder);
  LocalFree(open);
  quenfold::testing::assumeIdentity("player");
  EXPECT_EQ(refusal(), "Broker ancestry authority refused.");
}

}  // namespace
