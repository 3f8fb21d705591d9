#include "support/images.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quenfold::testing {

std::filesystem::path buildTool(const std::string& name) { return std::filesystem::path(QUENFOLD_BUILD_DIR) / name; }

int runProgram(std::vector<std::string> argv) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) throw std::runtime_error("cannot run " + argv[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int stampImage(const std::filesystem::path& image, const std::vector<std::string>& args) {
  std::vector<std::string> argv{buildTool("imagetool").string(), "resources", image.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(std::move(argv));
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::string bytes(static_cast<std::size_t>(std::filesystem::file_size(file)), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) throw std::runtime_error("cannot read " + file.string());
  return bytes;
}

std::filesystem::path onDriveC(const std::filesystem::path& machine, const std::string& windowsPath) {
  std::string rest = windowsPath.substr(3);
  for (char& c : rest)
    if (c == '\\') c = '/';
  return machine / "c" / rest;
}

}  // namespace quenfold::testing
