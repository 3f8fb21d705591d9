// A fresh simulated machine per test, and running the built executables in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quenfold::testing {

// Creates a machine in a new temporary directory with the machine tool and points this
// process's stand-in at it; removes it afterwards.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& machine() const { return root_; }

 private:
  std::filesystem::path root_;
};

struct RunResult {
  std::uint32_t exitCode = 0;  // the 32-bit code from the machine's process table
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables added to (or, with no value, removed from) the inherited environment.
  std::map<std::string, std::optional<std::string>> environment;
  bool closeStandardError = false;
  // The identity the program runs as (see standin-machine's identities); the stand-in's
  // default, the elevated player, when empty. `session` overrides the identity's session.
  std::string identity;
  std::optional<std::uint32_t> session;
};

// Runs a program in the machine and waits for it.
RunResult runInMachine(const std::filesystem::path& machine, const std::vector<std::string>& argv,
                       const RunOptions& options = {});

// Sets a machine setting of the stand-in (M/machine/settings/<name>), in one step: a process
// reading it meanwhile sees the old value or the new one, never an empty file.
void setMachineSetting(const std::filesystem::path& machine, const std::string& name, const std::string& value);

// The complete lines of a file that another process appends to: a last line still being written
// (no newline yet) is left for a later read.
std::vector<std::string> completeLines(const std::filesystem::path& file);

// Lines of M/machine/transcript.jsonl.
std::vector<std::string> transcript(const std::filesystem::path& machine);

}  // namespace quenfold::testing
