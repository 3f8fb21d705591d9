// The file family's cost against plain POSIX calls in the same run: opening 10,000 small
// files (open path alone, and open + read + close), and hashing one 256 MiB file in
// 128 KiB pieces. Prints the ratios at the end; the open path should stay within 3x of
// openat + fstat and the streaming read within 1.1x. Last, it holds up to 200,000 handles at
// once and reports how many the process's descriptor limit allowed and what each cost.
// Measure in an optimised build:
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build --target bench_files
#include <benchmark/benchmark.h>
#include <windows.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/machine.h"

namespace fs = std::filesystem;

namespace {
constexpr int kFiles = 10000;
// At 128 KiB a piece, the 256 MiB file takes 2048 full reads and one more that finds the end.
constexpr std::size_t kPiece = 131072;
constexpr std::size_t kLarge = 256u << 20;

fs::path gMachine;
// Both lists are filled in the same order, so an index names the same file in each: here as a bare
// name for openat, below as a full Windows path.
std::vector<std::string> gNames;
std::vector<std::wstring> gWindowsNames;

void makeMachine() {
  char pattern[] = "/tmp/quenfold-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  gMachine = pattern;
  // mkdtemp is used for its unique name; the empty folder goes again so that the create command
  // gets a path that does not exist yet.
  fs::remove(gMachine);
  std::string command = std::string(STANDIN_MACHINE_TOOL) + " create '" + gMachine.string() + "'";
  if (std::system(command.c_str()) != 0) std::abort();
  setenv(standin::kMachineRootVariable, gMachine.c_str(), 1);
  fs::create_directories(gMachine / "c" / "bench");
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.dat", i);
    gNames.emplace_back(name);
    // Widening character by character is enough because the names are plain ASCII, from f00000.dat
    // to f09999.dat.
    gWindowsNames.push_back(L"C:\\bench\\" + std::wstring(name, name + std::strlen(name)));
    // The contents are 12 to 15 bytes long, so a single read with a 4096-byte buffer takes a whole
    // file.
    std::ofstream(gMachine / "c" / "bench" / name, std::ios::binary) << "small file " << i;
  }
  std::vector<char> block(1 << 20, 'q');
  std::ofstream large(gMachine / "c" / "bench" / "large.bin", std::ios::binary);
  // Writes 256 blocks of 1 MiB. The size must remain a multiple of the block, or the last write
  // would make the file larger than kLarge.
  for (std::size_t written = 0; written < kLarge; written += block.size()) large.write(block.data(), block.size());
}

// One iteration opens and closes all 10,000 files, so the reported time is for the whole set;
// PosixOpen loops over the same set, which makes the two directly comparable.
void StandinOpen(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& name : gWindowsNames) {
      HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      if (file == INVALID_HANDLE_VALUE) state.SkipWithError("open failed");
      CloseHandle(file);
    }
  }
}

void PosixOpen(benchmark::State& state) {
  int dir = open((gMachine / "c" / "bench").c_str(), O_RDONLY | O_DIRECTORY);
  for (auto _ : state) {
    for (const auto& name : gNames) {
      int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info;
      fstat(fd, &info);
      // Uses a field of the result so that the compiler has to keep the metadata work in the
      // measurement.
      benchmark::DoNotOptimize(info.st_ino);
      close(fd);
    }
  }
  close(dir);
}

void StandinOpenReadClose(benchmark::State& state) {
  char buffer[4096];
  for (auto _ : state) {
    for (const auto& name : gWindowsNames) {
      HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
      DWORD done = 0;
      if (file == INVALID_HANDLE_VALUE || !ReadFile(file, buffer, sizeof buffer, &done, nullptr))
        state.SkipWithError("read failed");
      benchmark::DoNotOptimize(done);
      CloseHandle(file);
    }
  }
}

void PosixOpenReadClose(benchmark::State& state) {
  int dir = open((gMachine / "c" / "bench").c_str(), O_RDONLY | O_DIRECTORY);
  char buffer[4096];
  for (auto _ : state) {
    for (const auto& name : gNames) {
      int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info;
      fstat(fd, &info);
      benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
      close(fd);
    }
  }
  close(dir);
}

template <class Read>
void hashWith(benchmark::State& state, Read readPiece) {
  // The reader fills this buffer and returns the number of bytes it got; zero ends the loop. Both
  // hash benchmarks share this code, so their difference comes from opening, reading and closing
  // the file.
  std::vector<unsigned char> piece(kPiece);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (;;) {
    std::size_t n = readPiece(piece.data(), piece.size());
    if (n == 0) break;
    EVP_DigestUpdate(context, piece.data(), n);
  }
  unsigned char digest[32];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  benchmark::DoNotOptimize(digest[0]);
  // SetBytesProcessed replaces the total, and this function runs once per iteration, so the
  // earlier amount is added back: after two iterations the total is 512 MiB.
  state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(kLarge));
}

void StandinHash(benchmark::State& state) {
  for (auto _ : state) {
    // Opened afresh in each iteration so that reading starts at offset zero; a handle kept from
    // the previous round would already stand at the end of the file.
    HANDLE file = CreateFileW(L"C:\\bench\\large.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    hashWith(state, [&](unsigned char* data, std::size_t size) {
      DWORD done = 0;
      // At the end of the file ReadFile succeeds with zero bytes, which is what stops hashWith.
      return ReadFile(file, data, static_cast<DWORD>(size), &done, nullptr) ? done : 0;
    });
    CloseHandle(file);
  }
}

