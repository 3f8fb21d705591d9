// The purge's service operations against the service control manager stand-in: the broker's
// authenticated stop and removal (also while another holder keeps it marked for deletion), the
// world services bound to the recorded manifest, the proofs of absence and the configuration
// digest. Each runs on both answers Windows gives for a service marked for deletion: the open
// refused with 1072, or the open granted and 1072 from the next change, delete or control.
#include "launcher/NativeHost/uninstall/purge_services.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupinstallation.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherhandle.h"
#include "src/client/launchertext.h"
#include "support/check_sites.h"
#include "support/identity.h"
#include "support/installation_cache.h"
#include "support/machine_fixture.h"
#include "support/release_manifest.h"
#include "support/service_entry.h"
#include "support/signing.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldFullPurgeNative;
using QuenfoldFullPurge::Outcome;
using QuenfoldLauncher::ServiceHandle;
using QuenfoldSetupMaintenance::ObjectMap;
using quenfold::testing::assumeIdentity;
using quenfold::testing::checkSite;

const std::string kUnit = "setup/launcher/NativeHost/uninstall/purge_services.cpp";
const std::wstring kFolder = L"C:\\Program Files\\Quenfold";
const std::wstring kCache = L"C:\\Program Files\\QuenfoldSetup\\runtime\\{6B29FC40-CA47-1067-B31D-00DD010662DA}";
const std::string kManifestKey = "worlds/drune-local-test/release-manifest.json";

// Where a call failed: the kind of failure, its site and its code; empty when it returned.
struct Refusal {
  std::string kind;
  std::string file;
  std::int32_t line = 0;
  int code = 0;
  bool operator==(const Refusal&) const = default;
};
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.kind << " " << r.file << ":" << r.line << " (" << r.code << ")"; }

Refusal refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const PredicateFailure& failure) {
    return {"predicate", failure.file, failure.line, failure.code().value()};
  } catch (const QuenfoldSetupMaintenance::Detail::AdmissionFailure& failure) {
    return {"admission", failure.file, failure.line, failure.code().value()};
  }
  return {};
}
Refusal predicate(const char* check, int code = 13) {
  const auto site = checkSite(kUnit, check);
  return {"predicate", site.file, site.line, code};
}
Refusal admission(const char* check, int code) {
  const auto site = checkSite(kUnit, check);
  return {"admission", site.file, site.line, code};
}

