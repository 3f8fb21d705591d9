#include "launcher/MachineUpdater/launchermigration.h"

#include <windows.h>

#include <openssl/crypto.h>

#include "launcher/MachineBroker/storage.h"
#include "launcher/MachineUpdater/updaterunner.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "src/client/launchertext.h"

namespace QuenfoldBroker::Windows {

void migrateLauncherSeed(const QuenfoldLauncher::ReleasePolicy& policy, std::span<const std::string_view> pins,
                         HANDLE parent) {
  QuenfoldMachineWriter::requireCurrent();
  if (parent == nullptr || WaitForSingleObject(parent, 0) != WAIT_TIMEOUT)
    failWin32("Live authenticated setup parent", GetLastError());
  const auto paths = machinePaths();

  const std::wstring current = QuenfoldBroker::Detail::extendedMachinePath(
      QuenfoldLauncher::joinPath(paths.root, L"launcher\\current.json"));
  const DWORD attributes = GetFileAttributesW(current.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;  // no installed launcher
    failWin32("Read launcher migration presence", error);
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    failWin32("Physical existing launcher commit", GetLastError());

  // Pinned until the end: nothing the helper reads from the seed can change while it runs.
  const PinnedSeed seed = pinSetupSeed(policy, pins, parent);
  const auto result = runUpdater(seed.payloadDirectory(), QuenfoldLauncher::parentPath(paths.root),
                                 UpdateOperation::MigrateLauncherSeed, parent);
  const auto& expected = seed.release();
  const bool exactSeed =
      result.releaseSequence == expected.releaseSequence &&
      CRYPTO_memcmp(result.manifestSha256.data(), expected.manifestSha256.data(), expected.manifestSha256.size()) == 0;
  if (!exactSeed) failWin32("Migration result matches the exact authenticated seed", GetLastError());

  const InstalledRelease committed = readBackLauncher(policy, pins, parent);
  const bool same =
      committed.versionId == result.versionId && committed.releaseSequence == result.releaseSequence &&
      CRYPTO_memcmp(committed.manifestSha256.data(), result.manifestSha256.data(), result.manifestSha256.size()) == 0;
  if (!same) failWin32("Migration committed readback differs", GetLastError());
}

}  // namespace QuenfoldBroker::Windows
