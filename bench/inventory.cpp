// The inventory walk against plain POSIX work in the same run, on a warm cache:
//   bench_inventory tree [files] [folders] [rounds]   objects/s of the walk (4 workers)
//       against a POSIX walk doing the same data work (openat + fstat + read + SHA-256 per
//       file, the descriptors kept, 4 threads), the two in turn for each round, the ratio's
//       median and spread on the wall clock and in CPU time; the walk with 1 worker against
//       the sum of the stand-in calls it makes per object, each measured alone, in CPU time;
//       heap bytes the tree holds per object.
//   bench_inventory large [GiB per file]      4 files: the walk with 4 workers against 1.
// Goals: within 3x of POSIX, at most 25% over the calls, at least 3x from 4 workers.
// The tree holds every handle open, so its size is bounded by the descriptors the stand-in
// may use (each handle costs what the stand-in's files family spends on it).
// Build optimised:
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build --target bench_inventory
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "benchmachine.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "support/sealed_tree.h"

namespace fs = std::filesystem;
namespace Detail = QuenfoldSetupMaintenance::Detail;
using QuenfoldSetupMaintenance::ProductionAuthority;
using QuenfoldSetupMaintenance::Tree;

namespace {

constexpr std::size_t kPiece = 131072;

fs::path gMachine;

// Seconds of one run, on the wall clock and in CPU time of the whole process (all threads):
// on a busy machine the wall clock also counts the waits for a processor.
struct Timing {
  double wall = 0, cpu = 0;
};

double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secondsOf = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
}

Timing once(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = processCpu();
  run();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCpu() - cpu};
}

// The best of `repeats` runs, wall and CPU each.
Timing best(const std::function<void()>& run, int repeats = 3) {
  Timing out{1e300, 1e300};
  for (int i = 0; i < repeats; ++i) {
    const Timing t = once(run);
    out.wall = std::min(out.wall, t.wall);
    out.cpu = std::min(out.cpu, t.cpu);
  }
  return out;
}

// Median, lowest and highest of a set of ratios.
struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// Heap bytes in use, which is where a tree keeps its objects and handle entries.
std::size_t heapBytes() { return mallinfo2().uordblks; }

std::map<std::string, std::string> attributesOf(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::vector<char> names(65536);
  const ssize_t length = ::listxattr(path.c_str(), names.data(), names.size());
  for (ssize_t i = 0; i < length; i += static_cast<ssize_t>(std::strlen(names.data() + i)) + 1) {
    std::string value(65536, '\0');
    const ssize_t size = ::getxattr(path.c_str(), names.data() + i, value.data(), value.size());
    if (size >= 0) out[names.data() + i] = value.substr(0, static_cast<std::size_t>(size));
  }
  return out;
}

void seal(const fs::path& path, const std::map<std::string, std::string>& attributes) {
  for (const auto& [name, value] : attributes)
    if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) std::abort();
}

// A sealed tree of `files` small files spread over `folders` folders, written directly on
// the host and given the descriptors of a folder and a file the maintenance code sealed.
fs::path makeTree(const std::wstring& root, int files, int folders, std::size_t fileSize) {
  quenfold::testing::SealedTree sealed(root);
  sealed.directory("template").file("template.bin", "x");
  const fs::path host = gMachine / "c" / "Program Files" / root.substr(root.rfind(L'\\') + 1);
  const auto folderSeal = attributesOf(host / "template");
  const auto fileSeal = attributesOf(host / "template.bin");
  fs::remove(host / "template");
  fs::remove(host / "template.bin");
  std::string content(fileSize, 'q');
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = host / ("d" + std::to_string(d));
    fs::create_directory(folder);
    seal(folder, folderSeal);
  }
  for (int f = 0; f < files; ++f) {
    const fs::path file = host / ("d" + std::to_string(f % folders)) / ("f" + std::to_string(f) + ".dat");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    content[0] = static_cast<char>('a' + f % 26);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
    seal(file, fileSeal);
  }
  return host;
}

Tree walkWith(const std::wstring& root, unsigned workers) {
  QuenfoldSetupMaintenance::ContentScan visitor;
  Detail::WalkLimits limits;
  limits.workers = workers;
  return Detail::walk(root, false, Detail::walkPolicy<ProductionAuthority>(visitor), limits);
}

