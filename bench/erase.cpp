// Erasing a machine root against `rm -rf` of an identical tree in the same run, on a warm
// cache:
//   bench_erase [files] [folders] [roots] [host folder]
//       default 100000 files in 1000 folders, 20 roots, the machine in /tmp; a machine in
//       /dev/shm compares on a file system without disk writes
// The erase is the purge's erase step of a root whose objects the revalidation holds open:
// the authorisation (the root's sealed inventory digested twice), the re-acquisition of every
// object with delete access, the match against the inventory, and the child-first deletion,
// each object re-opened, proven and deleted through its handle. Goal: within 3x of `rm -rf`.
//
// The tree is erased as `roots` roots of files/roots files each, in folders/roots folders:
// every handle of the stand-in costs one host descriptor, the erase holds two handles per
// object at its peak (the held inventory and its re-acquisition), and the benchmark host
// allows 20,000 descriptors, so one root of 101,001 objects cannot be held here. `rm -rf`
// removes the whole tree, 100,000 files in 1,000 folders, in one command.
// Build optimised:
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build --target bench_erase
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmachine.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "launcher/NativeHost/uninstall/purge_erase.h"
#include "support/sealed_tree.h"

namespace fs = std::filesystem;
using QuenfoldSetupMaintenance::ProductionAuthority;
using QuenfoldSetupMaintenance::Tree;

namespace {

fs::path gMachine;

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

int benchmark(int files, int folders, int roots) {
  const int filesPerRoot = files / roots;
  const int foldersPerRoot = folders / roots;
  const fs::path programFiles = gMachine / "c" / "Program Files";
  // One root made through the stand-in, sealed as maintenance seals; the others are host
  // copies of it with their descriptors (as extended attributes) kept.
  {
    quenfold::testing::SealedTree first(L"C:\\Program Files\\Erase0");
    for (int d = 0; d < foldersPerRoot; ++d) first.directory("d" + std::to_string(d));
    for (int f = 0; f < filesPerRoot; ++f)
      first.file("d" + std::to_string(f % foldersPerRoot) + "/f" + std::to_string(f) + ".dat",
                 std::string(100, static_cast<char>('a' + f % 26)));
  }
  for (int r = 1; r < roots; ++r)
    run("cp -a '" + (programFiles / "Erase0").string() + "' '" + (programFiles / ("Erase" + std::to_string(r))).string() + "'");
  // The baseline: the same folders and files in one tree.
  fs::create_directory(programFiles / "Plain");
  for (int r = 0; r < roots; ++r)
    for (int d = 0; d < foldersPerRoot; ++d)
      run("cp -a '" + (programFiles / ("Erase" + std::to_string(r)) / ("d" + std::to_string(d))).string() + "' '" +
          (programFiles / "Plain" / ("r" + std::to_string(r) + "d" + std::to_string(d))).string() + "'");
  run("sync");

  // Capture every root as the preflight and revalidation do (not timed): its inventory sealed,
  // its objects held open until its erase.
  QuenfoldFullPurgeNative::Backend backend;
  double erase = 0;
  std::size_t objects = 0;
  for (int r = 0; r < roots; ++r) {
    QuenfoldFullPurgeNative::Backend::Root root;
    root.alias = "product";
    root.directory = L"C:\\Program Files\\Erase" + std::to_wstring(r);
    Tree retained = QuenfoldSetupMaintenance::scan<ProductionAuthority>(root.directory, false);
    root.inventory = retained.objects;
    objects += root.inventory.size();
    backend.roots.clear();
    backend.roots.push_back(std::move(root));
    auto& held = backend.roots.front();
    erase += seconds([&] {
      QuenfoldFullPurgeNative::eraseAdmitted<ProductionAuthority>(held.directory, held.inventory,
                                                                  QuenfoldFullPurgeNative::Portion::Whole, true, backend,
                                                                  &retained);
    });
    if (fs::exists(programFiles / ("Erase" + std::to_string(r)))) {
      std::fprintf(stderr, "root %d not erased\n", r);
      return 1;
    }
  }
  const double plain = seconds([&] { run("rm -rf '" + (programFiles / "Plain").string() + "'"); });

  std::printf("erase: %d files in %d folders, as %d roots of %d files in %d folders (%zu objects)\n", files, folders,
              roots, filesPerRoot, foldersPerRoot, objects);
  std::printf("  rm -rf of the same tree   %8.3f s  %10.0f objects/s\n", plain, static_cast<double>(objects) / plain);
  std::printf("  purge erase               %8.3f s  %10.0f objects/s   ratio %.2fx slower (goal <= 3x)\n", erase,
              static_cast<double>(objects) / erase, erase / plain);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // LocalSystem in session 0 without impersonation: the machine writer the authorisation asks for.
  gMachine = quenfold::bench::makeMachine("system", true, argc > 4 ? argv[4] : "/tmp");
  quenfold::testing::assumeIdentity("system", 0);
  int status = 1;
  try {
    status = benchmark(argc > 1 ? std::atoi(argv[1]) : 100000, argc > 2 ? std::atoi(argv[2]) : 1000,
                       argc > 3 ? std::atoi(argv[3]) : 20);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
  }
  std::system((std::string(STANDIN_MACHINE_TOOL) + " stop '" + gMachine.string() + "'").c_str());
  fs::remove_all(gMachine);
  return status;
}