std::string utf16Digest(const std::wstring& text) {
  std::string bytes;
  for (wchar_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  return quenfold::testing::sha256Hex(bytes);
}

class ServiceFixture : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (markedOpens()) quenfold::testing::setMachineSetting(machine(), "service-marked-opens", "1");
  }
  // Whether the machine still opens a service marked for deletion.
  virtual bool markedOpens() const { return false; }
  void TearDown() override {
    manager_.reset();
    installation_.reset();
    MachineTest::TearDown();
  }

  void connect() {
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    ASSERT_TRUE(manager_.valid()) << GetLastError();
  }
  ServiceHandle open(const wchar_t* name, DWORD access = SERVICE_QUERY_STATUS) const {
    return ServiceHandle{OpenServiceW(manager_.get(), name, access)};
  }

  // The product installed with its broker stand-in running, then this process becomes the
  // purge worker (LocalSystem, session 0) holding the product root's inventory.
  void installBroker() {
    pin_ = quenfold::testing::pinOf("publisher");
    pins_ = {pin_};
    installation_ = quenfold::testing::provisionedInstallation(
        machine() / "scratch", fs::path(QUENFOLD_BUILD_DIR) / "QuenfoldBroker", kCache, pins_);
    ASSERT_TRUE(installation_);
    startBroker();
    assumeIdentity("system", 0);
    connect();
    objects_ = QuenfoldSetupMaintenance::scan<QuenfoldSetupMaintenance::ProductionAuthority>(kFolder, false).objects;
    scope_.productRoot = kFolder;
    scope_.productInventory = &objects_;
    scope_.pins = pins_;
  }
  void startBroker() {
    auto service = QuenfoldSetupBroker::provision(*installation_, pins_);
    QuenfoldSetupBroker::start(*service, nullptr);
  }

  DWORD brokerProcessId() const {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    const ServiceHandle broker = open(QuenfoldSetupBroker::kServiceName);
    EXPECT_TRUE(QueryServiceStatusEx(broker.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                     &needed))
        << GetLastError();
    return status.dwProcessId;
  }
  DWORD brokerState() const {
    SERVICE_STATUS status{};
    const ServiceHandle broker = open(QuenfoldSetupBroker::kServiceName);
    EXPECT_TRUE(QueryServiceStatus(broker.get(), &status)) << GetLastError();
    return status.dwCurrentState;
  }
  // How many times the broker saw the quiescence control.
  int controls() const {
    std::ifstream log(machine() / "machine" / "broker" / "log");
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line == "control 200";
    return count;
  }

  // A world service entry exactly as the installation leaves it, bound to `digest`.
  void createWorld(bool tls, const std::string& digest) {
    const std::wstring name = tls ? L"QuenfoldWorldLocalTls" : L"QuenfoldWorldLocal";
    const std::wstring command =
        tls ? L"\"C:\\Program Files\\Quenfold\\worlds/drune-local-test/tls/Quenfold.WorldTls.Host.exe\""
            : L"\"C:\\Program Files\\Quenfold\\worlds/drune-local-test/roveradavodur.exe\" --service=QuenfoldWorldLocal";
    const std::wstring display =
        (tls ? L"Quenfold local TLS [" : L"Quenfold local world [") + QuenfoldLauncher::widen(digest) + L"]";
    const std::wstring account = L"NT SERVICE\\" + name;
    ServiceHandle service{CreateServiceW(manager_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED, SERVICE_ERROR_NORMAL, command.c_str(),
                                         nullptr, nullptr, nullptr, account.c_str(), nullptr)};
    ASSERT_TRUE(service.valid()) << GetLastError();
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_RESTRICTED};
    ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sid));
    auto privileges = quenfold::testing::multiString({L"SeChangeNotifyPrivilege"});
    SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};
    ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required));
    const QuenfoldSetupStorage::Descriptor sealed(L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x00020005;;;BA)");
    ASSERT_TRUE(SetServiceObjectSecurity(service.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sealed.get()))
        << GetLastError();
  }

  std::string pin_;
  std::vector<std::string_view> pins_;
  std::unique_ptr<QuenfoldSetupInstallation::Installation> installation_;
  ServiceHandle manager_;
  ObjectMap objects_;
  ServiceScope scope_;
};

class PurgeServices : public ServiceFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool markedOpens() const override { return GetParam(); }
};

// ---- The configuration digest ----

