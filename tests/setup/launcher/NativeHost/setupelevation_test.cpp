// The pieces of Setup peer authentication that stand alone: the logon SID, the private pipe
// and who may open it, the staging copy's own identity, and the original's refusals before
// it ever starts an elevated process. The whole exchange runs in the install road tests.
#include "launcher/NativeHost/setupelevation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "support/identity.h"
#include "support/signing.h"
#include "support/machine_fixture.h"

namespace {
using namespace QuenfoldSetupBootstrap;
using quenfold::testing::assumeIdentity;

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

Nonce nonceOf(std::uint8_t seed) {
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(seed + i);
  return nonce;
}

// Runs a call and answers its system error's text and code ("" and 0 when it passed).
template <class Call>
std::pair<std::string, int> refusal(Call call) {
  try {
    call();
  } catch (const std::system_error& error) {
    return {error.code().category() == std::system_category() ? std::string(error.what()).substr(0, std::string(error.what()).find(':'))
                                                               : "other category",
            error.code().value()};
  }
  return {"", 0};
}

class SetupElevation : public quenfold::testing::MachineTest {};

TEST_F(SetupElevation, LogonSidIsTheSessionsOwn) {
  assumeIdentity("player");
  const std::wstring sid = logonSid();
  EXPECT_TRUE(std::regex_match(narrow(sid), std::regex(R"(S-1-5-5-\d+-\d+)"))) << narrow(sid);
  assumeIdentity("elevated-player");
  EXPECT_EQ(logonSid(), sid);  // both halves of the player's sign-in share one logon session
}

TEST_F(SetupElevation, PipeIsPrivateToItsLogonSessionAndOneInstance) {
  assumeIdentity("player");
  const Nonce nonce = nonceOf(7);
  auto server = createPipe(nonce, 1);
  EXPECT_EQ(refusal([&] { createPipe(nonce, 1); }), std::make_pair(std::string("Create Setup channel"), 13));

  assumeIdentity("standard-user");  // another sign-in, not an administrator
  EXPECT_EQ(refusal([&] { connectPipe(nonce, 1); }), std::make_pair(std::string("Connect to original Setup"), 13));
  assumeIdentity("elevated-player");
  auto client = connectPipe(nonce, 1);
  EXPECT_TRUE(client.valid());
  // The one instance is taken now.
  EXPECT_EQ(refusal([&] { connectPipe(nonce, 1); }), std::make_pair(std::string("Connect to original Setup"), 13));
  EXPECT_EQ(refusal([&] { connectPipe(nonceOf(8), 1); }), std::make_pair(std::string("Connect to original Setup"), 13));
}

TEST_F(SetupElevation, StagingIdentityMustBeElevatedInteractiveAndUnimpersonated) {
  struct Case {
    const char* identity;
    std::optional<std::uint32_t> session;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"elevated-player", std::nullopt, ""},
      {"player", std::nullopt, "Elevated Setup staging identity"},
      {"uiaccess", std::nullopt, "Elevated Setup staging identity"},
      {"appcontainer", std::nullopt, "Elevated Setup staging identity"},
      {"system", 0u, "Interactive Setup staging session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    assumeIdentity(c.identity, c.session);
    const auto [text, code] = refusal([] { requireStagingIdentity(); });
    EXPECT_EQ(text, c.refusal);
    EXPECT_EQ(code, *c.refusal == '\0' ? 0 : 13);
  }

  assumeIdentity("elevated-player");
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token));
  QuenfoldLauncher::Handle owned{token};
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(refusal([] { requireStagingIdentity(); }), std::make_pair(std::string("Setup impersonation refused"), 13));
  RevertToSelf();
}

TEST_F(SetupElevation, OriginalRefusesBeforeStartingAnyProcess) {
  assumeIdentity("player");
  const std::vector<std::string_view> pins;
  {
    ProvisionAttempt used;
    HANDLE self = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE, 0));
    used.stagingProcess.reset(self);
    EXPECT_EQ(refusal([&] { elevateAndConnect(L"C:\\Setup.exe", nullptr, pins, 1, used, nullptr); }),
              std::make_pair(std::string("Fresh Setup attempt required"), 13));
  }
  {
    ProvisionAttempt fresh;
    QuenfoldLauncher::Handle cancel{CreateEventW(nullptr, TRUE, TRUE, nullptr)};
    EXPECT_EQ(refusal([&] { elevateAndConnect(L"C:\\Setup.exe", nullptr, pins, 1, fresh, cancel.get()); }),
              std::make_pair(std::string("Setup cancelled"), 1223));
    EXPECT_FALSE(fresh.stagingProcess.valid());
  }
  assumeIdentity("elevated-player");
  ProvisionAttempt fresh;
  EXPECT_THROW(elevateAndConnect(L"C:\\Setup.exe", nullptr, pins, 1, fresh, nullptr), QuenfoldLauncherIdentity::Rejected);
}

