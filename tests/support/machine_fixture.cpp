#include "support/machine_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "internal/accounts.h"
#include "internal/machine.h"
#include "internal/process_table.h"

namespace fs = std::filesystem;

namespace quenfold::testing {
namespace {
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}
}  // namespace

void MachineTest::SetUp() {
  char pattern[] = "/tmp/quenfold-machine-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root_ = pattern;
  fs::remove(root_);
  auto result = std::system((std::string(STANDIN_MACHINE_TOOL) + " create '" + root_.string() + "'").c_str());
  ASSERT_EQ(result, 0) << "machine tool failed";
  setenv(standin::kMachineRootVariable, root_.c_str(), 1);
}

void MachineTest::TearDown() {
  // Shut the machine down: processes still running (services, copies left waiting) end with it.
  if (!root_.empty()) std::system((std::string(STANDIN_MACHINE_TOOL) + " stop '" + root_.string() + "'").c_str());
  std::error_code ignored;
  unsetenv(standin::kMachineRootVariable);
  if (!root_.empty()) fs::remove_all(root_, ignored);
}

RunResult runInMachine(const fs::path& machine, const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::optional<standin::Token> token;
  if (!options.identity.empty()) {
    setenv(standin::kMachineRootVariable, machine.c_str(), 1);
    token = standin::identityToken(options.identity, options.session);
    if (!token) throw std::runtime_error("unknown identity " + options.identity);
  }
  // As the machine tool's run: Windows runs an image that the file calls copied (an installed
  // copy, which has no execute bit on the host).
  if (!argv.empty() && ::access(argv[0].c_str(), X_OK) != 0) {
    std::error_code ignored;
    fs::permissions(argv[0], fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ignored);
  }
  pid_t child = fork();
  if (child == 0) {
    setenv(standin::kMachineRootVariable, machine.c_str(), 1);
    if (token) standin::recordProcessToken(standin::selfKey(), *token, argv.empty() ? std::string() : argv[0]);
    for (const auto& [name, value] : options.environment) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    dup2(out[1], 1);
    if (options.closeStandardError) {
      ::close(2);
    } else {
      dup2(err[1], 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto key = standin::processKey(child);
  RunResult result;
  result.out = readAll(out[0]);
  result.err = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::optional<std::uint32_t> recorded;
  if (key && fs::is_directory(machine / "machine")) {
    setenv(standin::kMachineRootVariable, machine.c_str(), 1);
    recorded = standin::recordedExitCode(*key);
  }
  if (recorded) {
    result.exitCode = *recorded;
  } else {
    result.exitCode = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0xDEADu;
  }
  return result;
}

void setMachineSetting(const fs::path& machine, const std::string& name, const std::string& value) {
  const fs::path folder = machine / "machine" / "settings";
  fs::create_directories(folder);
  const fs::path written = folder / ("." + name + "." + std::to_string(::getpid()));
  std::ofstream(written, std::ios::trunc) << value;
  fs::rename(written, folder / name);
}

std::vector<std::string> completeLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

std::vector<std::string> transcript(const fs::path& machine) {
  return completeLines(machine / "machine" / "transcript.jsonl");
}

}  // namespace quenfold::testing
