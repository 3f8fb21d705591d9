#include "support/setup_image.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/signing.h"

namespace quenfold::testing {
namespace fs = std::filesystem;

fs::path setupImageWithPlan(const fs::path& folder, const nlohmann::json& plan) {
  const fs::path build = QUENFOLD_BUILD_DIR;
  const fs::path payload = folder / "payload";
  fs::create_directories(folder);
  fs::remove_all(payload);
  fs::copy(build / "payload", payload, fs::copy_options::recursive);
  writeBytes(payload / "Quenfold.Setup.dll", plan.dump());
  if (runProgram({buildTool("payloadarchive").string(), payload.string(), (build / "payload.list").string(),
                  (folder / "payload.qfhost").string()}) != 0)
    throw std::runtime_error("cannot build the payload archive");

  const fs::path image = folder / "Quenfold.Setup.exe";
  fs::copy_file(QUENFOLD_SETUP_EXE, image, fs::copy_options::overwrite_existing);
  stripSignature(image);
  std::vector<std::string> args{"--rcdata", "201", (folder / "payload.qfhost").string()};
  std::ifstream options(build / "setup-version.options");
  for (std::string option; std::getline(options, option);)
    if (!option.empty()) args.push_back(option);
  if (stampImage(image, args) != 0) throw std::runtime_error("cannot stamp " + image.string());
  signImage(image, "publisher");
  return image;
}

}  // namespace quenfold::testing
