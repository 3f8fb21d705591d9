// Inspecting a 512 MiB payload archive against one SHA-256 pass over the same bytes by
// `openssl dgst -sha256`, in the same run. The reader must read and hash each byte once,
// so the ratio should stay within 1.15.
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

#include "launcher/NativeHost/setuparchive.h"
#include "support/payload_archive.h"

namespace {
// The shift stays in 32-bit unsigned arithmetic: 512 << 20 is 536870912, well below the wrap at
// 4294967296.
constexpr std::size_t kArchiveBytes = 512u << 20;
constexpr std::size_t kEntries = 8;

std::string archiveBytes;
std::filesystem::path archiveFile;
// The maximum double marks a side that has not been measured; main compares against it before it
// divides.
double bestInspect = std::numeric_limits<double>::max();
double bestDigest = std::numeric_limits<double>::max();

void makeArchive() {
  auto builder = quenfold::testing::ArchiveBuilder::withSetupFiles();
  // Takes off what the setup files already occupy and an allowance of 64 bytes per entry, 512 in
  // all, so that the finished archive ends up close to 512 MiB. The subtraction is unsigned and
  // would wrap if the setup files outgrew the target.
  const std::size_t fill = kArchiveBytes - builder.bytes().size() - kEntries * 64;
  for (std::size_t i = 0; i < kEntries; ++i) {
    std::string data(fill / kEntries, '\0');
    // Each entry gets its own non-zero seed. A zero state would stay zero through the shifts below
    // and fill the entry with zeros.
    std::uint64_t state = 0x9e3779b97f4a7c15ull * (i + 1);
    // Fills whole 8-byte words; when the size is not a multiple of 8, the last one to seven bytes
    // keep their initial zero.
    for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(data.data() + j, &state, 8);
    }
    builder.add("installation/data/part-" + std::to_string(i) + ".bin", std::move(data));
  }
  archiveBytes = builder.bytes();
  archiveFile = std::filesystem::temp_directory_path() / ("quenfold-bench-" + std::to_string(getpid()) + ".qfhost");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // main reads it.
  std::ofstream(archiveFile, std::ios::binary).write(archiveBytes.data(), static_cast<std::streamsize>(archiveBytes.size()));
}

void inspectArchive(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Only the inspection is timed: the clock is read again before the archive is destroyed at the
    // end of the iteration.
    auto archive = QuenfoldSetupArchive::inspect(quenfold::testing::byteView(archiveBytes));
    benchmark::DoNotOptimize(archive);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bestInspect = std::min(bestInspect, seconds);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archiveBytes.size()));
}

void opensslDigest(benchmark::State& state) {
  // The measured time includes starting the shell and the openssl process, as well as the hashing.
  const std::string command = "openssl dgst -sha256 '" + archiveFile.string() + "' > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl dgst failed");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bestDigest = std::min(bestDigest, seconds);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archiveBytes.size()));
}
}  // namespace

int main(int argc, char** argv) {
  makeArchive();
  // The file is read once before timing so that both sides start from memory.
  std::system(("cat '" + archiveFile.string() + "' > /dev/null").c_str());
  benchmark::RegisterBenchmark("inspect/512MiB", inspectArchive)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("openssl_dgst_sha256/512MiB", opensslDigest)
      ->UseManualTime()
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(archiveFile);
  // A benchmark filter can leave one side unmeasured; then there is no ratio to print.
  if (bestInspect == std::numeric_limits<double>::max() || bestDigest == std::numeric_limits<double>::max()) return 0;
  // For example, 460 ms against 400 ms gives 1.150. The goal is printed only and does not change
  // the exit code.
  const double ratio = bestInspect / bestDigest;
  std::printf("inspect %.1f ms, openssl dgst -sha256 %.1f ms (best of each): ratio %.3f (goal <= 1.15)\n",
              bestInspect * 1000, bestDigest * 1000, ratio);
  return 0;
}