// The POSIX baseline: directories listed on this thread, files opened, measured, read and
// hashed by `threads` workers; every descriptor stays open until the end, as pins do.
std::size_t posixWalk(const fs::path& root, unsigned threads) {
  std::vector<int> pins;
  std::vector<std::pair<int, std::string>> queue;  // folder descriptor, name
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = stack.back();
    stack.pop_back();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    fstat(fd, &info);
    pins.push_back(fd);
    DIR* dir = fdopendir(::dup(fd));
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (entry->d_type == DT_DIR)
        stack.push_back(folder / entry->d_name);
      else
        queue.emplace_back(fd, entry->d_name);
    }
    closedir(dir);
  }
  std::vector<int> files(queue.size(), -1);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<unsigned char> buffer(kPiece);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    for (std::size_t i; (i = next.fetch_add(1)) < queue.size();) {
      const int fd = ::openat(queue[i].first, queue[i].second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat info {};
      fstat(fd, &info);
      EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
      for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) EVP_DigestUpdate(context, buffer.data(), got);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned size = 0;
      EVP_DigestFinal_ex(context, digest, &size);
      files[i] = fd;
    }
    EVP_MD_CTX_free(context);
  };
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back(work);
  for (auto& w : workers) w.join();
  for (int fd : files) ::close(fd);
  for (int fd : pins) ::close(fd);
  return pins.size() + files.size();
}

// Seconds per object of each stand-in call the walk makes, each measured alone over the
// whole tree on one thread.
std::map<std::string, double> callCosts(const std::vector<std::wstring>& files,
                                        const std::vector<std::wstring>& folders) {
  std::map<std::string, double> cost;
  const double objects = static_cast<double>(files.size() + folders.size());
  std::vector<std::wstring> all = folders;
  all.insert(all.end(), files.begin(), files.end());
  std::vector<bool> directory(all.size(), false);
  std::fill(directory.begin(), directory.begin() + static_cast<std::ptrdiff_t>(folders.size()), true);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  std::vector<QuenfoldLauncher::Handle> handles(all.size());
  std::vector<std::wstring> natives;
  for (const auto& path : all) natives.push_back(Detail::native(path));

  auto seconds = [](const std::function<void()>& run) { return best(run).cpu; };
  cost["attributes"] = seconds([&] {
    for (const auto& path : natives) GetFileAttributesW(path.c_str());
  }) / objects;
  cost["enumerate"] = seconds([&] {
    for (const auto& folder : folders) {
      WIN32_FIND_DATAW found{};
      QuenfoldLauncher::FindHandle search{FindFirstFileW((Detail::native(folder) + L"\\*").c_str(), &found)};
      while (FindNextFileW(search.get(), &found)) {
      }
    }
  }) / objects;
  cost["open"] = seconds([&] {
    for (std::size_t i = 0; i < all.size(); ++i) {
      const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (directory[i] ? FILE_FLAG_BACKUP_SEMANTICS : FILE_FLAG_SEQUENTIAL_SCAN);
      handles[i] = QuenfoldLauncher::Handle{
          CreateFileW(natives[i].c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr)};
    }
    for (auto& h : handles) h.reset();
  }) / objects;
  for (std::size_t i = 0; i < all.size(); ++i)
    handles[i] = Detail::open(all[i], directory[i], GENERIC_READ, share);
  cost["information"] = seconds([&] {
    for (auto& h : handles) {
      BY_HANDLE_FILE_INFORMATION info{};
      GetFileInformationByHandle(h.get(), &info);
      GetFileInformationByHandle(h.get(), &info);  // once in the open, once for the identity
      LARGE_INTEGER size{};
      GetFileSizeEx(h.get(), &size);
    }
  }) / objects;
  std::vector<wchar_t> buffer(32768);
  cost["final path"] = seconds([&] {
    for (auto& h : handles)
      GetFinalPathNameByHandleW(h.get(), buffer.data(), 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }) / objects;
  cost["descriptor"] = seconds([&] {
    for (std::size_t i = 0; i < all.size(); ++i)
      Detail::authority(handles[i].get(), directory[i] ? QuenfoldMachineStorage::ObjectRole::SealedDirectory
                                                       : QuenfoldMachineStorage::ObjectRole::SealedFile);
  }) / objects;
  cost["streams"] = seconds([&] {
    for (const auto& path : all) Detail::streams(path);
  }) / objects;
  cost["read and hash"] = seconds([&] {
    for (std::size_t i = folders.size(); i < all.size(); ++i) Detail::hash(handles[i].get());
  }) / objects;
  return cost;
}

void collect(const std::wstring& path, std::vector<std::wstring>& files, std::vector<std::wstring>& folders) {
  folders.push_back(path);
  WIN32_FIND_DATAW found{};
  QuenfoldLauncher::FindHandle search{FindFirstFileW((Detail::native(path) + L"\\*").c_str(), &found)};
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      collect(path + L"\\" + name, files, folders);
    else
      files.push_back(path + L"\\" + name);
  } while (FindNextFileW(search.get(), &found));
}