TEST_P(PurgeServices, DigestCoversTypeCommandAccountAndDisplayNameOnly) {
  assumeIdentity("system", 0);
  connect();
  EXPECT_EQ(serviceDigest(L"QuenfoldBroker"), quenfold::testing::sha256Hex("{\"absent\":true}"));

  const std::wstring command = L"\"C:\\Windows\\System32\\sample.exe\" --\u00e9t\u00e9";
  ServiceHandle sample{CreateServiceW(manager_.get(), L"DigestSample", L"Sample", SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                      nullptr, nullptr, nullptr, nullptr, nullptr)};
  ASSERT_TRUE(sample.valid()) << GetLastError();
  const std::string account = utf16Digest(quenfold::testing::stateOf(sample.get()).account);
  const std::string expected = quenfold::testing::sha256Hex("[16,\"" + utf16Digest(command) + "\",\"" + account + "\",\"" +
                                                            utf16Digest(L"Sample") + "\"]");
  EXPECT_EQ(serviceDigest(L"DigestSample"), expected);
  ASSERT_TRUE(ChangeServiceConfigW(sample.get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_ERROR_IGNORE, nullptr, L"Group",
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(serviceDigest(L"DigestSample"), expected);
  ASSERT_TRUE(ChangeServiceConfigW(sample.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, L"Sample 2"));
  const std::string renamed = serviceDigest(L"DigestSample");
  EXPECT_NE(renamed, expected);

  // Marked for deletion, it is not gone. Where the open is refused it cannot be measured; where
  // it opens nothing read-only reveals the mark, and the disabled start it reads as leaves the
  // digest as it was.
  ASSERT_TRUE(DeleteService(sample.get()));
  if (markedOpens()) {
    EXPECT_EQ(serviceDigest(L"DigestSample"), renamed);
  } else {
    EXPECT_EQ(refusal([] { serviceDigest(L"DigestSample"); }),
              admission("No inaccessible/marked service in new inventory", ERROR_SERVICE_MARKED_FOR_DELETE));
  }
  EXPECT_FALSE(serviceGone(L"DigestSample"));
  sample.reset();
  EXPECT_TRUE(serviceGone(L"DigestSample"));
}

// A size probe that answers a needed size of 0 is refused like any other bad size, before a
// configuration is read from an empty buffer.
TEST_P(PurgeServices, DigestRefusesAConfigurationSizeOfZero) {
  assumeIdentity("system", 0);
  connect();
  ServiceHandle sample{CreateServiceW(manager_.get(), L"DigestSample", L"Sample", SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      L"C:\\Windows\\System32\\sample.exe", nullptr, nullptr, nullptr, nullptr, nullptr)};
  ASSERT_TRUE(sample.valid()) << GetLastError();
  quenfold::testing::setMachineSetting(machine(), "service-config-size-zero", "DigestSample");
  EXPECT_EQ(refusal([] { serviceDigest(L"DigestSample"); }), predicate("Bounded service configuration"));
}

// ---- The broker ----

TEST_P(PurgeServices, QuiescesRemovesAndProvesTheBrokerGone) {
  installBroker();
  const std::string recorded = serviceDigest(L"QuenfoldBroker");
  EXPECT_FALSE(brokerStopped(scope_));
  EXPECT_EQ(quiesce(scope_), Outcome::Done);
  EXPECT_EQ(brokerState(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(controls(), 1);
  EXPECT_TRUE(brokerStopped(scope_));
  EXPECT_EQ(quiesce(scope_), Outcome::Done);  // stopped: verified, no further control
  EXPECT_EQ(controls(), 1);
  EXPECT_EQ(refusal([] { allServicesGone(); }), predicate("All purge services absent"));

  QuenfoldFullPurge::Service broker{"QuenfoldBroker", recorded, true};
  EXPECT_EQ(removeService(scope_, broker), Outcome::Done);
  EXPECT_TRUE(serviceGone(L"QuenfoldBroker"));
  EXPECT_NO_THROW(allServicesGone());
  // Gone: answered without the inventory.
  ServiceScope blind;
  EXPECT_EQ(removeService(blind, broker), Outcome::Done);
  EXPECT_TRUE(brokerStopped(blind));
  EXPECT_EQ(quiesce(blind), Outcome::Done);

  // Recreated with the identical configuration after its step: the same digest, and not gone.
  assumeIdentity("elevated-player");
  startBroker();
  assumeIdentity("system", 0);
  EXPECT_EQ(serviceDigest(L"QuenfoldBroker"), recorded);
  EXPECT_FALSE(serviceGone(L"QuenfoldBroker"));
  EXPECT_EQ(refusal([] { allServicesGone(); }), predicate("All purge services absent"));
}

TEST_P(PurgeServices, ARunningBrokerThatIsNotTheInventoriedImageIsRefusedBeforeAnyControl) {
  installBroker();
  struct Case {
    const char* name;
    std::function<void(ServiceScope&, ObjectMap&)> change;
    Refusal expected;
  } cases[] = {
      {"another product root", [](ServiceScope& s, ObjectMap&) { s.productRoot = L"C:\\Program Files\\Elsewhere"; },
       predicate("Broker process image in the product root")},
      {"another inventoried identity",
       [](ServiceScope&, ObjectMap& o) { o["broker/quenfoldbroker.exe"].identity.fileIndexLow ^= 1; },
       predicate("Broker process image is the inventoried one")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectMap objects = objects_;
    ServiceScope scope = scope_;
    scope.productInventory = &objects;
    c.change(scope, objects);
    EXPECT_EQ(refusal([&] { quiesce(scope); }), c.expected);
    EXPECT_EQ(brokerState(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(controls(), 0);
  }
}

// ---- A running broker: proven, then stopped, by one process ----

// Holds this process's first open of a file after construction until `during` has run: a
// fanotify permission event keeps the opener waiting until it is answered. Other opens pass.
class FirstOpenHold {
 public:
  FirstOpenHold(const fs::path& file, std::function<void()> during) : during_(std::move(during)) {
    events_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
    if (events_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
    if (fanotify_mark(events_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) return;
    armed_ = true;
    listener_ = std::thread([this] { listen(); });
  }
  ~FirstOpenHold() {
    if (listener_.joinable()) {
      const char byte = 0;
      EXPECT_EQ(write(stop_[1], &byte, 1), 1);
      listener_.join();
    }
    for (int fd : {events_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  bool armed() const { return armed_; }
  bool held() const { return held_; }

 private:
  void listen() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd watched[2] = {{events_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(watched, 2, -1) < 0 || (watched[1].revents & POLLIN) != 0) return;
      const ssize_t got = read(events_, buffer, sizeof buffer);
      if (got <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (!held_ && event->pid == getpid()) {
          held_ = true;
          during_();
        }
        const fanotify_response answer{event->fd, FAN_ALLOW};
        if (write(events_, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) ADD_FAILURE() << errno;
        close(event->fd);
      }
    }
  }

  std::function<void()> during_;
  int events_ = -1;
  int stop_[2] = {-1, -1};
  bool armed_ = false;
  std::atomic<bool> held_ = false;
  std::thread listener_;
};

using PurgeQuiescence = ServiceFixture;

// Each check of the running broker's proof and stop, reached by a broker that breaks only it.
TEST_F(PurgeQuiescence, ARunningBrokerIsStoppedOnlyWhileItsOwnProcessIsTheOneProven) {
  struct Case {
    const char* name;
    // The broker's fault mode from its start; "start-pending" restarts it after the install.
    const char* fault;
    bool stopWhileProven;
    Refusal expected;
    DWORD state;   // the broker's state afterwards
    int controls;  // quiescence controls it saw
  } cases[] = {
      {"a broker still starting", "start-pending", false, predicate("Running broker with a process"),
       SERVICE_START_PENDING, 0},
      {"a broker that stops while its image is proven", "", true, predicate("Broker process unchanged while proven"),
       SERVICE_STOPPED, 0},
      {"a process that stays after the broker reported stopped", "linger", false,
       predicate("Broker process ended after quiescence"), SERVICE_STOPPED, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string fault = c.fault;
    if (fault == "linger") {
      fs::create_directories(machine() / "machine" / "broker");
      std::ofstream(machine() / "machine" / "broker" / "faults") << fault;
    }
    installBroker();
    const ServiceHandle broker = open(QuenfoldSetupBroker::kServiceName, SERVICE_QUERY_STATUS | SERVICE_STOP);
    ASSERT_TRUE(broker.valid()) << GetLastError();
    if (fault == "start-pending") {
      // Started again with the fault: the process runs, the state stays pending.
      quenfold::testing::restartBroker(machine(), fault);
      ASSERT_EQ(brokerState(), static_cast<DWORD>(SERVICE_START_PENDING));
    }
    // The ten seconds given to a lingering process pass in one once the broker runs.
    if (fault == "linger") quenfold::testing::setMachineSetting(machine(), "clock-rate", "10");
    const QuenfoldLauncher::Handle process{OpenProcess(SYNCHRONIZE, FALSE, brokerProcessId())};
    ASSERT_TRUE(process.valid());
    std::optional<FirstOpenHold> hold;
    if (c.stopWhileProven) {
      // The first open of the broker's image is the publisher check, after the first status read:
      // the broker is stopped, and its process gone, before that open returns.
      hold.emplace(machine() / "c" / "Program Files" / "Quenfold" / "broker" / "QuenfoldBroker.exe", [&] {
        SERVICE_STATUS status{};
        EXPECT_TRUE(ControlService(broker.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
        EXPECT_EQ(WaitForSingleObject(process.get(), INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
      });
      if (!hold->armed()) GTEST_SKIP() << "fanotify permission events are not available to this test (" << errno << ")";
    }
    EXPECT_EQ(refusal([&] { quiesce(scope_); }), c.expected);
    if (hold) {
      EXPECT_TRUE(hold->held());
    }
    hold.reset();
    EXPECT_EQ(brokerState(), c.state);
    EXPECT_EQ(controls(), c.controls);
  }
}

// A process of its own (a fork of this one) that holds the service open until released.
class OtherProcessHolder {
 public:
  explicit OtherProcessHolder(const wchar_t* name) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(release[1]);
      assumeIdentity("system", 0);
      const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
      const ServiceHandle service{OpenServiceW(manager.get(), name, READ_CONTROL | SERVICE_QUERY_CONFIG)};
      char opened = service.valid() ? 1 : 0;
      if (write(ready[1], &opened, 1) != 1 || read(release[0], &opened, 1) < 0) _exit(2);
      _exit(0);  // with the process go its handles
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char opened = 0;
    opened_ = read(ready[0], &opened, 1) == 1 && opened == 1;
    close(ready[0]);
  }
  ~OtherProcessHolder() { letGo(); }
  bool opened() const { return opened_; }
  void letGo() {
    if (release_ < 0) return;
    close(release_);
    release_ = -1;
    int status = 0;
    waitpid(child_, &status, 0);
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool opened_ = false;
};

TEST_P(PurgeServices, AMarkedBrokerStillHeldOpenIsPendingUntilTheHolderLetsGo) {
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "held by another process" : "held by this process");
    TearDown();
    SetUp();
    installBroker();
    // As the run does: the quiesce step has waited for the broker's process to end, so only the
    // holder keeps the entry.
    ASSERT_EQ(quiesce(scope_), Outcome::Done);
    ServiceHandle holder;
    std::optional<OtherProcessHolder> other;
    if (otherProcess) {
      other.emplace(QuenfoldSetupBroker::kServiceName);
      ASSERT_TRUE(other->opened());
    } else {
      holder = open(QuenfoldSetupBroker::kServiceName, READ_CONTROL | SERVICE_QUERY_CONFIG);
      ASSERT_TRUE(holder.valid());
    }
    EXPECT_EQ(removeBroker(objects_, nullptr), Outcome::PendingReboot);
    if (holder.valid()) {
      EXPECT_EQ(quenfold::testing::stateOf(holder.get()).start, static_cast<DWORD>(SERVICE_DISABLED));
    }
    EXPECT_FALSE(serviceGone(L"QuenfoldBroker"));
    EXPECT_EQ(refusal([] { allServicesGone(); }), predicate("All purge services absent"));
    // Marked: not touched again. Where the open is refused the inventory is not even read; where
    // it opens, the entry is proven again and the refused change is what reports the mark.
    EXPECT_EQ(removeBroker(markedOpens() ? objects_ : ObjectMap{}, nullptr), Outcome::PendingReboot);
    if (holder.valid()) {
      EXPECT_EQ(quenfold::testing::stateOf(holder.get()).start, static_cast<DWORD>(SERVICE_DISABLED));
    }
    if (markedOpens()) {
      // Nothing read-only reveals the mark: the stopped broker is proven, and gets no control.
      EXPECT_EQ(quiesce(scope_), Outcome::Done);
      EXPECT_TRUE(brokerStopped(scope_));
      EXPECT_EQ(controls(), 1);
    } else {
      EXPECT_EQ(refusal([&] { quiesce(scope_); }), predicate("Broker for purge quiescence opens"));
      EXPECT_EQ(refusal([&] { brokerStopped(scope_); }), predicate("Broker for purge readback opens"));
    }
    holder.reset();
    if (other) other->letGo();
    EXPECT_TRUE(serviceGone(L"QuenfoldBroker"));
    EXPECT_EQ(removeBroker(ObjectMap{}, nullptr), Outcome::Done);
    EXPECT_NO_THROW(allServicesGone());
  }
}

TEST_P(PurgeServices, OnlyTheMachineWriterRemovesAService) {
  assumeIdentity("elevated-player");
  connect();
  for (bool tls : {false, true}) EXPECT_ANY_THROW(removeWorld(tls, std::string(64, 'a')));
  EXPECT_ANY_THROW(removeBroker(ObjectMap{}, nullptr));
}

// ---- The world services ----

TEST_P(PurgeServices, EachWorldServiceIsRemovedOnlyWhenBoundToTheRecordedManifest) {
  assumeIdentity("system", 0);
  connect();
  const std::string digest(64, 'c');
  ObjectMap objects;
  objects[kManifestKey].digest = digest;
  ServiceScope scope;
  scope.productInventory = &objects;
  for (const bool tls : {false, true}) {
    const std::wstring name = tls ? L"QuenfoldWorldLocalTls" : L"QuenfoldWorldLocal";
    SCOPED_TRACE(tls ? "tls" : "world");
    const QuenfoldFullPurge::Service service{tls ? "QuenfoldWorldLocalTls" : "QuenfoldWorldLocal", "", true};
    createWorld(tls, std::string(64, 'd'));
    EXPECT_ANY_THROW(removeService(scope, service));  // bound to another release
    EXPECT_FALSE(serviceGone(name));
    ObjectMap none;
    ServiceScope unrecorded;
    unrecorded.productInventory = &none;
    EXPECT_EQ(refusal([&] { removeService(unrecorded, service); }), predicate("World manifest in the product inventory"));
    {
      ServiceHandle stale = open(name.c_str(), DELETE);
      ASSERT_TRUE(DeleteService(stale.get()));
    }
    createWorld(tls, digest);
    {
      ServiceHandle holder = open(name.c_str());
      EXPECT_EQ(removeService(scope, service), Outcome::PendingReboot);
      EXPECT_EQ(removeWorld(tls, digest), Outcome::PendingReboot);
    }
    EXPECT_TRUE(serviceGone(name));
    EXPECT_EQ(removeWorld(tls, digest), Outcome::Done);
    createWorld(tls, digest);
    EXPECT_EQ(removeService(scope, service), Outcome::Done);
    EXPECT_TRUE(serviceGone(name));
  }
  EXPECT_NO_THROW(allServicesGone());
}

TEST_P(PurgeServices, QuiescenceRequiresStoppedWorldServicesEvenWithoutABroker) {
  assumeIdentity("system", 0);
  connect();
  ServiceScope blind;
  EXPECT_EQ(quiesce(blind), Outcome::Done);
  EXPECT_TRUE(brokerStopped(blind));
  createWorld(true, std::string(64, 'e'));
  // The TLS entry exists without a world release and no maintenance is pending.
  EXPECT_ANY_THROW(quiesce(blind));
}

INSTANTIATE_TEST_SUITE_P(MarkedForDeletion, PurgeServices, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("OpensAndRefusesTheNextCall") : std::string("RefusesTheOpen");
                         });

}  // namespace
