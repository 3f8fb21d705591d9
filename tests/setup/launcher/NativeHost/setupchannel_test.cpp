// The Setup channel: the frame codec's rules, and the whole exchange between this process
// (the original Setup, pipe server) and a real staging process playing its side.
#include "launcher/NativeHost/setupchannel.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcherfailure.h"
#include "internal/paths.h"
#include "internal/unicode.h"
#include "support/machine_fixture.h"

namespace {
namespace fs = std::filesystem;
using namespace QuenfoldSetupBootstrap;
using QuenfoldLauncher::Handle;

Nonce testNonce() {
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  return nonce;
}
constexpr CacheIdentity kCache = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Frame frameOf(std::uint32_t type, std::int32_t code = 0) {
  Frame f;
  f.type = type;
  f.mode = 1;
  f.nonce = testNonce();
  if (type != kHello) f.cacheIdentity = kCache;
  f.code = code;
  return f;
}

// The failure's message (before the system text) and code.
struct Failure {
  std::string message;
  int code = 0;
};

Failure failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::system_category());
    std::string what = e.what();
    return {what.substr(0, what.find(':')), e.code().value()};
  }
  return {"<no failure>", 0};
}

TEST(SetupFrame, EncodesTheWireLayout) {
  Frame f = frameOf(kFailure, 1460);
  auto bytes = encode(f);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QFS3");
  EXPECT_EQ(bytes[4], 8);
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[12], 0xA0);
  EXPECT_EQ(bytes[43], 0xA0 + 31);
  EXPECT_EQ(bytes[44], 1);
  EXPECT_EQ(bytes[59], 16);
  EXPECT_EQ(bytes[60], 1460 & 0xFF);
  EXPECT_EQ(bytes[61], 1460 >> 8);
  Frame back = decode(bytes, kProvisioned, testNonce(), 1);  // a failure stands in for "provisioned"
  EXPECT_EQ(back.type, 8u);
  EXPECT_EQ(back.code, 1460);
  EXPECT_EQ(back.cacheIdentity, kCache);
}

TEST(SetupFrame, ValueRules) {
  struct Case {
    const char* name;
    std::function<void(Frame&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"zero nonce", [](Frame& f) { f.nonce = {}; }, "Setup frame values"},
      {"type 0", [](Frame& f) { f.type = 0; }, "Setup frame values"},
      {"type 10", [](Frame& f) { f.type = 10; }, "Setup frame values"},
      {"hello with a cache", [](Frame& f) { f.type = kHello; }, "Setup frame values"},
      {"ready without a cache", [](Frame& f) { f.cacheIdentity = {}; }, "Setup frame values"},
      {"failure code 0", [](Frame& f) { f.type = kFailure; }, "Setup frame error code"},
      {"failure code negative", [](Frame& f) { f.type = kFailureAcknowledgement; f.code = -5; }, "Setup frame error code"},
      {"provisioned with a code", [](Frame& f) { f.type = kProvisioned; f.code = 5; }, "Setup frame error code"},
      {"mode 3", [](Frame& f) { f.mode = 3; }, "Invalid Setup operation mode"},
  };
  for (const auto& c : cases) {
    Frame f = frameOf(kReady);
    c.change(f);
    auto failure = failureOf([&] { encode(f); });
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(failure.code, 13) << c.name;
  }
  for (std::uint32_t type = kHello; type <= kFailureAcknowledgement; ++type) {
    Frame f = frameOf(type, type >= kFailure ? 31 : 0);
    EXPECT_EQ(decode(encode(f), type == kFailure ? kProvisioned : type, testNonce(), 1).type, type);
  }
}

