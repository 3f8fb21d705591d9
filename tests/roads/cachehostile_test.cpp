// The install road against hostile surroundings: other clients on the Setup pipe, a copy of
// the signed image posing as the staging copy, a machine cache changed between its
// extraction and the original's check, and a Program Files folder that lets users delete
// its children. Where the moment of a change matters, the test process plays the original
// with the product's own calls against a real elevated staging copy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/accounts.h"
#include "internal/holds.h"
#include "internal/process_table.h"
#include "internal/processes.h"
#include "internal/tokens.h"
#include "launcher/NativeHost/machinecache.h"
#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupelevation.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherfailure.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherpublisher.h"
#include "support/eventlog.h"
#include "support/folder_access.h"
#include "support/identity.h"
#include "support/images.h"
#include "support/machine_fixture.h"
#include "support/payload_archive.h"

namespace fs = std::filesystem;

namespace {
using namespace QuenfoldSetupBootstrap;
using quenfold::testing::runInMachine;

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string playerText(const std::string& stage, const std::string& failure) {
  return "Quenfold could not complete this operation.\n\nComponent: Quenfold.Setup\nStage: " + stage + "\n" + failure;
}

// The prefix of a system error's message (the part before the code's own text).
std::string refusalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& error) {
    const std::string text = error.what();
    return text.substr(0, text.find(':'));
  }
  return "";
}

using quenfold::testing::Failure;

class CacheHostile : public quenfold::testing::MachineTest {
 protected:
  void queueConsent(const std::string& answer) {
    fs::create_directories(machine() / "machine" / "answers");
    std::ofstream(machine() / "machine" / "answers" / "consent", std::ios::app) << answer << '\n';
  }
  quenfold::testing::RunResult run(const fs::path& image, const std::string& identity, std::vector<std::string> args = {}) {
    args.insert(args.begin(), image.string());
    quenfold::testing::RunOptions options;
    options.identity = identity;
    return runInMachine(machine(), args, options);
  }
  fs::path runtime() { return machine() / "c" / "Program Files" / "QuenfoldSetup" / "runtime"; }
  // The stage and code text of each silent failure (event 1001), in order.
  std::vector<Failure> failures() { return quenfold::testing::failures(machine()); }
  // The parameters the original gave the elevation request, once the shell was asked.
  std::string awaitElevationParameters() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& line : quenfold::testing::transcript(machine())) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.value("kind", "") == "shell-execute") return record.value("parameters", "");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the original never asked for elevation";
    return "";
  }
  // The silent failures once there are at least `count` (the staging copy may still be ending).
  std::vector<Failure> awaitFailures(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto found = failures();
    while (found.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      found = failures();
    }
    return found;
  }
  std::vector<fs::path> caches() {
    std::vector<fs::path> found;
    if (fs::exists(runtime()))
      for (const auto& entry : fs::directory_iterator(runtime())) found.push_back(entry.path());
    return found;
  }
};

// "--stage-runtime install <pid> <nonce>": the nonce's bytes.
Nonce nonceOf(const std::string& parameters) {
  const std::string text = parameters.substr(parameters.find_last_of(' ') + 1);
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size() && 2 * i + 1 < text.size(); ++i)
    nonce[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return nonce;
}

// The test process as the original Setup: the player, whose process the machine records as
// running the signed Setup image, so that the staging copy it elevates accepts it as its
// peer. It takes the original road's steps with the product's own calls.
class PlayedOriginal {
 public:
  PlayedOriginal() {
    auto token = standin::identityToken("player");
    standin::recordProcessToken(standin::selfKey(), *token, QUENFOLD_SETUP_EXE);
    standin::forgetProcessToken();
    standin::setThreadToken(nullptr);
    image_ = standin::windowsImagePath(QUENFOLD_SETUP_EXE);
    ownImage_ = QuenfoldLauncher::verifyPublisher(image_, QuenfoldSetupPins::publisherPins());
    const auto bytes = quenfold::testing::readBytes(fs::path(QUENFOLD_BUILD_DIR) / "payload.qfhost");
    archiveBytes_ = std::make_unique<std::string>(bytes);
    archive_ = QuenfoldSetupArchive::inspect(quenfold::testing::byteView(*archiveBytes_));
  }

