// The maintenance worker's frames and pipe: the frame rules as a table, then both ends of a
// real pipe on a fresh machine: message lengths, the peer, deadlines, the handshake, and how
// each end closes a run (the worker's failure frame, the parent's result and close wait).
#include <gtest/gtest.h>
#include <windows.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/paths.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceworker.h"
#include "support/check_sites.h"
#include "support/eventlog.h"
#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;
namespace Worker = QuenfoldSetupMaintenanceWorker;
using QuenfoldLauncher::Handle;
using QuenfoldSetupMaintenance::Detail::AdmissionFailure;
using Worker::FrameOperation;
using quenfold::testing::checkLine;

constexpr const char* kUnit = "setup/launcher/NativeHost/setupmaintenanceworkerpipe.cpp";
constexpr const char* kParentUnit = "setup/launcher/NativeHost/setupmaintenanceworkerparent.cpp";

Worker::Invocation testInvocation() {
  Worker::Invocation invocation;
  invocation.parentPid = 4242;
  for (std::size_t i = 0; i < invocation.nonce.size(); ++i) invocation.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  return invocation;
}

struct Site {
  int code = 0;
  std::string file;
  int line = 0;
};

template <class F>
std::optional<Site> failureOf(F&& call) {
  try {
    call();
  } catch (const AdmissionFailure& e) {
    return Site{e.code().value(), e.file, e.line};
  }
  return std::nullopt;
}

TEST(MaintenanceNames, DerivedFromTheNonce) {
  const auto invocation = testInvocation();
  const std::wstring hex = L"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  EXPECT_EQ(Worker::nonceHex(invocation), hex);
  EXPECT_EQ(Worker::pipeName(invocation), L"\\\\.\\pipe\\quenfold-maintenance-" + hex);
  EXPECT_EQ(Worker::serviceName(invocation), L"QuenfoldMaintenance-" + hex);
  EXPECT_EQ(Worker::commandLine(L"C:\\P\\{X}\\Quenfold.Setup.exe", invocation),
            L"\"C:\\P\\{X}\\Quenfold.Setup.exe\" --machine-maintenance-worker 4242 " + hex + L" 1");
}

struct FrameCase {
  const char* name;
  FrameOperation expected;
  std::uint32_t operation, error, outcome;
  const char* check;  // null: accepted
};

class FrameRules : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameRules, AcceptOrRefuseAtTheirCheck) {
  const auto& c = GetParam();
  const auto invocation = testInvocation();
  const auto frame = Worker::encode(invocation, static_cast<FrameOperation>(c.operation), c.error, c.outcome);
  const auto refused = failureOf([&] {
    const auto [error, outcome] = Worker::decode(frame, invocation, c.expected);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(outcome, c.outcome);
  });
  if (c.check == nullptr) {
    EXPECT_FALSE(refused.has_value());
  } else {
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, 13);
    EXPECT_EQ(refused->line, checkLine(kUnit, c.check));
  }
}

constexpr FrameOperation kHello = FrameOperation::Hello, kAck = FrameOperation::Acknowledge,
                         kResult = FrameOperation::Result;