int treeBenchmark(int files, int folders, int rounds) {
  const std::wstring root = L"C:\\Program Files\\Tree";
  const fs::path host = makeTree(root, files, folders, 100);
  const double objects = static_cast<double>(files + folders + 1);
  posixWalk(host, 4);  // warm the cache and the stand-in's lock files
  walkWith(root, 4);

  // The walk and its baseline in turn, so that a change of the machine's load meets both.
  std::vector<double> wallRatios, cpuRatios;
  Timing posix{1e300, 1e300}, walk4{1e300, 1e300};
  for (int round = 0; round < rounds; ++round) {
    const Timing p = once([&] { posixWalk(host, 4); });
    const Timing w = once([&] { walkWith(root, 4); });
    wallRatios.push_back(w.wall / p.wall);
    cpuRatios.push_back(w.cpu / p.cpu);
    posix = {std::min(posix.wall, p.wall), std::min(posix.cpu, p.cpu)};
    walk4 = {std::min(walk4.wall, w.wall), std::min(walk4.cpu, w.cpu)};
  }
  const Timing walk1 = best([&] { walkWith(root, 1); });
  std::vector<std::wstring> fileList, folderList;
  collect(root, fileList, folderList);
  const auto costs = callCosts(fileList, folderList);
  double sum = 0;
  for (const auto& [name, cost] : costs) sum += cost;

  const std::size_t before = heapBytes();
  double perObject = 0;
  {
    const Tree tree = walkWith(root, 4);
    perObject = (static_cast<double>(heapBytes()) - static_cast<double>(before)) / static_cast<double>(tree.objects.size());
  }

  const Spread wall = spreadOf(wallRatios), cpu = spreadOf(cpuRatios);
  std::printf("tree: %d files in %d folders (%.0f objects), %d rounds\n", files, folders, objects, rounds);
  std::printf("  POSIX walk, 4 threads        %10.0f objects/s  %8.2f us CPU/object\n", objects / posix.wall,
              posix.cpu / objects * 1e6);
  std::printf("  inventory walk, 4 workers    %10.0f objects/s  %8.2f us CPU/object\n", objects / walk4.wall,
              walk4.cpu / objects * 1e6);
  std::printf("  ratio, wall clock            %6.2fx median (%.2f-%.2f)   (goal <= 3x)\n", wall.median, wall.low, wall.high);
  std::printf("  ratio, CPU time              %6.2fx median (%.2f-%.2f)\n", cpu.median, cpu.low, cpu.high);
  std::printf("  inventory walk, 1 worker     %10.2f us CPU/object\n", walk1.cpu / objects * 1e6);
  for (const auto& [name, cost] : costs) std::printf("    %-26s %8.2f us CPU/object\n", name.c_str(), cost * 1e6);
  std::printf("  sum of the calls alone       %10.2f us CPU/object   walk overhead %+.0f%% (goal <= 25%%)\n", sum * 1e6,
              (walk1.cpu / objects / sum - 1) * 100);
  std::printf("  heap held by the tree        %10.0f bytes/object (besides one host descriptor per handle)\n", perObject);
  return 0;
}

int largeBenchmark(std::size_t gib) {
  const std::wstring root = L"C:\\Program Files\\Large";
  quenfold::testing::SealedTree sealed(root);
  std::vector<char> block(1 << 20, 'q');
  for (int i = 0; i < 4; ++i) {
    const std::string name = "large" + std::to_string(i) + ".bin";
    sealed.file(name, "");
    std::ofstream out(gMachine / "c" / "Program Files" / "Large" / name, std::ios::binary | std::ios::in | std::ios::out);
    for (std::size_t written = 0; written < (gib << 30); written += block.size()) out.write(block.data(), block.size());
  }
  walkWith(root, 4);  // warm
  const double four = best([&] { walkWith(root, 4); }, 2).wall;
  const double one = best([&] { walkWith(root, 1); }, 2).wall;
  std::printf("large: 4 x %zu GiB\n  1 worker  %.2f s (%.0f MiB/s)\n  4 workers %.2f s (%.0f MiB/s)   speed-up %.2fx (goal >= 3x)\n",
              gib, one, 4.0 * static_cast<double>(gib) * 1024 / one, four, 4.0 * static_cast<double>(gib) * 1024 / four,
              one / four);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_inventory tree [files] [folders] [rounds] | large [GiB per file]\n");
    return 64;
  }
  // Each pinned object keeps descriptors open: take what the host allows.
  gMachine = quenfold::bench::makeMachine("system", true);
  int status = 64;
  try {
    if (std::strcmp(argv[1], "tree") == 0)
      status = treeBenchmark(argc > 2 ? std::atoi(argv[2]) : 200000, argc > 3 ? std::atoi(argv[3]) : 2000,
                             argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
    else if (std::strcmp(argv[1], "large") == 0)
      status = largeBenchmark(argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    status = 1;
  }
  std::system((std::string(STANDIN_MACHINE_TOOL) + " stop '" + gMachine.string() + "'").c_str());
  fs::remove_all(gMachine);
  return status;
}
