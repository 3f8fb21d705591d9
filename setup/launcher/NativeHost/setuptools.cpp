#include "launcher/NativeHost/setuptools.h"

#include <array>
#include <string_view>

#include "src/client/launcherfailure.h"

namespace QuenfoldSetupTools {
namespace {
using QuenfoldLauncher::require;

constexpr std::array<std::string_view, 4> kToolFiles{"Quenfold.Lot1.Provisioner.exe", "Quenfold.Lot1.Provisioner.dll",
                                                     "Quenfold.Lot1.Provisioner.deps.json",
                                                     "Quenfold.Lot1.Provisioner.runtimeconfig.json"};
}  // namespace

void shape(const QuenfoldLauncher::VerifiedRelease& release) {
  require(release.entrypoint == kToolFiles[0] && release.files.size() == kToolFiles.size());
  for (const auto name : kToolFiles) {
    int count = 0;
    for (const auto& file : release.files)
      if (file.path == name && file.critical && file.size >= 1 && file.size <= kMaximumToolFileBytes) ++count;
    require(count == 1);
  }
}

}  // namespace QuenfoldSetupTools
