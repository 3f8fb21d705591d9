#include "support/setup_image.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/signing.h"

namespace quenfold::testing {
namespace {
namespace fs = std::filesystem;

void runTool(std::vector<std::string> argv) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("build tool failed: " + argv[0]);
}
}  // namespace

fs::path setupImageWithPlan(const fs::path& folder, const nlohmann::json& plan) {
  const fs::path build = QUENFOLD_BUILD_DIR;
  const fs::path payload = folder / "payload";
  fs::create_directories(folder);
  fs::remove_all(payload);
  fs::copy(build / "payload", payload, fs::copy_options::recursive);
  writeBytes(payload / "Quenfold.Setup.dll", plan.dump());
  runTool({buildTool("payloadarchive").string(), payload.string(), (build / "payload.list").string(),
           (folder / "payload.qfhost").string()});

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
