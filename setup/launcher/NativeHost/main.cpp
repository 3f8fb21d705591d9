// Process entry of Quenfold.Setup.exe: splits the command line, restricts DLL loading,
// cleans the environment, starts the crypto library and hands the process to exactly one
// road. The stage is named before each step so that every failure says where it happened.
#include <windows.h>
#include <shellapi.h>

#include <openssl/crypto.h>

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/MachineUpdater/launchermigration.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/lot1phase.h"
#include "launcher/NativeHost/machinecache.h"
#include "launcher/NativeHost/managedhost.h"
#include "launcher/NativeHost/setupauthority.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupchannel.h"
#include "launcher/NativeHost/setupcoordinator.h"
#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupcommandline.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupelevation.h"
#include "launcher/NativeHost/setupfailurereport.h"
#include "launcher/NativeHost/setupimagepath.h"
#include "launcher/NativeHost/setupinstallation.h"
#include "launcher/NativeHost/setupmaintenance.h"
#include "launcher/NativeHost/setupmaintenancetransaction.h"
#include "launcher/NativeHost/setupmaintenanceworker.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/setuppins.h"
#include "launcher/NativeHost/uninstall/integratedpurge.h"
#include "src/client/launcherfailure.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcheridentity.h"
#include "src/client/launcherrelease.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace {
using QuenfoldLauncher::require;
using QuenfoldSetupMaintenance::Mode;
using Pins = std::span<const std::string_view>;

struct ArgvHolder {
  LPWSTR* argv = nullptr;
  ~ArgvHolder() {
    if (argv != nullptr) LocalFree(argv);
  }
};

void prepareNativeEnvironment() {
  require(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE);
  sanitizeEnvironment();
  require(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 0);
}

// The payload archive in this executable's own resource. The module is the process's own
// image, so the locked view stays valid for the life of the process.
QuenfoldSetupArchive::Bytes resource() {
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(201), RT_RCDATA);
  require(info != nullptr);
  HGLOBAL loaded = LoadResource(nullptr, info);
  const DWORD size = SizeofResource(nullptr, info);
  require(loaded != nullptr && size >= QuenfoldSetupArchive::kMinimumBytes && size <= QuenfoldSetupArchive::kMaximumBytes);
  return {static_cast<const std::uint8_t*>(LockResource(loaded)), size};
}

// The Program Files folder: the parent of the parent of the machine cache base.
std::wstring programFilesFolder() {
  return QuenfoldLauncher::parentPath(QuenfoldLauncher::parentPath(QuenfoldSetupStorage::machineCacheBase()));
}

QuenfoldSetupMaintenance::Result maintenanceEngine(Mode mode, HANDLE parent, Pins pins) {
  const auto code = static_cast<std::uint32_t>(mode);
  if (code == 6 || code == 7) {
    const auto setupPolicy = setupReleasePolicy();
    return QuenfoldLot1Phase::runApproved(mode, setupPolicy, pins, parent);
  }
  require(mode == Mode::Install || mode == Mode::Uninstall);
  const auto bytes = resource();
  const auto archive = QuenfoldSetupArchive::inspect(bytes);
  QuenfoldSetupComponents::requireArchive(archive, QuenfoldSetupComponents::Scope::Base);
  const auto setupPolicy = setupReleasePolicy();
  const auto launcherPolicy = launcherReleasePolicy();
  const std::function<void()> updater = [pins, parent] {
    const auto policy = launcherReleasePolicy();
    QuenfoldBroker::Windows::migrateLauncherSeed(policy, pins, parent);
  };
  return QuenfoldSetupMaintenance::execute(mode, archive, launcherPolicy, setupPolicy, pins, parent, updater);
}