TEST_F(SetupElevation, StagingCopyRefusesItsInvocationAndAnAbsentOriginal) {
  assumeIdentity("elevated-player");
  const std::vector<std::string_view> pins;
  Invocation notStaged;
  EXPECT_EQ(refusal([&] { stagingConnect(notStaged, nullptr, pins); }),
            std::make_pair(std::string("Setup staging invocation"), 13));
  Invocation self{true, GetCurrentProcessId(), nonceOf(3), 1};
  EXPECT_EQ(refusal([&] { stagingConnect(self, nullptr, pins); }), std::make_pair(std::string("Setup staging invocation"), 13));
  // A parent that exists but never made the pipe: the connect fails at once.
  Invocation orphan{true, static_cast<std::uint32_t>(getppid()), nonceOf(3), 1};
  EXPECT_EQ(refusal([&] { stagingConnect(orphan, nullptr, pins); }), std::make_pair(std::string("Connect to original Setup"), 13));
}

// Both sides hold their peer's process and prove that it runs this process's own signed file:
// the same file, by identity, with one link, and still running.
class PeerImage : public quenfold::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    assumeIdentity("elevated-player");
    folder_ = machine() / "c" / "Peer";
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(std::filesystem::path(QUENFOLD_BUILD_DIR) / "process_probe", host(L"Quenfold.Setup.exe"));
    quenfold::testing::signImage(host(L"Quenfold.Setup.exe"), "publisher");
    pin_ = quenfold::testing::pinOf("publisher");
    pins_ = {pin_};
  }
  std::filesystem::path host(const std::wstring& name) { return folder_ / narrow(name); }
  static std::wstring path(const std::wstring& name) { return L"C:\\Peer\\" + name; }
  // The image run as a process that sleeps for `ms` milliseconds.
  QuenfoldLauncher::Handle start(const std::wstring& name, int ms) {
    std::wstring line = L"\"" + path(name) + L"\" sleep " + std::to_wstring(ms);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        << GetLastError();
    CloseHandle(info.hThread);
    return QuenfoldLauncher::Handle{info.hProcess};
  }
  static QuenfoldLauncher::Handle image(const std::wstring& name) {
    return QuenfoldLauncher::Handle{
        CreateFileW(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
  }
  // The refusal as in `refusal`; the publisher pin's own refusals come with code -1.
  std::pair<std::string, int> check(HANDLE peer, HANDLE own) {
    try {
      return refusal([&] { requireSamePeerImage(peer, own, pins_); });
    } catch (const std::runtime_error& pin) {
      return {pin.what(), -1};
    }
  }

  std::filesystem::path folder_;
  std::string pin_;
  std::vector<std::string_view> pins_;
};

TEST_F(PeerImage, OnlyTheSameSignedFileOfALivePeerPasses) {
  const auto same = std::make_pair(std::string("Setup peer must be the same signed file"), 13);
  auto peer = start(L"Quenfold.Setup.exe", 60000);
  auto own = image(L"Quenfold.Setup.exe");
  ASSERT_TRUE(own.valid());
  EXPECT_EQ(check(peer.get(), own.get()), std::make_pair(std::string(), 0));

  // Another file with the very same signed bytes.
  std::filesystem::copy_file(host(L"Quenfold.Setup.exe"), host(L"Copy.exe"));
  auto copy = image(L"Copy.exe");
  EXPECT_EQ(check(peer.get(), copy.get()), same) << "another file index";

  // The same file, reachable under a second name: the pin of the peer's image refuses it.
  ASSERT_EQ(::link(host(L"Quenfold.Setup.exe").c_str(), host(L"Twin.exe").c_str()), 0);
  EXPECT_EQ(check(peer.get(), own.get()), std::make_pair(std::string("Cannot pin launcher executable."), -1))
      << "a second link";
  std::filesystem::remove(host(L"Twin.exe"));
  EXPECT_EQ(check(peer.get(), own.get()), std::make_pair(std::string(), 0));

  auto ended = start(L"Quenfold.Setup.exe", 0);
  ASSERT_EQ(WaitForSingleObject(ended.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(check(ended.get(), own.get()), same) << "an exited peer";
  TerminateProcess(peer.get(), 1);
}

}  // namespace
