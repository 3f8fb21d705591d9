// Extracting a 256 MiB payload into a new machine cache (write, flush, seal and re-verify
// every file) against writing the same bytes with `dd ... conv=fsync` and hashing them once
// with `openssl dgst -sha256`, in the same run. Extraction writes, flushes and reads back
// each byte once, so the ratio should stay within 2. Extraction flushes each file on its
// own where dd flushes once, so the payload's number of files (512 unless given as the one
// argument after the benchmark flags) weighs on the ratio. Measure in an optimised build:
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build --target bench_extraction standin-machine
//   build/bench_extraction [files]
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <vector>

#include "benchmachine.h"
#include "launcher/NativeHost/machinecache.h"
#include "support/payload_archive.h"

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kPayloadBytes = 256u << 20;
// About as many files per megabyte as the real payload carries.
std::size_t gEntries = 512;

fs::path gMachine;
std::string gArchiveBytes;
QuenfoldSetupArchive::Archive gArchive;
fs::path gSource;  // the entries' bytes, one after the other: what dd copies
fs::path gTarget;
double bestExtract = std::numeric_limits<double>::max();
double bestBaseline = std::numeric_limits<double>::max();
double bestFloor = std::numeric_limits<double>::max();

void makePayload() {
  auto builder = quenfold::testing::ArchiveBuilder::withSetupFiles();
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < gEntries; ++i) {
    std::string data(kPayloadBytes / gEntries, '\0');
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
    // Each extraction makes a new cache folder of its own; all of them go with the machine.
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

// The floor that the per-file flushes set: the same files written and flushed one by one,
// then read back and hashed, with plain POSIX calls and nothing sealed or pinned.
void PosixFilesFlushedEach(benchmark::State& state) {
  std::vector<std::uint8_t> buffer;
  int round = 0;
  for (auto _ : state) {
    const fs::path folder = gMachine / ("posix-" + std::to_string(round++));
    fs::create_directories(folder);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < gArchive.entries.size(); ++i) {
      const auto& data = gArchive.entries[i].data;
      const int fd = ::open((folder / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      for (std::size_t done = 0; fd >= 0 && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, std::min<std::size_t>(data.size() - done, 1048576));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0) state.SkipWithError("write failed");
    }
    for (std::size_t i = 0; i < gArchive.entries.size(); ++i) {
      const int fd = ::open((folder / std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
      buffer.resize(gArchive.entries[i].data.size());
      std::size_t done = 0;
      while (fd >= 0 && done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, std::min<std::size_t>(buffer.size() - done, 1048576));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (fd >= 0) ::close(fd);
      benchmark::DoNotOptimize(QuenfoldMachineCache::digest({buffer.data(), done}));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bestFloor = std::min(bestFloor, seconds);
    state.SetIterationTime(seconds);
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
  benchmark::Initialize(&argc, argv);
  if (argc == 2) gEntries = std::clamp<std::size_t>(std::strtoul(argv[1], nullptr, 10), 1, 4096);
  gMachine = quenfold::bench::makeMachine("elevated-player");
  makePayload();
  // The source is read once before timing so that dd starts from memory, as extraction
  // starts from the archive in memory.
  std::system(("cat '" + gSource.string() + "' > /dev/null").c_str());
  benchmark::RegisterBenchmark("extract/256MiB", Extract)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("dd_fsync+openssl_dgst_sha256/256MiB", DdAndDigest)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("posix_files_fsync_each+sha256/256MiB", PosixFilesFlushedEach)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(gMachine, ignored);
  if (bestExtract == std::numeric_limits<double>::max() || bestBaseline == std::numeric_limits<double>::max()) return 0;
  const double ratio = bestExtract / bestBaseline;
  std::printf("%zu files: extract %.1f ms, dd conv=fsync + openssl dgst -sha256 %.1f ms (best of each): ratio %.3f (goal <= 2)\n",
              gEntries, bestExtract * 1000, bestBaseline * 1000, ratio);
  if (bestFloor != std::numeric_limits<double>::max())
    std::printf("the same files written, flushed each and hashed with POSIX calls: %.1f ms; extract over that %.3f\n",
                bestFloor * 1000, bestExtract / bestFloor);
  return 0;
}