TEST(SetupFrame, DecodeChecksCorrelationBeforeValues) {
  const auto good = encode(frameOf(kReady));
  auto bytesWith = [&](std::size_t at, std::uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  Nonce otherNonce = testNonce();
  otherNonce[5] ^= 1;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t expected;
    Nonce nonce;
    std::int32_t mode;
    const char* message;
  };
  const std::vector<std::uint8_t> g(good.begin(), good.end());
  auto v = [](const auto& a) { return std::vector<std::uint8_t>(a.begin(), a.end()); };
  std::vector<std::uint8_t> shortFrame(g.begin(), g.end() - 1), longFrame = g;
  longFrame.push_back(0);
  const Case cases[] = {
      {"63 bytes", shortFrame, kReady, testNonce(), 1, "Setup frame format"},
      {"65 bytes", longFrame, kReady, testNonce(), 1, "Setup frame format"},
      {"magic", v(bytesWith(3, '4')), kReady, testNonce(), 1, "Setup frame format"},
      {"expected mode 0", g, kReady, testNonce(), 0, "Invalid Setup operation mode"},
      {"other type", g, kAcknowledgement, testNonce(), 1, "Setup message correlation"},
      {"type 10", v(bytesWith(4, 10)), kReady, testNonce(), 1, "Setup message correlation"},
      {"other nonce", g, kReady, otherNonce, 1, "Setup message correlation"},
      {"other mode", v(bytesWith(8, 2)), kReady, testNonce(), 1, "Setup message correlation"},
      {"failure awaited as ready", v(encode(frameOf(kFailure, 5))), kReady, testNonce(), 1,
       "Setup message correlation"},
      {"correlated, bad values", v(bytesWith(60, 5)), kReady, testNonce(), 1, "Setup frame error code"},
      {"correlated hello with a cache", v(bytesWith(4, kHello)), kHello, testNonce(), 1, "Setup frame values"},
  };
  for (const auto& c : cases) {
    auto failure = failureOf([&] { decode(c.bytes, c.expected, c.nonce, c.mode); });
    EXPECT_EQ(failure.message, c.message) << c.name;
    EXPECT_EQ(failure.code, 13) << c.name;
  }
}