int stagingRoad(const QuenfoldSetupBootstrap::Invocation& invocation, HANDLE ownImage, Pins pins, Lease& lease,
                const wchar_t*& stage) {
  stage = L"staging-connect";
  auto channel = QuenfoldSetupBootstrap::stagingConnect(invocation, ownImage, pins);
  stage = L"archive";
  const auto archive = QuenfoldSetupArchive::inspect(resource());
  const Extraction extraction = extract(lease, archive, channel, stage);
  stage = L"publish-and-wait-ack";
  channel.publishAndWaitAck(extraction.cache);
  stage = L"wait-provision";
  channel.waitProvision();
  try {
    stage = L"machine-maintenance";
    const Mode mode = invocation.mode == 2 ? Mode::Uninstall : Mode::Install;
    QuenfoldSetupMaintenanceWorker::run(mode, pins, channel.peerProcess());
    if (invocation.mode == 1) {
      stage = L"provision-files";
      const auto setupPolicy = setupReleasePolicy();
      if (QuenfoldSetupComponents::hasWorld(archive.entries)) {
        // The world's services need the installation, and the installation the second pass.
        const auto launcherPolicy = launcherReleasePolicy();
        QuenfoldSetupInstallation::provision(extraction.directory, archive.release, launcherPolicy, pins, setupPolicy);
        channel.requireLive();
        QuenfoldSetupMaintenanceWorker::run(Mode::Install, pins, channel.peerProcess());
      }
      const auto launcherPolicy = launcherReleasePolicy();
      const auto installation =
          QuenfoldSetupInstallation::provision(extraction.directory, archive.release, launcherPolicy, pins, setupPolicy);
      channel.requireLive();
      stage = L"provision-service";
      const auto service = QuenfoldSetupBroker::provision(*installation, pins);
      stage = L"start-service";
      QuenfoldSetupBroker::start(*service, channel.peerProcess());
    }
    channel.requireLive();
  } catch (const std::exception& failure) {
    channel.reportFailure(QuenfoldSetupBootstrap::frameCode(failure));
    throw;
  }
  stage = L"complete-provision";
  channel.completeProvision();
  return 0;
}

int originalRoad(const QuenfoldSetupBootstrap::Invocation& invocation, const std::wstring& image, HANDLE ownImage, Pins pins,
                 Lease& lease, int argc, wchar_t** argv, const wchar_t*& stage) {
  stage = L"archive";
  const auto archive = QuenfoldSetupArchive::inspect(resource());
  stage = L"elevation-and-connect";
  auto attempt = std::make_shared<QuenfoldSetupBootstrap::ProvisionAttempt>();
  attempt->channel = std::make_unique<QuenfoldSetupBootstrap::Channel>(
      QuenfoldSetupBootstrap::elevateAndConnect(image, ownImage, pins, invocation.mode, *attempt, nullptr));
  stage = L"wait-staged";
  const auto cache = attempt->channel->waitStaged(nullptr);
  const std::wstring cacheDirectory = QuenfoldSetupStorage::machineCacheBase() + L"\\" + QuenfoldSetupBootstrap::cacheGuid(cache);
  stage = L"verify-staged-files";
  lease.payload(cacheDirectory, archive.release);
  stage = L"verify-staged-authority";
  lease.requireMachineAuthority(cacheDirectory);
  stage = L"ack-staged";
  attempt->channel->ackStaged(cache, nullptr);
  stage = L"identity";
  QuenfoldLauncherIdentity::requireInteractiveUser();
  stage = L"machine-authority";
  lease.requireMachineAuthority(cacheDirectory);
  stage = L"native-bridge";
  // After a failed attempt the old staging copy goes and a fresh one is elevated, with a
  // cache folder of its own; this process keeps running from the first cache.
  QuenfoldSetupBootstrap::Coordinator coordinator(
      [&](HANDLE cancel) {
        attempt = std::make_shared<QuenfoldSetupBootstrap::ProvisionAttempt>();
        attempt->lease = std::make_shared<Lease>(programFilesFolder());
        attempt->channel = std::make_unique<QuenfoldSetupBootstrap::Channel>(
            QuenfoldSetupBootstrap::elevateAndConnect(image, ownImage, pins, invocation.mode, *attempt, cancel));
        const auto fresh = attempt->channel->waitStaged(cancel);
        const std::wstring freshDirectory =
            QuenfoldSetupStorage::machineCacheBase() + L"\\" + QuenfoldSetupBootstrap::cacheGuid(fresh);
        attempt->lease->payload(freshDirectory, archive.release);
        attempt->lease->requireMachineAuthority(freshDirectory);
        QuenfoldLauncherIdentity::requireInteractiveUser();
        attempt->channel->ackStaged(fresh, cancel);
      },
      [&](HANDLE cancel) { return QuenfoldSetupBootstrap::waitPreviousPeer(*attempt, cancel); },
      [&] { attempt->channel->provision(); });
  QuenfoldSetupAuthority::activate(invocation.mode, [&](HANDLE cancel) { coordinator.run(cancel); }, pins);
  struct Deactivate {
    ~Deactivate() { QuenfoldSetupAuthority::deactivate(); }
  } deactivate;
  return runManaged(image, cacheDirectory, argc, argv, stage);
}