INSTANTIATE_TEST_SUITE_P(
    Table, FrameRules,
    ::testing::Values(FrameCase{"Hello", kHello, 1, 0, 0, nullptr},
                      FrameCase{"HelloWithError", kHello, 1, 5, 0, "Maintenance handshake frame fields"},
                      FrameCase{"HelloWithOutcome4", kHello, 1, 0, 4, "Maintenance frame operation"},
                      FrameCase{"HelloWithOutcome1", kHello, 1, 0, 1, "Maintenance handshake frame fields"},
                      FrameCase{"EarlyFailureForHello", kHello, 3, 5, 0, nullptr},
                      FrameCase{"ResultWithoutErrorForHello", kHello, 3, 0, 0, "Maintenance frame operation"},
                      FrameCase{"ResultWithOutcomeForHello", kHello, 3, 5, 1, "Maintenance frame operation"},
                      FrameCase{"AckForHello", kHello, 2, 0, 0, "Maintenance frame operation"},
                      FrameCase{"Ack", kAck, 2, 0, 0, nullptr},
                      FrameCase{"EarlyFailureIsNoAck", kAck, 3, 5, 0, "Maintenance frame operation"},
                      FrameCase{"AckWithError", kAck, 2, 5, 0, "Maintenance handshake frame fields"},
                      FrameCase{"ResultBothBits", kResult, 3, 0, 3, nullptr},
                      FrameCase{"ResultWithError", kResult, 3, 1460, 0, nullptr},
                      FrameCase{"ResultWithOutcome4", kResult, 3, 0, 4, "Maintenance frame operation"},
                      FrameCase{"HelloForResult", kResult, 1, 0, 0, "Maintenance frame operation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameRules, SizeMagicAndNonceAreOneCheck) {
  const auto invocation = testInvocation();
  const int line = checkLine(kUnit, "Exact maintenance frame and nonce");
  auto frame = Worker::encode(invocation, kHello, 0, 0);
  std::vector<std::vector<std::uint8_t>> bad;
  bad.emplace_back(frame.begin(), frame.end() - 1);  // 47 bytes
  auto magic = frame;
  magic[3] = '2';
  bad.emplace_back(magic.begin(), magic.end());
  auto nonce = frame;
  nonce[47] ^= 1;
  bad.emplace_back(nonce.begin(), nonce.end());
  for (const auto& bytes : bad) {
    const auto refused = failureOf([&] { Worker::decode(bytes, invocation, kHello); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, 13);
    EXPECT_EQ(refused->line, line);
  }
}

// Both ends of one run's pipe in this process: the parent's server and the worker's client.
class MaintenancePipe : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    server = Worker::createServerPipe(invocation);
    client = Worker::openClientPipe(invocation);
    Worker::messageMode(client.get());
    Worker::Io io(server.get());
    EXPECT_EQ(io.finish(ConnectNamedPipe(server.get(), &io.overlapped), nullptr, 1000, true, nullptr), 0u);
  }
  void TearDown() override {
    client.reset();
    server.reset();
    MachineTest::TearDown();
  }
  void writeRaw(HANDLE pipe, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0x51);
    DWORD written = 0;
    OVERLAPPED overlapped{};
    Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    overlapped.hEvent = event.get();
    if (!WriteFile(pipe, bytes.data(), static_cast<DWORD>(size), nullptr, &overlapped)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(pipe, &overlapped, &written, TRUE));
    ASSERT_EQ(written, size);
  }
  // A process of this machine running the process probe with `arguments`.
  Handle probe(const std::wstring& arguments) {
    std::wstring line = L"\"" + standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / "process_probe").text() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    return Handle{info.hProcess};
  }
  // A process of this machine that has already ended.
  Handle endedProcess() {
    Handle process = probe(L"exit 0");
    EXPECT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
    return process;
  }
  const Worker::Invocation invocation = testInvocation();
  Handle server;
  Handle client;
};

TEST_F(MaintenancePipe, FramesTravelBothWays) {
  Worker::send(client.get(), invocation, kHello, 0, 0, nullptr);
  EXPECT_EQ(Worker::receive(server.get(), invocation, kHello, nullptr, 1000, nullptr), std::make_pair(0u, 0u));
  Worker::send(server.get(), invocation, kAck, 0, 0, nullptr);
  EXPECT_EQ(Worker::receive(client.get(), invocation, kAck, nullptr, 1000, nullptr), std::make_pair(0u, 0u));
  Worker::send(client.get(), invocation, kResult, 0, 2, nullptr);
  EXPECT_EQ(Worker::receive(server.get(), invocation, kResult, nullptr, 1000, nullptr), std::make_pair(0u, 2u));
}

