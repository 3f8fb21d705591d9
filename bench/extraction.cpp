// Extracting a 256 MiB payload into a new machine cache (write, flush, seal and re-verify
// every file) against writing the same bytes with `dd ... conv=fsync` and hashing them once
// with `openssl dgst -sha256`, in the same run. Extraction writes, flushes and reads back
// each byte once, so the ratio should stay within 2. Measure in an optimised build:
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target bench_extraction standin-machine
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "internal/machine.h"
#include "launcher/NativeHost/machinecache.h"
#include "support/identity.h"
#include "support/payload_archive.h"

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kPayloadBytes = 256u << 20;
// About as many files per megabyte as the real payload carries.
constexpr std::size_t kEntries = 512;

fs::path gMachine;
std::string gArchiveBytes;
QuenfoldSetupArchive::Archive gArchive;
fs::path gSource;  // the entries' bytes, one after the other: what dd copies
fs::path gTarget;
double bestExtract = std::numeric_limits<double>::max();
double bestBaseline = std::numeric_limits<double>::max();

void makeMachine() {
  char pattern[] = "/tmp/quenfold-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  gMachine = pattern;
  fs::remove(gMachine);
  const std::string command = std::string(STANDIN_MACHINE_TOOL) + " create '" + gMachine.string() + "'";
  if (std::system(command.c_str()) != 0) std::abort();
  setenv(standin::kMachineRootVariable, gMachine.c_str(), 1);
  quenfold::testing::assumeIdentity("elevated-player");
}

void makePayload() {
  auto builder = quenfold::testing::ArchiveBuilder::withSetupFiles();
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < kEntries; ++i) {
    std::string data(kPayloadBytes / kEntries, '\0');
    for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(data.data() + j, &state, 8);
    }
    builder.add("runtime/part-" + std::to_string(i / 64) + "/file-" + std::to_string(i) + ".bin", std::move(data));
  }
  gArchiveBytes = builder.bytes();
  gArchive = QuenfoldSetupArchive::inspect(quenfold::testing::byteView(gArchiveBytes));
  gSource = gMachine / "payload.bin";
  gTarget = gMachine / "payload.copy";
  std::ofstream source(gSource, std::ios::binary);
  for (const auto& entry : gArchive.entries)
    source.write(reinterpret_cast<const char*>(entry.data.data()), static_cast<std::streamsize>(entry.data.size()));
}

void Extract(benchmark::State& state) {
  const fs::path runtime = gMachine / "c" / "Program Files" / "QuenfoldSetup" / "runtime";
  for (auto _ : state) {
    const wchar_t* stage = L"archive";
    {
      Lease lease(L"C:\\Program Files");
      const auto start = std::chrono::steady_clock::now();
      const Extraction extraction = QuenfoldMachineCache::extract(lease, gArchive, [] {}, stage);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      benchmark::DoNotOptimize(extraction.directory);
      bestExtract = std::min(bestExtract, seconds);
      state.SetIterationTime(seconds);
    }
    // Each extraction makes a new cache folder; the previous one goes before the next run.
    std::error_code ignored;
    fs::remove_all(runtime, ignored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

void DdAndDigest(benchmark::State& state) {
  const std::string command = "dd if='" + gSource.string() + "' of='" + gTarget.string() +
                              "' bs=1M conv=fsync status=none && openssl dgst -sha256 '" + gTarget.string() +
                              "' > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("dd or openssl dgst failed");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bestBaseline = std::min(bestBaseline, seconds);
    state.SetIterationTime(seconds);
    std::error_code ignored;
    fs::remove(gTarget, ignored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}
}  // namespace

int main(int argc, char** argv) {
  makeMachine();
  makePayload();
  // The source is read once before timing so that dd starts from memory, as extraction
  // starts from the archive in memory.
  std::system(("cat '" + gSource.string() + "' > /dev/null").c_str());
  benchmark::RegisterBenchmark("extract/256MiB", Extract)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dd_fsync+openssl_dgst_sha256/256MiB", DdAndDigest)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(gMachine, ignored);
  if (bestExtract == std::numeric_limits<double>::max() || bestBaseline == std::numeric_limits<double>::max()) return 0;
  const double ratio = bestExtract / bestBaseline;
  std::printf("extract %.1f ms, dd conv=fsync + openssl dgst -sha256 %.1f ms (best of each): ratio %.3f (goal <= 2)\n",
              bestExtract * 1000, bestBaseline * 1000, ratio);
  return 0;
}
