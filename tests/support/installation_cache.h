// The installation files of a Setup payload for tests, staged into a machine cache folder
// as the staging copy leaves it: the broker image, the launcher bootstrap (two signed
// images and their manifest signed with the build tree's launcher release key), every
// file and folder sealed, and the Setup release that lists them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setupinstallation.h"
#include "src/client/launcherrelease.h"

namespace quenfold::testing {

struct InstallationFiles {
  // Relative to the installation root ('/'-separated) → contents.
  std::map<std::string, std::string> files;
  // Image name → contents of the three signed images.
  std::map<std::string, std::string> images;
  // The Setup release: Quenfold.Setup.dll and every file under "installation/".
  QuenfoldLauncher::VerifiedRelease release;
};

// Builds the files in `scratch` (a host folder); the broker image is a copy of `brokerImage`
// signed by the publisher, or, when empty, a few signed bytes.
InstallationFiles installationFiles(const std::filesystem::path& scratch, const std::filesystem::path& brokerImage = {});

// Writes a sealed file the way the staging copy does.
void writeSealed(const std::wstring& path, const std::string& bytes);

// Creates <ProgramFiles>\QuenfoldSetup\runtime and the cache folder `cache` below it with
// `files` under its "installation" folder, all sealed (run as an elevated identity).
void stageInstallationCache(const std::wstring& cache, const std::map<std::string, std::string>& files);

// The installation under <ProgramFiles>\Quenfold as the staging copy provisions it: the files
// of `installationFiles` (built in `scratch`) staged into the machine cache `cache`, then
// provisioned with the built-in release policies and `pins` (run as the elevated player).
std::unique_ptr<QuenfoldSetupInstallation::Installation> provisionedInstallation(
    const std::filesystem::path& scratch, const std::filesystem::path& brokerImage, const std::wstring& cache,
    std::span<const std::string_view> pins);

}  // namespace quenfold::testing
