#include "support/setup_image.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/signing.h"

namespace quenfold::testing {
namespace fs = std::filesystem;

namespace {
// A copy of the built image in `folder` whose resource block holds `payload` as the payload
// (none when it is null) and the build's version options, signed by the pinned publisher.
fs::path stampedImage(const fs::path& folder, const fs::path* payload) {
  const fs::path image = folder / "Quenfold.Setup.exe";
  fs::copy_file(QUENFOLD_SETUP_EXE, image, fs::copy_options::overwrite_existing);
  stripSignature(image);
  std::vector<std::string> args;
  if (payload != nullptr) args = {"--rcdata", "201", payload->string()};
  std::ifstream options(fs::path(QUENFOLD_BUILD_DIR) / "setup-version.options");
  for (std::string option; std::getline(options, option);)
    if (!option.empty()) args.push_back(option);
  if (stampImage(image, args) != 0) throw std::runtime_error("cannot stamp " + image.string());
  signImage(image, "publisher");
  return image;
}
}  // namespace

fs::path setupImageWithPlan(const fs::path& folder, const nlohmann::json& plan) {
  const fs::path build = QUENFOLD_BUILD_DIR;
  const fs::path payload = folder / "payload";
  fs::create_directories(folder);
  fs::remove_all(payload);
  fs::copy(build / "payload", payload, fs::copy_options::recursive);
  writeBytes(payload / "Quenfold.Setup.dll", plan.dump());
  const fs::path archive = folder / "payload.qfhost";
  if (runProgram({buildTool("payloadarchive").string(), payload.string(), (build / "payload.list").string(),
                  archive.string()}) != 0)
    throw std::runtime_error("cannot build the payload archive");
  return stampedImage(folder, &archive);
}

fs::path setupImageWithPayload(const fs::path& folder, const std::optional<std::string>& payload) {
  fs::create_directories(folder);
  if (!payload) return stampedImage(folder, nullptr);
  const fs::path bytes = folder / "payload.bin";
  writeBytes(bytes, *payload);
  return stampedImage(folder, &bytes);
}

fs::path setupImageWithInstallation(const fs::path& folder, const std::map<std::string, std::string>& installation) {
  const fs::path payload = folder / "payload";
  fs::create_directories(folder);
  fs::remove_all(payload);
  fs::copy(fs::path(QUENFOLD_BUILD_DIR) / "payload", payload, fs::copy_options::recursive);
  fs::remove_all(payload / "installation");
  for (const auto& [path, bytes] : installation) writeBytes(payload / "installation" / path, bytes);
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(payload))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), payload).generic_string());
  std::sort(files.begin(), files.end());
  const fs::path list = folder / "payload.list";
  {
    std::ofstream out(list, std::ios::binary);
    for (const auto& file : files) out << file << '\n';
  }
  const fs::path archive = folder / "payload.qfhost";
  if (runProgram({buildTool("payloadarchive").string(), payload.string(), list.string(), archive.string()}) != 0)
    throw std::runtime_error("cannot build the payload archive");
  return stampedImage(folder, &archive);
}

std::string rebuiltBrokerImage(const fs::path& folder) {
  const fs::path image = folder / "QuenfoldBroker.exe";
  fs::create_directories(folder);
  fs::copy_file(fs::path(QUENFOLD_BUILD_DIR) / "QuenfoldBroker", image, fs::copy_options::overwrite_existing);
  stripSignature(image);
  if (stampImage(image, {"--string", "ProductName=QuenfoldBroker", "--string", "FileDescription=rebuilt"}) != 0)
    throw std::runtime_error("cannot stamp " + image.string());
  signImage(image, "publisher");
  return readBytes(image);
}

}  // namespace quenfold::testing