void showRejected() {
  static constexpr char kText[] = "Open Quenfold normally as the signed-in player, without Run as administrator.\n";
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (WriteFile(error, kText, sizeof kText - 1, &written, nullptr) && written == sizeof kText - 1) return;
  }
  MessageBoxW(nullptr, L"Open Quenfold normally as the signed-in player, without Run as administrator.", L"Quenfold",
              MB_ICONERROR);
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  const wchar_t* stage = L"parse";
  bool silent = false;
  try {
    ArgvHolder argvHolder;
    int argc = 0;
    argvHolder.argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    require(argvHolder.argv != nullptr && argc > 0);
    std::vector<std::wstring_view> arguments(argvHolder.argv, argvHolder.argv + argc);
    const std::span<const std::wstring_view> argumentSpan(arguments);
    const Pins pins = QuenfoldSetupPins::publisherPins();

    stage = L"integrated-uninstall";
    prepareNativeEnvironment();
    if (auto exitCode = QuenfoldIntegratedPurge::tryRun(argumentSpan)) return *exitCode;

    const auto worker = QuenfoldSetupMaintenanceWorker::parse(argumentSpan);
    const QuenfoldSetupBootstrap::Invocation invocation =
        worker ? QuenfoldSetupBootstrap::Invocation{} : QuenfoldSetupBootstrap::parse(argumentSpan);

    silent = invocation.staged || worker.has_value();
    if (!silent) {
      stage = L"identity";
      QuenfoldLauncherIdentity::requireInteractiveUser();
    }

    stage = L"native-environment";
    prepareNativeEnvironment();

    stage = L"self-publisher";
    const std::wstring image = imagePath();
    const QuenfoldLauncher::Handle ownImage = QuenfoldLauncher::verifyPublisher(image, pins);

    if (worker) {
      stage = L"machine-maintenance";
      return QuenfoldSetupMaintenanceWorker::runService(
          *worker, pins, [pins](Mode mode, HANDLE parent) { return maintenanceEngine(mode, parent, pins); });
    }

    Lease lease(programFilesFolder());
    if (invocation.staged) return stagingRoad(invocation, ownImage.get(), pins, lease, stage);
    return originalRoad(invocation, image, ownImage.get(), pins, lease, argc, argvHolder.argv, stage);
  } catch (const QuenfoldSetupBootstrap::Cancelled&) {
    return ERROR_CANCELLED;
  } catch (const QuenfoldLauncherIdentity::Rejected& rejected) {
    if (silent) {
      reportFailure(stage, true, rejected);
    } else {
      showRejected();
    }
    return 2;
  } catch (const std::exception& failure) {
    reportFailure(stage, silent, failure);
    return 1;
  }
}