TEST_F(MaintenancePipe, OnlyExactly48ByteMessagesAreRead) {
  const int exact = checkLine(kUnit, "Exact maintenance message length");
  for (std::size_t size : {47u, 49u}) {
    writeRaw(client.get(), size);
    const auto refused = failureOf([&] { Worker::receive(server.get(), invocation, kHello, nullptr, 1000, nullptr); });
    ASSERT_TRUE(refused.has_value()) << size;
    EXPECT_EQ(refused->code, 13) << size;
    EXPECT_EQ(refused->line, exact) << size;
  }
  // A longer message fails the read itself with the pipe's more-data error.
  writeRaw(client.get(), 50);
  const auto refused = failureOf([&] { Worker::receive(server.get(), invocation, kHello, nullptr, 1000, nullptr); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, ERROR_MORE_DATA);
  EXPECT_TRUE(refused->line == checkLine(kUnit, "Maintenance pipe operation") ||
              refused->line == checkLine(kUnit, "Complete maintenance pipe I/O"))
      << refused->line;
}

TEST_F(MaintenancePipe, AWaitEndsWithThePeerOrTheDeadline) {
  const int waitSite = checkLine(kUnit, "Maintenance wait failed, expired or peer exited");
  const auto expired = failureOf([&] { Worker::receive(server.get(), invocation, kHello, nullptr, 50, nullptr); });
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->code, ERROR_TIMEOUT);
  EXPECT_EQ(expired->line, waitSite);

  const Handle ended = endedProcess();
  for (bool asCancel : {false, true}) {
    const auto cancelled = failureOf([&] {
      if (asCancel) {
        Handle alive{OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId())};
        Worker::receive(server.get(), invocation, kHello, alive.get(), 10000, ended.get());
      } else {
        Worker::receive(server.get(), invocation, kHello, ended.get(), 10000, nullptr);
      }
    });
    ASSERT_TRUE(cancelled.has_value()) << asCancel;
    EXPECT_EQ(cancelled->code, ERROR_CANCELLED) << asCancel;
    EXPECT_EQ(cancelled->line, waitSite) << asCancel;
  }
  // The cancelled reads left nothing pending: a frame sent now is read whole.
  Worker::send(client.get(), invocation, kHello, 0, 0, nullptr);
  EXPECT_EQ(Worker::receive(server.get(), invocation, kHello, nullptr, 1000, nullptr), std::make_pair(0u, 0u));
}

TEST_F(MaintenancePipe, AClosedPeerBreaksThePipe) {
  client.reset();
  const auto broken = failureOf([&] { Worker::receive(server.get(), invocation, kHello, nullptr, 10000, nullptr); });
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->code, ERROR_BROKEN_PIPE);
}

TEST_F(MaintenancePipe, OnlyOneParentPipePerRun) {
  const auto second = failureOf([&] { Worker::createServerPipe(invocation); });
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->code, 13);
  EXPECT_EQ(second->line, checkLine(kUnit, "Create exact maintenance parent pipe"));
  // And the only instance is taken: a second client is turned away.
  const auto busy = failureOf([&] { Worker::openClientPipe(invocation); });
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->code, ERROR_PIPE_BUSY);
  EXPECT_EQ(busy->line, checkLine(kUnit, "Connect maintenance parent pipe"));
}