// What the staging copy's failure frame carries for the failures its provisioning raises.
TEST(SetupFrame, FailureFrameCode) {
  auto codeOf = [](const std::function<void()>& raise) {
    try {
      raise();
    } catch (const std::exception& failure) {
      return frameCode(failure);
    }
    ADD_FAILURE() << "nothing raised";
    return 0;
  };
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::int32_t code;
  } cases[] = {
      {"release predicate", [] { QuenfoldLauncher::require(false); }, 31},
      {"admission with its code", [] { QuenfoldSetupMaintenance::Detail::fail("Check", 1460); }, 1460},
      {"admission of a false check", [] { QuenfoldSetupMaintenance::Detail::require(false, "Check"); }, 13},
      {"failed Windows call", [] { failWin32("Call", 5); }, 5},
      {"runtime error", [] { throw std::runtime_error("World runtime cannot delete external objects"); }, 31},
      {"another category", [] { throw std::system_error(5, std::generic_category()); }, 31},
      {"no code", [] { throw std::system_error(0, std::system_category()); }, 31},
      {"negative code", [] { throw std::system_error(-5, std::system_category()); }, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(codeOf(c.raise), c.code) << c.name;
}

TEST(SetupFrame, NamesAndCacheFolder) {
  EXPECT_EQ(pipeName(testNonce(), 1), L"\\\\.\\pipe\\quenfold-setup-stage-install-" + hex(testNonce()));
  EXPECT_EQ(pipeName(testNonce(), 2).substr(9, 30), L"quenfold-setup-stage-uninstall");
  EXPECT_EQ(hex(std::array<std::uint8_t, 3>{0x00, 0xAB, 0x5F}), L"00ab5f");
  EXPECT_EQ(failureOf([] { pipeName(Nonce{}, 1); }).message, "Setup channel nonce");
  EXPECT_EQ(failureOf([] { pipeName(testNonce(), 0); }).message, "Invalid Setup operation mode");
  EXPECT_EQ(cacheGuid(kCache), L"{04030201-0605-0807-090A-0B0C0D0E0F10}");
  EXPECT_EQ(failureOf([] { cacheGuid(CacheIdentity{}); }).message, "Setup cache identity");
}

// ---- The exchange between two processes ----

class SetupChannel : public quenfold::testing::MachineTest {
 protected:
  void TearDown() override {
    if (staging_.valid()) TerminateProcess(staging_.get(), 1);
    staging_.reset();
    MachineTest::TearDown();
  }

  // Creates the pipe, starts the staging peer with `scenario`, accepts and checks it,
  // sends hello: the original's channel in state 0.
  Channel connect(const std::wstring& scenario) {
    HANDLE ignored = nullptr;
    return connect(scenario, ignored);
  }
  // The same, also answering the pipe's handle, which stays the channel's.
  Channel connect(const std::wstring& scenario, HANDLE& rawPipe) {
    const Nonce nonce = testNonce();
    Handle pipe(CreateNamedPipeW(pipeName(nonce, 1).c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
                                 0, nullptr));
    EXPECT_TRUE(pipe.valid());
    const std::wstring image = standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / "setup_channel_peer").text();
    std::wstring line = L"\"" + image + L"\" " + scenario + L" " + hex(nonce) + L" " +
                        std::to_wstring(GetCurrentProcessId()) + L" \"" + standin::fromUtf8(report().string()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    staging_.reset(info.hProcess);
    CloseHandle(info.hThread);
    HANDLE peer = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), staging_.get(), GetCurrentProcess(), &peer,
                                SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
    Handle peerProcess(peer);
    const std::uint64_t deadline = GetTickCount64() + kConnectWindow;
    {
      Io io(pipe.get());
      if (!ConnectNamedPipe(pipe.get(), &io.overlapped)) {
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) io.pending = true;
        else if (error != ERROR_PIPE_CONNECTED) fail("Setup I/O rejected", error);
      }
      if (io.pending) awaitIo(pipe.get(), io, peerProcess.get(), deadline, nullptr);
    }
    requirePeerProcess(pipe.get(), peerProcess.get(), true);
    Channel::send(pipe.get(), frameOf(kHello), peerProcess.get(), deadline, nullptr);
    rawPipe = pipe.get();
    return Channel(std::move(pipe), std::move(peerProcess), Handle{}, nonce, true, deadline, 1);
  }

  fs::path report() const { return machine() / "staging-report"; }
  std::string stagingReport() const {
    std::ifstream in(report());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  DWORD stagingExit() {
    EXPECT_EQ(WaitForSingleObject(staging_.get(), 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeProcess(staging_.get(), &code);
    return code;
  }

  Handle staging_;
};

TEST_F(SetupChannel, TheWholeExchange) {
  Channel channel = connect(L"complete");
  EXPECT_EQ(channel.waitStaged(nullptr), kCache);
  EXPECT_EQ(channel.state(), 1);
  channel.ackStaged(kCache, nullptr);
  EXPECT_EQ(channel.state(), 2);
  const std::uint64_t before = GetTickCount64();
  EXPECT_GE(channel.deadline(), before + kStagedWindow - 1000);
  channel.provision();
  EXPECT_EQ(channel.state(), 4);
  EXPECT_EQ(stagingExit(), 0u) << stagingReport();
  // Completed channels take no further step.
  EXPECT_EQ(failureOf([&] { channel.requireLive(); }).message, "Setup channel already completed");
  EXPECT_EQ(failureOf([&] { channel.provision(); }).message, "Setup provision direction/state");
}

TEST_F(SetupChannel, StepsRefuseTheWrongSideOrState) {
  Channel channel = connect(L"complete");
  EXPECT_EQ(failureOf([&] { channel.ackStaged(kCache, nullptr); }).message, "Setup acknowledgement direction/state");
  EXPECT_EQ(failureOf([&] { channel.provision(); }).message, "Setup provision direction/state");
  EXPECT_EQ(failureOf([&] { channel.publishAndWaitAck(kCache); }).message, "Setup publication direction/state");
  EXPECT_EQ(failureOf([&] { channel.waitProvision(); }).message, "Setup waiting direction/state");
  EXPECT_EQ(failureOf([&] { channel.completeProvision(); }).message, "Setup completion direction/state");
  EXPECT_EQ(failureOf([&] { channel.reportFailure(5); }).message, "Setup failure direction/state");
  channel.waitStaged(nullptr);
  CacheIdentity other = kCache;
  other[0] = 9;
  EXPECT_EQ(failureOf([&] { channel.ackStaged(other, nullptr); }).message, "Setup acknowledgement direction/state");
}

TEST_F(SetupChannel, FailureFrameAndItsAcknowledgement) {
  Channel channel = connect(L"fail-1460");
  channel.waitStaged(nullptr);
  channel.ackStaged(kCache, nullptr);
  auto failure = failureOf([&] { channel.provision(); });
  EXPECT_EQ(failure.message, "Authenticated Setup provisioning failed");
  EXPECT_EQ(failure.code, 1460);
  EXPECT_EQ(channel.state(), 5);
  EXPECT_EQ(stagingExit(), 0u) << stagingReport();  // the staging copy got the matching acknowledgement
}

TEST_F(SetupChannel, StagingProcessAfterProvisioned) {
  struct Case {
    const wchar_t* scenario;
    const char* message;
  };
  const Case cases[] = {{L"exit-1", "Setup provisioning failed after acknowledgement"},
                        {L"linger", "Setup provisioning did not finish"}};
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "20");  // 30 s of waiting pass in 1.5 s
  for (const auto& c : cases) {
    Channel channel = connect(c.scenario);
    channel.waitStaged(nullptr);
    channel.ackStaged(kCache, nullptr);
    EXPECT_EQ(failureOf([&] { channel.provision(); }).message, c.message);
    EXPECT_EQ(channel.state(), 5);
    TerminateProcess(staging_.get(), 1);
    stagingExit();
  }
}

TEST_F(SetupChannel, MalformedTrafficEndsTheExchange) {
  struct Case {
    const wchar_t* scenario;
    const char* message;
    int code;
  };
  const Case cases[] = {
      {L"two-frames", "Unexpected Setup message", 13},
      {L"long-65", "Invalid Setup message boundary", 13},
      {L"other-nonce", "Setup message correlation", 13},
      {L"early-failure", "Setup message correlation", 13},
  };
  for (const auto& c : cases) {
    Channel channel = connect(c.scenario);
    // The second frame must be queued before the first is read, or nothing is unexpected yet.
    if (std::wstring_view(c.scenario) == L"two-frames")
      for (int i = 0; i < 2000 && stagingReport() != "queued"; ++i) Sleep(5);
    auto failure = failureOf([&] { channel.waitStaged(nullptr); });
    EXPECT_EQ(failure.message, c.message) << standin::toUtf8(c.scenario);
    EXPECT_EQ(failure.code, c.code);
    TerminateProcess(staging_.get(), 1);
    stagingExit();
  }
  // A message longer than the read buffer fails the read itself with 234.
  Channel channel = connect(L"long-100");
  auto failure = failureOf([&] { channel.waitStaged(nullptr); });
  EXPECT_TRUE(failure.message == "Setup I/O rejected" || failure.message == "Complete Setup I/O") << failure.message;
  EXPECT_EQ(failure.code, ERROR_MORE_DATA);
}

// Every identity and acknowledgement check of either side, each met by a peer that answers
// one frame wrongly: the staging helper misbehaving towards this process's channel, or this
// process, as the original, misbehaving towards the helper's honest channel.
TEST_F(SetupChannel, IdentityAndAcknowledgementRefusals) {
  CacheIdentity other = kCache;
  other[0] ^= 0xFF;
  auto sendRaw = [](Channel& channel, HANDLE pipe, std::uint32_t type, const CacheIdentity& cache, std::int32_t code) {
    Frame f = frameOf(type, code);
    f.cacheIdentity = cache;
    Channel::send(pipe, f, channel.peerProcess(), channel.deadline(), nullptr);
  };
  auto receiveRaw = [](Channel& channel, HANDLE pipe, std::uint32_t type) {
    return Channel::receive(pipe, type, testNonce(), channel.peerProcess(), channel.deadline(), nullptr, 1);
  };
  auto staged = [](Channel& c) {
    c.waitStaged(nullptr);
    c.ackStaged(kCache, nullptr);
  };
  // Staged, then asked for provisioning by hand: the staging copy has answered.
  auto answered = [&](Channel& c, HANDLE pipe) {
    staged(c);
    sendRaw(c, pipe, kProvisionRequest, kCache, 0);
    receiveRaw(c, pipe, kProvisioned);
  };
  struct Case {
    const char* name;
    const wchar_t* scenario;
    std::function<void(Channel&, HANDLE)> original;
    const char* originalRefusal;  // the original's check, or null when the staging copy refuses
    const char* stagingRefusal;
  };
  const Case cases[] = {
      {"stage confirmation of another cache", L"confirm-other-cache", [&](Channel& c, HANDLE) { staged(c); },
       "Setup stage confirmation identity", nullptr},
      {"provisioned of another cache", L"provisioned-other-cache",
       [&](Channel& c, HANDLE) {
         staged(c);
         c.provision();
       },
       "Setup provisioning confirmation identity", nullptr},
      {"failure of another cache", L"failure-other-cache",
       [&](Channel& c, HANDLE) {
         staged(c);
         c.provision();
       },
       "Setup provisioning confirmation identity", nullptr},
      {"acknowledgement of another cache", L"complete",
       [&](Channel& c, HANDLE pipe) {
         receiveRaw(c, pipe, kReady);
         sendRaw(c, pipe, kAcknowledgement, other, 0);
       },
       nullptr, "Setup acknowledgement cache identity"},
      {"provision request for another cache", L"complete",
       [&](Channel& c, HANDLE pipe) {
         staged(c);
         sendRaw(c, pipe, kProvisionRequest, other, 0);
       },
       nullptr, "Setup provisioning cache identity"},
      {"terminal acknowledgement of another cache", L"complete",
       [&](Channel& c, HANDLE pipe) {
         answered(c, pipe);
         sendRaw(c, pipe, kCompletion, other, 0);
       },
       nullptr, "Setup terminal acknowledgement identity"},
      {"failure acknowledgement of another cache", L"fail-1460",
       [&](Channel& c, HANDLE pipe) {
         answered(c, pipe);
         sendRaw(c, pipe, kFailureAcknowledgement, other, 1460);
       },
       nullptr, "Setup failure acknowledgement identity/code"},
      {"failure acknowledgement with another code", L"fail-1460",
       [&](Channel& c, HANDLE pipe) {
         answered(c, pipe);
         sendRaw(c, pipe, kFailureAcknowledgement, kCache, 5);
       },
       nullptr, "Setup failure acknowledgement identity/code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(report());
    HANDLE pipe = nullptr;
    Channel channel = connect(c.scenario, pipe);
    if (c.originalRefusal != nullptr) {
      const auto failure = failureOf([&] { c.original(channel, pipe); });
      EXPECT_EQ(failure.message, c.originalRefusal);
      EXPECT_EQ(failure.code, 13);
      TerminateProcess(staging_.get(), 1);
      stagingExit();
    } else {
      c.original(channel, pipe);
      EXPECT_EQ(stagingExit(), 13u);
      EXPECT_EQ(stagingReport(), "13 " + std::string(c.stagingRefusal) + ": " +
                                     std::system_category().message(13));
    }
  }
}

// The other end of the pipe must be the very process the channel holds, still running, in
// this session; this process asks for its client as the original does.
TEST_F(SetupChannel, ConnectionIdentityIsTheHeldLivePeer) {
  HANDLE pipe = nullptr;
  Channel channel = connect(L"silent", pipe);
  EXPECT_EQ(failureOf([&] { requirePeerProcess(pipe, channel.peerProcess(), true); }).message, "<no failure>");

  const std::wstring image = standin::windowsPathOf(fs::path(QUENFOLD_BUILD_DIR) / "process_probe").text();
  std::wstring line = L"\"" + image + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  Handle bystander(info.hProcess);
  CloseHandle(info.hThread);
  const char* identity = "Setup connection process identity";
  EXPECT_EQ(failureOf([&] { requirePeerProcess(pipe, bystander.get(), true); }).message, identity) << "another process";
  EXPECT_EQ(failureOf([&] { requirePeerProcess(pipe, GetCurrentProcess(), true); }).message, identity) << "this process";
  EXPECT_EQ(failureOf([&] { requirePeerProcess(pipe, channel.peerProcess(), false); }).message, identity)
      << "the server end is this process itself";
  TerminateProcess(bystander.get(), 1);

  TerminateProcess(staging_.get(), 1);
  stagingExit();
  EXPECT_EQ(failureOf([&] { requirePeerProcess(pipe, channel.peerProcess(), true); }).message, identity) << "an exited peer";
}

TEST_F(SetupChannel, PeerThatExits) {
  Channel channel = connect(L"exit-after-hello");
  auto failure = failureOf([&] { channel.waitStaged(nullptr); });
  // Which is seen first is a race: the process's exit (also at the connection's identity
  // check, which wants a live peer), the closed pipe (13) or a read that fails with the
  // broken pipe (109); never success.
  const bool exited = failure.code == 13 && (failure.message == "Setup peer exited" ||
                                             failure.message == "Setup connection process identity" ||
                                             failure.message == "Setup peer channel closed" ||
                                             failure.message == "Setup I/O cancelled, expired or peer exited");
  EXPECT_TRUE(exited || failure.code == ERROR_BROKEN_PIPE)
      << failure.message << " " << failure.code;
}

TEST_F(SetupChannel, Deadlines) {
  quenfold::testing::setMachineSetting(machine(), "clock-rate", "300");
  {
    // Nothing arrives within the ten minutes of the connection window.
    Channel channel = connect(L"silent");
    auto failure = failureOf([&] { channel.waitStaged(nullptr); });
    EXPECT_EQ(failure.message, "Setup I/O cancelled, expired or peer exited");
    EXPECT_EQ(failure.code, 13);
    EXPECT_EQ(failureOf([&] { channel.requireLive(); }).message, "Setup bootstrap deadline");
    TerminateProcess(staging_.get(), 1);
    stagingExit();
  }
  {
    // Provision asked for 16 minutes after the stage confirmation.
    Channel channel = connect(L"complete");
    channel.waitStaged(nullptr);
    channel.ackStaged(kCache, nullptr);
    Sleep(16 * 60 * 1000);
    EXPECT_EQ(failureOf([&] { channel.provision(); }).message, "Setup bootstrap deadline");
    EXPECT_EQ(channel.state(), 2);
  }
}

TEST_F(SetupChannel, CancellationAndSecondClient) {
  Channel channel = connect(L"silent");
  // The one instance is taken: another client is refused.
  Handle second(CreateFileW(pipeName(testNonce(), 1).c_str(), 0x00100183, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr));
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

  Handle cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread player([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SetEvent(cancel.get());
  });
  auto failure = failureOf([&] { channel.waitStaged(cancel.get()); });
  player.join();
  EXPECT_EQ(failure.message, "Setup cancelled");
  EXPECT_EQ(failure.code, ERROR_CANCELLED);

  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(closed);
  failure = failureOf([&] { channel.waitStaged(closed); });
  EXPECT_EQ(failure.message, "Setup cancellation handle");
  EXPECT_EQ(failure.code, ERROR_INVALID_HANDLE);
}
}  // namespace
