// Provisioning of the installation files under <ProgramFiles>\Quenfold. The staging copy
// proves that the installation files extracted into the machine cache are exactly the
// archive's and signed by the pinned publisher; then it either creates the installation
// (copy into a fresh sealed staging folder, verify it, publish it by one rename that never
// replaces anything) or verifies an existing one exactly. Nothing here repairs: a mismatch
// fails the step, and the stage pointer names where.
#pragma once

#include <windows.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setupinstallationtree.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupInstallation {

// A verified installation; every object stays open until it is destroyed.
struct Installation {
  Installation(std::wstring root, std::unique_ptr<PinnedTree> tree, const Inventory& inventory, bool created);
  std::wstring root;
  std::unique_ptr<PinnedTree> tree;
  std::wstring correlationTag;
  bool created = false;
};

std::unique_ptr<Installation> provision(const std::wstring& cacheDirectory, const QuenfoldLauncher::VerifiedRelease& setupRelease,
                                        const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                                        std::span<const std::string_view> pins,
                                        const QuenfoldLauncher::ReleasePolicy& setupPolicy);

void cacheRoot(const std::wstring& cacheDirectory);
std::wstring programFiles();
bool destinationExists(const std::wstring& path);
void copyExact(HANDLE source, const std::wstring& target, std::int64_t size);
void publish(HANDLE stagingRoot, const std::wstring& destination);
QuenfoldLauncher::VerifiedRelease incorporateExisting(const std::wstring& destination,
                                                      const QuenfoldLauncher::VerifiedRelease& setupRelease,
                                                      const QuenfoldLauncher::ReleasePolicy& setupPolicy);
void requirePublishers(PinnedTree& tree, const Inventory& inventory, std::span<const std::string_view> pins);

}  // namespace QuenfoldSetupInstallation