TEST_F(MaintenancePipe, AnEarlyFailureIsAcknowledgedAndEndsTheParentWithItsCode) {
  Worker::send(client.get(), invocation, kResult, 5, 0, nullptr);
  const auto failed = failureOf([&] { Worker::acknowledgeHello(server.get(), invocation, nullptr); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code, 5);
  EXPECT_EQ(failed->line, checkLine(kParentUnit, "Authenticated maintenance worker startup failed"));
  EXPECT_EQ(Worker::receive(client.get(), invocation, kAck, nullptr, 1000, nullptr), std::make_pair(0u, 0u));

  // A hello that carries an error is no early failure: refused before any acknowledgement.
  Worker::send(client.get(), invocation, kHello, 5, 0, nullptr);
  const auto refused = failureOf([&] { Worker::acknowledgeHello(server.get(), invocation, nullptr); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, 13);
  EXPECT_EQ(refused->line, checkLine(kUnit, "Maintenance handshake frame fields"));
}

// The worker's failure on the pipe. Before its hello, the Result frame takes the hello's place
// and the worker stays until the parent has acknowledged it: the parent reads the worker's
// code as its early failure, and the acknowledgement is consumed. After the hello, the Result
// is the worker's last frame and nothing more is read: an acknowledgement it is not owed stays.
TEST_F(MaintenancePipe, AWorkerFailureIsAResultFrameThatAwaitsTheAcknowledgementOnlyBeforeTheHello) {
  for (const bool helloSent : {false, true}) {
    SCOPED_TRACE(helloSent ? "after the hello" : "before the hello");
    std::thread worker([&] { Worker::sendFailure(client.get(), invocation, ERROR_INVALID_PARAMETER, helloSent, nullptr); });
    std::optional<Site> failed;
    if (!helloSent) {
      failed = failureOf([&] { Worker::acknowledgeHello(server.get(), invocation, nullptr); });
    } else {
      failed = failureOf([&] { Worker::awaitResult(server.get(), invocation, nullptr, nullptr); });
      Worker::send(server.get(), invocation, kAck, 0, 0, nullptr);
    }
    worker.join();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->code, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(failed->line, checkLine(kParentUnit, helloSent ? "Authenticated machine maintenance failed"
                                                             : "Authenticated maintenance worker startup failed"));
    DWORD available = 0;
    ASSERT_TRUE(PeekNamedPipe(client.get(), nullptr, 0, nullptr, &available, nullptr)) << GetLastError();
    EXPECT_EQ(available, helloSent ? Worker::kFrameSize : 0u);
  }
}

// The parent's end of a run: the result frame's two bits are the result, a worker's code ends
// the run with it, and a worker still running after its result has not closed its run.
TEST_F(MaintenancePipe, TheWorkersResultAndItsEndCloseTheParentsRun) {
  // The close wait's 10 s pass in half a second.
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "20");
  const Handle ended = endedProcess();
  const Handle running = probe(L"sleep 600000");
  struct Case {
    const char* name;
    std::uint32_t error, outcome;
    HANDLE worker;
    bool uninstalled, recovered;  // when accepted
    const char* check;            // null: accepted
    int code;
  };
  const std::vector<Case> cases = {
      {"RecoveredOnly", 0, 2, ended.get(), false, true, nullptr, 0},
      {"UninstalledOnly", 0, 1, ended.get(), true, false, nullptr, 0},
      {"Both", 0, 3, ended.get(), true, true, nullptr, 0},
      {"WorkerFailed", ERROR_DISK_FULL, 0, ended.get(), false, false, "Authenticated machine maintenance failed",
       ERROR_DISK_FULL},
      {"WorkerStillRunning", 0, 2, running.get(), false, false, "Maintenance worker did not close", ERROR_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker::send(client.get(), invocation, kResult, c.error, c.outcome, nullptr);
    QuenfoldSetupMaintenance::Result result{!c.uninstalled, !c.recovered};
    const auto refused = failureOf([&] { result = Worker::awaitResult(server.get(), invocation, c.worker, nullptr); });
    if (c.check == nullptr) {
      EXPECT_FALSE(refused.has_value());
      EXPECT_EQ(result.uninstalled, c.uninstalled);
      EXPECT_EQ(result.recovered, c.recovered);
    } else {
      // Not fatal: the running worker is ended below.
      EXPECT_TRUE(refused.has_value());
      if (refused) {
        EXPECT_EQ(refused->code, c.code);
        EXPECT_EQ(refused->line, checkLine(kParentUnit, c.check));
      }
    }
  }
  TerminateProcess(running.get(), 0);
  WaitForSingleObject(running.get(), INFINITE);
}

TEST_F(MaintenancePipe, FailureEventCarriesTheStageAndCode) {
  Worker::diagnostic(L"maintenance-parent-result", ERROR_TIMEOUT);
  const auto events = quenfold::testing::eventLog(machine());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "QuenfoldNativeHost");
  EXPECT_EQ(events[0].eventId, 1001u);
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].strings,
            (std::vector<std::string>{"Quenfold.Setup", "maintenance-parent-result", "error code: 1460"}));
}

// Both ends report a failure with the system error's own code and any other failure, also one
// of no standard exception type, with 13.
TEST(FailureCode, SystemErrorsKeepTheirCodeAndEverythingElseIsInvalidData) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"SystemError", std::make_exception_ptr(std::system_error(ERROR_TIMEOUT, std::system_category())), ERROR_TIMEOUT},
      {"AdmissionFailure", std::make_exception_ptr(AdmissionFailure(ERROR_CANCELLED, std::source_location::current())),
       ERROR_CANCELLED},
      {"SystemErrorWithoutCode", std::make_exception_ptr(std::system_error(0, std::system_category())), 13},
      {"RuntimeError", std::make_exception_ptr(std::runtime_error("Fixed typed maintenance operation required")), 13},
      {"ForeignException", std::make_exception_ptr(42), 13},
  };
  for (const auto& c : cases) EXPECT_EQ(Worker::failureCode(c.failure), c.code) << c.name;
}

}  // namespace
