// The machine's process table: one JSON record per process (pid and start time), shared
// by every process of the machine, updated under a lock.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace standin {
struct ProcessKey {
  pid_t pid = 0;
  std::uint64_t start = 0;  // start time in clock ticks since boot, as /proc reports it
};
std::optional<ProcessKey> processKey(pid_t pid);
ProcessKey selfKey();
std::optional<nlohmann::json> readProcessRecord(const ProcessKey& key);
void updateProcessRecord(const ProcessKey& key, const std::function<void(nlohmann::json&)>& change);
// The 32-bit exit code a process of the machine recorded, if it has exited.
std::optional<std::uint32_t> recordedExitCode(const ProcessKey& key);
void recordExitCode(std::uint32_t code);
}  // namespace standin
