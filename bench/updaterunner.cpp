// Latency from the update helper's exit to runUpdater's return, against the same helper
// started plainly (CreateProcessW, then a wait on its process) in the same run. The helper
// stamps the monotonic clock as its last act before it exits; each side's latency is its
// return time minus that stamp. Prints both medians and their ratio; the goal is a
// runner median under 60 ms. Measure in an optimised build:
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build --target bench_updaterunner standin-machine QuenfoldUpdateHelper process_probe
//   build/bench_updaterunner [runs]
#include <windows.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/machine.h"
#include "internal/paths.h"
#include "launcher/MachineUpdater/updaterunner.h"
#include "support/identity.h"

namespace fs = std::filesystem;

namespace {
const std::string kResult =
    R"({"schemaVersion":1,"status":"installed","versionId":"0123456789abcdef0123456789abcdef",)"
    R"("releaseSequence":13,"manifestSha256":"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"})";

std::int64_t now() {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

std::int64_t stamp(const fs::path& file) {
  std::int64_t value = 0;
  std::ifstream(file) >> value;
  return value;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 31;
  char pattern[] = "/tmp/quenfold-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path machine = pattern;
  fs::remove(machine);
  if (std::system((std::string(STANDIN_MACHINE_TOOL) + " create '" + machine.string() + "'").c_str()) != 0) return 1;
  setenv(standin::kMachineRootVariable, machine.c_str(), 1);
  quenfold::testing::assumeIdentity("system", 0);
  const fs::path payload = machine / "c" / "Program Files" / "Quenfold" / "bootstrap" / "launcher" / "payload";
  fs::create_directories(payload);
  fs::copy_file(fs::path(QUENFOLD_BUILD_DIR) / "QuenfoldUpdateHelper", payload / "Quenfold.UpdateHelper.exe");
  const fs::path stampFile = machine / "machine" / "exit-stamp";
  std::ofstream(machine / "machine" / "settings" / "update-helper")
      << nlohmann::json{{"mode", "exit"}, {"stdout", kResult}, {"stamp", stampFile.string()}}.dump();
  const std::wstring folder = L"C:\\Program Files\\Quenfold\\bootstrap\\launcher\\payload";
  const std::wstring image = folder + L"\\Quenfold.UpdateHelper.exe";

  std::vector<double> runner, plain;
  for (int i = 0; i < runs; ++i) {
    QuenfoldBroker::Windows::runUpdater(folder, L"C:\\Program Files",
                                        QuenfoldBroker::Windows::UpdateOperation::MigrateLauncherSeed, nullptr);
    runner.push_back(static_cast<double>(now() - stamp(stampFile)) / 1e6);

    std::wstring line = L"\"" + image + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // no standard handles: its result goes nowhere
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      return 2;
    WaitForSingleObject(info.hProcess, INFINITE);
    plain.push_back(static_cast<double>(now() - stamp(stampFile)) / 1e6);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  const double runnerMedian = median(runner);
  const double plainMedian = median(plain);
  std::printf("runs %d\nrunUpdater: helper exit to return, median %.2f ms\n", runs, runnerMedian);
  std::printf("plain wait: helper exit to wait return, median %.2f ms\nratio %.1f\n", plainMedian,
              runnerMedian / std::max(plainMedian, 0.001));
  std::system((std::string(STANDIN_MACHINE_TOOL) + " stop '" + machine.string() + "'").c_str());
  fs::remove_all(machine);
  return 0;
}