void PosixHash(benchmark::State& state) {
  for (auto _ : state) {
    int fd = open((gMachine / "c" / "bench" / "large.bin").c_str(), O_RDONLY | O_CLOEXEC);
    hashWith(state, [&](unsigned char* data, std::size_t size) {
      ssize_t n = read(fd, data, size);
      // read reports an error as -1, which would turn into a huge count as a size_t, so everything
      // but a positive result becomes zero.
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
    close(fd);
  }
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  // The iterator's own descriptor is in the listing too. It is counted in every call alike, so it
  // cancels out when holdHandles subtracts two counts.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) count += entry.path().filename() != "." ? 1 : 0;
  return count;
}

// Holds as many handles at once as the process may (the files opened in turn, up to
// `wanted`), and reports how many, with the descriptors they cost and the limit met.
void holdHandles(std::size_t wanted) {
  std::vector<HANDLE> held;
  held.reserve(wanted);
  const std::size_t before = openDescriptors();
  DWORD error = ERROR_SUCCESS;
  while (held.size() < wanted) {
    // The names are reused in turn: 200,000 handles over 10,000 files means 20 on each. Every open
    // asks for read access and shares reading, so handles to the same file do not conflict.
    HANDLE file = CreateFileW(gWindowsNames[held.size() % gWindowsNames.size()].c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      // Fetched at once, before another call can replace the error value.
      error = GetLastError();
      break;
    }
    held.push_back(file);
  }
  // Listing the descriptors takes one: give back a handle first when the limit was met.
  if (error != ERROR_SUCCESS && !held.empty()) {
    CloseHandle(held.back());
    held.pop_back();
  }
  // Counts only what the handles still held have cost: 1,000 handles and 2,000 additional
  // descriptors would print as 2.00 per handle.
  const std::size_t descriptors = openDescriptors() - before;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("handles held at once: %zu of %zu wanted (%s), %.2f host descriptors per handle, descriptor limit %llu\n",
              held.size(), wanted, error == ERROR_SUCCESS ? "all" : ("stopped by error " + std::to_string(error)).c_str(),
              held.empty() ? 0.0 : static_cast<double>(descriptors) / static_cast<double>(held.size()),
              static_cast<unsigned long long>(limit.rlim_cur));
  for (HANDLE file : held) CloseHandle(file);
}

// Remembers each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the figures, then passes the runs on so that the usual console table still appears.
  // Aggregate rows such as mean or median are left out, and when a benchmark is repeated under the
  // same name the last run stands.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
        cpuTimes[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times, cpuTimes;
};
}  // namespace

int main(int argc, char** argv) {
  makeMachine();
  // The name is also the key under which main looks up the times. Options such as a fixed
  // iteration count add a suffix to the reported name, and the lookup would then find nothing and
  // silently drop the ratio. Paired benchmarks also need the same time unit, because the stored
  // times are in that unit.
  benchmark::RegisterBenchmark("PosixOpen", PosixOpen)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("StandinOpen", StandinOpen)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PosixOpenReadClose", PosixOpenReadClose)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("StandinOpenReadClose", StandinOpenReadClose)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PosixHash", PosixHash)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("StandinHash", StandinHash)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // On a busy machine the wall clock also counts the waits for a processor: both are shown.
  auto ratio = [&](const char* label, const std::string& standin, const std::string& posix, double limit) {
    auto a = reporter.times.find(standin), b = reporter.times.find(posix);
    // When a filter left out either side, the line is omitted; a zero baseline is never divided
    // by.
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    double value = a->second / b->second;
    // The floor keeps the division finite if the baseline's CPU time was measured as zero.
    double cpu = reporter.cpuTimes[standin] / std::max(reporter.cpuTimes[posix], 1e-12);
    // The verdict depends on the wall clock alone: 60 ms over 24 ms is 2.50x and "ok" for a limit
    // of 3.0, while 1.20x for a limit of 1.1 is "OVER". The exit code stays zero either way.
    std::printf("%-40s %6.2fx  (limit %.1fx) %-4s  CPU time %6.2fx\n", label, value, limit, value <= limit ? "ok" : "OVER",
                cpu);
  };
  std::printf("\nratios, stand-in over POSIX, wall clock:\n");
  ratio("open path (CreateFileW vs openat+fstat)", "StandinOpen", "PosixOpen", 3.0);
  ratio("open + read + close, 10,000 files", "StandinOpenReadClose", "PosixOpenReadClose", 3.0);
  ratio("SHA-256 of 256 MiB, 128 KiB reads", "StandinHash", "PosixHash", 1.1);
  // Runs after the benchmarks, so that using up the descriptor limit cannot disturb them, and
  // before the machine folder with its files is removed.
  holdHandles(200000);
  std::error_code ignored;
  // With the error code passed in, a failed clean-up does not throw and the results already
  // printed stand.
  fs::remove_all(gMachine, ignored);
  return 0;
}