  void elevate() {
    attempt_.channel = std::make_unique<Channel>(
        elevateAndConnect(image_, ownImage_.get(), QuenfoldSetupPins::publisherPins(), 1, attempt_, nullptr));
  }
  std::wstring waitStaged() {
    cache_ = attempt_.channel->waitStaged(nullptr);
    return QuenfoldSetupStorage::machineCacheBase() + L"\\" + cacheGuid(cache_);
  }
  void ackStaged() { attempt_.channel->ackStaged(cache_, nullptr); }
  // Lets the staging copy go as the original does when it ends: closes the pipe, then waits
  // for the copy to finish on its own.
  void release() {
    if (attempt_.channel) attempt_.channel->close();
    ASSERT_EQ(WaitForSingleObject(attempt_.stagingProcess.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  }

  const QuenfoldLauncher::VerifiedRelease& payload() const { return archive_.release; }

 private:
  std::wstring image_;
  QuenfoldLauncher::Handle ownImage_;
  std::unique_ptr<std::string> archiveBytes_;
  QuenfoldSetupArchive::Archive archive_;
  ProvisionAttempt attempt_;
  CacheIdentity cache_{};
};

// One way of changing the cache after the staging copy sealed and checked it. The changes
// are made beneath the stand-in's calls, as by someone whom the pins cannot stop; what
// stands between them and the managed Setup is the original's own check.
struct CacheChange {
  const char* name;
  std::function<void(const fs::path& cache, const fs::path& outside)> apply;
  bool refused;
};

TEST_F(CacheHostile, OriginalRefusesACacheChangedAfterExtractionAtVerifyStagedFiles) {
  const std::string nested = "installation/bootstrap/launcher";
  const std::string manifest = nested + "/release-manifest.json";
  const std::vector<CacheChange> changes = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, false},
      {"file added", [](const fs::path& c, const fs::path&) { quenfold::testing::writeBytes(c / "extra.dll", "x"); }, true},
      {"file added to a nested folder",
       [&](const fs::path& c, const fs::path&) { quenfold::testing::writeBytes(c / nested / "extra.json", "{}"); }, true},
      {"file removed", [](const fs::path& c, const fs::path&) { fs::remove(c / "coreclr.dll"); }, true},
      {"byte changed",
       [](const fs::path& c, const fs::path&) {
         std::string bytes = quenfold::testing::readBytes(c / "Quenfold.Setup.dll");
         bytes.back() ^= 1;
         quenfold::testing::writeBytes(c / "Quenfold.Setup.dll", bytes);
       },
       true},
      {"byte appended",
       [](const fs::path& c, const fs::path&) {
         quenfold::testing::writeBytes(c / "hostfxr.dll", quenfold::testing::readBytes(c / "hostfxr.dll") + "!");
       },
       true},
      // A link to an identical copy outside the cache: the same bytes, but not the sealed file.
      {"file replaced by a link",
       [](const fs::path& c, const fs::path& outside) {
         fs::copy_file(c / "hostpolicy.dll", outside / "hostpolicy.dll");
         fs::remove(c / "hostpolicy.dll");
         fs::create_symlink(outside / "hostpolicy.dll", c / "hostpolicy.dll");
       },
       true},
      {"folder replaced by a link",
       [&](const fs::path& c, const fs::path& outside) {
         fs::copy(c / nested, outside / "launcher", fs::copy_options::recursive);
         fs::remove_all(c / nested);
         fs::create_directory_symlink(outside / "launcher", c / nested);
       },
       true},
      {"second name for a file", [&](const fs::path& c, const fs::path&) { fs::create_hard_link(c / manifest, c / "twin.json"); },
       true},
  };

  const fs::path outside = machine() / "c" / "Users" / "Public" / "elsewhere";
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const std::size_t before = failures().size();
    fs::remove_all(outside);
    fs::create_directories(outside);
    queueConsent("approve");
    {
      PlayedOriginal original;
      original.elevate();
      const std::wstring cache = original.waitStaged();
      change.apply(quenfold::testing::onDriveC(machine(), narrow(cache)), outside);
      // "verify-staged-files", then "verify-staged-authority" and "ack-staged".
      Lease lease(L"C:\\Program Files");
      if (change.refused) {
        EXPECT_THROW(lease.payload(cache, original.payload()), QuenfoldLauncher::ReleasePredicateFailure);
      } else {
        lease.payload(cache, original.payload());
        lease.requireMachineAuthority(cache);
        original.ackStaged();
      }
      original.release();
    }
    // The staging copy goes on to wait for provisioning only with an acknowledgement.
    const auto all = failures();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().stage, change.refused ? "publish-and-wait-ack" : "wait-provision");
  }
}

