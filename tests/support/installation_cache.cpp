#include "support/installation_cache.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "launcher/NativeHost/setupinstallation.h"
#include "launcher/NativeHost/setupstorage.h"
#include "support/images.h"
#include "support/release_manifest.h"
#include "support/signing.h"

namespace quenfold::testing {
namespace fs = std::filesystem;

InstallationFiles installationFiles(const fs::path& scratch, const fs::path& brokerImage) {
  InstallationFiles out;
  fs::create_directories(scratch);
  for (const char* name : {"QuenfoldBroker.exe", "Quenfold.Launcher.exe", "Quenfold.UpdateHelper.exe"}) {
    if (std::string(name) == "QuenfoldBroker.exe" && !brokerImage.empty()) {
      fs::copy_file(brokerImage, scratch / name, fs::copy_options::overwrite_existing);
    } else {
      std::ofstream(scratch / name, std::ios::binary) << "image of " << name << std::string(3000, 'x');
    }
    signImage(scratch / name, "publisher");
    out.images[name] = readBytes(scratch / name);
  }
  auto manifest = launcherManifest();
  manifest["files"] =
      nlohmann::ordered_json::array({releaseFileFor("Quenfold.Launcher.exe", out.images["Quenfold.Launcher.exe"]),
                                     releaseFileFor("Quenfold.UpdateHelper.exe", out.images["Quenfold.UpdateHelper.exe"])});
  const auto signedManifest = signManifest(manifest);
  out.files = {
      {"broker/QuenfoldBroker.exe", out.images["QuenfoldBroker.exe"]},
      {"bootstrap/launcher/release-manifest.json", signedManifest.text},
      {"bootstrap/launcher/release-manifest.sig", std::string(signedManifest.signature.begin(), signedManifest.signature.end())},
      {"bootstrap/launcher/payload/Quenfold.Launcher.exe", out.images["Quenfold.Launcher.exe"]},
      {"bootstrap/launcher/payload/Quenfold.UpdateHelper.exe", out.images["Quenfold.UpdateHelper.exe"]},
  };
  out.release.entrypoint = "Quenfold.Setup.dll";
  out.release.buildId = "embedded-setup";
  out.release.releaseSequence = 1;
  out.release.files.push_back({"Quenfold.Setup.dll", 4, sha256Hex("dll!"), true});
  for (const auto& [path, bytes] : out.files)
    out.release.files.push_back({"installation/" + path, static_cast<std::int64_t>(bytes.size()), sha256Hex(bytes), true});
  return out;
}

void writeSealed(const std::wstring& path, const std::string& bytes) {
  auto file = QuenfoldSetupStorage::createStagingFile(path);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  file.reset();
  QuenfoldSetupStorage::sealObject(path, false);
}

void stageInstallationCache(const std::wstring& cache, const std::map<std::string, std::string>& files) {
  const std::wstring runtime = cache.substr(0, cache.rfind(L'\\'));
  const std::wstring setupFolder = runtime.substr(0, runtime.rfind(L'\\'));
  QuenfoldSetupStorage::RestorePrivilege privilege;
  QuenfoldSetupStorage::createStagingDirectory(setupFolder, false);
  QuenfoldSetupStorage::createStagingDirectory(runtime, false);
  // The folders of the files, parents before children.
  std::set<std::string> folders;
  for (const auto& [path, bytes] : files)
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      folders.insert(path.substr(0, slash));
  std::vector<std::wstring> directories = {cache, cache + L"\\installation"};
  for (const auto& folder : folders) directories.push_back(QuenfoldSetupInstallation::joinRelative(cache + L"\\installation", folder));
  for (const auto& d : directories) QuenfoldSetupStorage::createStagingDirectory(d, true);
  for (const auto& [path, bytes] : files)
    writeSealed(QuenfoldSetupInstallation::joinRelative(cache + L"\\installation", path), bytes);
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) QuenfoldSetupStorage::sealObject(*it, true);
  privilege.restore();
}

std::unique_ptr<QuenfoldSetupInstallation::Installation> provisionedInstallation(const fs::path& scratch,
                                                                                const fs::path& brokerImage,
                                                                                const std::wstring& cache,
                                                                                std::span<const std::string_view> pins) {
  const InstallationFiles staged = installationFiles(scratch, brokerImage);
  stageInstallationCache(cache, staged.files);
  return QuenfoldSetupInstallation::provision(cache, staged.release, launcherReleasePolicy(), pins, setupReleasePolicy());
}

}  // namespace quenfold::testing
