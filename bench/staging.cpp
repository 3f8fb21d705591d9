// Staging a replacement against plain copying in the same run, on a warm cache:
//   bench_staging [files] [MiB] [rounds]   (default 2000 files, 1024 MiB, 3 rounds)
// A product of that many files and bytes is inventoried once; then, round by round, the copy
// phase of staging (4 copy threads, a sealed object created and flushed per file) against
// `cp -r` of the same product folder followed by `sync`, and beside them the whole staging
// (the copy, then the staged root inventoried and hashed again). Every copy is removed and the
// removal synced before the next is timed. Goal: the copy phase at most 1.5x cp -r plus sync.
// Build optimised:
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build --target bench_staging
#include <windows.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchmachine.h"
#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenancestaging.h"
#include "support/payload_archive.h"

namespace fs = std::filesystem;
using namespace QuenfoldSetupMaintenance;

namespace {

constexpr const wchar_t* kProduct = L"C:\\Program Files\\Quenfold";

fs::path gMachine;

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

fs::path host(const std::wstring& path) {
  return gMachine / "c" / "Program Files" / fs::path(path.substr(path.rfind(L'\\') + 1));
}

// The game root of a product: `files` files of equal size in 20 folders, written as
// maintenance writes them.
void makeProduct(int files, std::uint64_t bytes) {
  createDirectory(kProduct);
  createDirectory(std::wstring(kProduct) + L"\\game");
  constexpr int kFolders = 20;
  for (int d = 0; d < kFolders; ++d) createDirectory(std::wstring(kProduct) + L"\\game\\d" + std::to_wstring(d));
  std::string content(bytes / static_cast<std::uint64_t>(files), 'q');
  for (int f = 0; f < files; ++f) {
    content[0] = static_cast<char>('a' + f % 26);
    const auto file = createFile(std::wstring(kProduct) + L"\\game\\d" + std::to_wstring(f % kFolders) + L"\\f" +
                                 std::to_wstring(f) + L".dat");
    Detail::write(file.get(), {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  }
}

void removeCopy(const fs::path& path) {
  fs::remove_all(path);
  ::sync();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::uint64_t mebibytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  // The retained tree pins every object of the product.
  gMachine = quenfold::bench::makeMachine("system", true);
  makeProduct(files, mebibytes << 20);
  const std::string archiveBytes = quenfold::testing::ArchiveBuilder::withSetupFiles()
                                       .add("installation/bootstrap/launcher/release-manifest.json", "{}")
                                       .add("installation/bootstrap/launcher/release-manifest.sig", "sig")
                                       .add("installation/broker/QuenfoldBroker.exe", "image")
                                       .bytes();
  const auto archive = QuenfoldSetupArchive::inspect(quenfold::testing::byteView(archiveBytes));
  const Tree retained = scan<ProductionAuthority>(kProduct, true);
  ::sync();

  std::vector<double> copy, posix, whole, ratio;
  for (int round = 0; round < rounds; ++round) {
    const std::wstring staging = L"C:\\Program Files\\QuenfoldMaintenance-new-copy" + std::to_wstring(round);
    createDirectory(staging);
    copy.push_back(seconds([&] { copyExisting<ProductionCreation>(retained, staging, nullptr); }));
    removeCopy(host(staging));

    const fs::path target = gMachine / ("posix-" + std::to_string(round));
    const std::string command = "cp -r '" + host(kProduct).string() + "' '" + target.string() + "' && sync";
    posix.push_back(seconds([&] {
      if (std::system(command.c_str()) != 0) std::abort();
    }));
    removeCopy(target);
    ratio.push_back(copy.back() / posix.back());

    const std::wstring full = L"C:\\Program Files\\QuenfoldMaintenance-new-stage" + std::to_wstring(round);
    whole.push_back(seconds([&] {
      stage<ProductionAuthority, ProductionCreation>(retained, full, archive, nullptr, QuenfoldSetupComponents::Scope::Base);
    }));
    removeCopy(host(full));
    std::printf("round %d: copy phase %.3f s, cp -r + sync %.3f s (%.2fx), whole staging %.3f s\n", round, copy.back(),
                posix.back(), ratio.back(), whole.back());
  }
  std::printf("%d files, %llu MiB: copy phase %.3f s, cp -r + sync %.3f s, median ratio %.2fx (goal <= 1.5x); "
              "whole staging %.3f s\n",
              files, static_cast<unsigned long long>(mebibytes), median(copy), median(posix), median(ratio), median(whole));
  fs::remove_all(gMachine);
  return 0;
}