// Once the staging copy holds the pipe's one instance, nobody else gets in, and the road
// is not disturbed by the attempts.
TEST_F(CacheHostile, SecondClientAfterTheStagingCopyIsTurnedAwayAndTheRoadGoesOn) {
  queueConsent("approve");
  PlayedOriginal original;
  original.elevate();
  const Nonce nonce = nonceOf(awaitElevationParameters());
  for (const char* identity : {"player", "elevated-player"}) {
    SCOPED_TRACE(identity);
    quenfold::testing::assumeIdentity(identity);
    EXPECT_EQ(refusalOf([&] { connectPipe(nonce, 1); }), "Connect to original Setup");
    QuenfoldLauncher::Handle raw{CreateFileW(pipeName(nonce, 1).c_str(), 0x00100183, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
    EXPECT_FALSE(raw.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  }
  quenfold::testing::assumeIdentity("player");
  const std::wstring cache = original.waitStaged();
  Lease lease(L"C:\\Program Files");
  lease.payload(cache, original.payload());
  lease.requireMachineAuthority(cache);
  original.ackStaged();
  original.release();
  EXPECT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures().at(0).stage, "wait-provision");
}

// A process of the player that opens the pipe while the player still sits at the prompt is
// not the process the original started: the original refuses it before any frame, and the
// staging copy finds the one instance taken.
TEST_F(CacheHostile, ClientAheadOfTheStagingCopyIsRefusedByTheOriginal) {
  queueConsent("approve-after 5000");
  quenfold::testing::assumeIdentity("player");
  auto road = std::async(std::launch::async, [this] { return run(QUENFOLD_SETUP_EXE, "player"); });
  const Nonce nonce = nonceOf(awaitElevationParameters());
  const QuenfoldLauncher::Handle squatter = connectPipe(nonce, 1);
  const auto result = road.get();
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(result.err, playerText("elevation-and-connect", "error code: 13"));
  // The hello never reached it: nothing was written before its server went away.
  DWORD available = 1;
  EXPECT_FALSE(PeekNamedPipe(squatter.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(available, 1u);
  EXPECT_EQ(awaitFailures(1), (std::vector<Failure>{Failure{"staging-connect", "error code: 13"}}));
  EXPECT_TRUE(caches().empty());
}

// A byte-identical copy of the signed image in another folder, started by hand with the
// staging command line a waiting original asked the shell for: the copy finds that its server
// runs another file and stops; the original refuses a client it did not start.
TEST_F(CacheHostile, CopyOfTheSignedImageElsewhereIsNoStagingCopy) {
  const fs::path copy = machine() / "c" / "Users" / "Public" / "Quenfold.Setup.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(QUENFOLD_SETUP_EXE, copy);
  // The player approves only once the copy has ended, so that the real staging copy's own
  // refusal comes after the copy's.
  queueConsent("approve-after-release");
  auto road = std::async(std::launch::async, [this] { return run(QUENFOLD_SETUP_EXE, "player"); });
  std::vector<std::string> arguments;
  std::istringstream words(awaitElevationParameters());
  for (std::string word; words >> word;) arguments.push_back(word);
  if (arguments.size() != 4u) standin::releaseHold("consent");
  ASSERT_EQ(arguments.size(), 4u);

  const auto impostor = run(copy, "elevated-player", arguments);
  EXPECT_EQ(impostor.exitCode, 1u);
  EXPECT_EQ(failures(), (std::vector<Failure>{Failure{"staging-connect", "error code: 13"}}));
  standin::releaseHold("consent");

  const auto result = road.get();
  EXPECT_EQ(result.exitCode, 1u);
  // The copy's connection, or what is left of it once the copy has gone (232).
  EXPECT_TRUE(result.err == playerText("elevation-and-connect", "error code: 13") ||
              result.err == playerText("elevation-and-connect", "error code: 232"))
      << result.err;
  // The real staging copy could not get in either.
  EXPECT_EQ(awaitFailures(2).back(), (Failure{"staging-connect", "error code: 13"}));
  EXPECT_TRUE(caches().empty());
}

// Users may delete children of Program Files: the staging copy refuses its own cache after
// sealing it, publishes nothing, and the original sees it go while waiting.
TEST_F(CacheHostile, ProgramFilesGrantingUsersDeleteChildStopsTheStagingCopy) {
  quenfold::testing::assumeIdentity("service:TrustedInstaller");  // Program Files' owner
  ASSERT_TRUE(quenfold::testing::appendAce(L"C:\\Program Files", L"(A;;0x40;;;BU)"));  // 0x40: FILE_DELETE_CHILD
  queueConsent("approve");
  const auto result = run(QUENFOLD_SETUP_EXE, "player");
  EXPECT_EQ(result.exitCode, 1u);
  // The staging copy's end is seen as its exit (13) or as its end of the pipe closing (109).
  EXPECT_TRUE(result.err == playerText("wait-staged", "error code: 13") ||
              result.err == playerText("wait-staged", "error code: 109"))
      << result.err;
  // The original may have seen the pipe close before the copy wrote its failure.
  EXPECT_EQ(awaitFailures(1), (std::vector<Failure>{Failure{"verify-extracted-authority", "no OS error code"}}));
  // The refused cache stays as it was left, sealed; nothing names it to anyone.
  EXPECT_EQ(caches().size(), 1u);
}

}  // namespace
