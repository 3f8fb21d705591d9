// The simulated machine a process belongs to: the directory STANDIN_MACHINE_ROOT names.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace standin {
inline constexpr const char* kMachineRootVariable = "STANDIN_MACHINE_ROOT";
// Carries the exact command line from CreateProcessW to the new process.
inline constexpr const char* kCommandLineVariable = "STANDIN_COMMAND_LINE";
// Handles are host descriptors, and a process may hold hundreds of thousands of handles
// at once (a walk over a large tree): the first look at the machine lifts the process's
// descriptor limit to what the system allows, as far as the process may raise it.
void raiseDescriptorLimit();

// Stops the process with a clear message when the variable is not set.
std::filesystem::path machineRoot();
// The same root as text, kept per thread while the variable keeps its value: the form
// the stand-in's hot paths (every open) ask for.
const std::string& machineRootText();

// This process's id, kept across calls and renewed in a child made by fork.
int currentProcessId();

// A folder of machine state under M/machine/, created on first use.
std::filesystem::path machineState(const std::string& name);

// Counters every process of the machine shares, in a mapping of M/machine/counters, so
// that a change one process makes is seen by the next call of every other without a
// look at the file system.
enum class SharedCounter {
  InheritanceGeneration = 0,  // moves whenever what objects inherit may have changed
  PendingDeletes = 1,         // how many delete markers may exist (never fewer than do)
  KeptAttributes = 2,         // rises before an object is given a kept attribute, never falls
};
std::atomic<std::uint64_t>& sharedCounter(SharedCounter which);
}  // namespace standin
