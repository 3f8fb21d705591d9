// The maintenance helpers' digest and copy as whole processes, for a comparison with
// `openssl dgst -sha256` and `cp` + `sync` over the same file:
//   bench_maintenancehelpers hash <Windows path>
//   bench_maintenancehelpers copy <Windows source> <Windows target>
// Run inside a machine (STANDIN_MACHINE_ROOT set); the copy target must not exist.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/NativeHost/setupmaintenanceinternal.h"

namespace Detail = QuenfoldSetupMaintenance::Detail;

namespace {
std::wstring wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }
}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::strcmp(argv[1], "hash") == 0) {
      auto file = Detail::open(wide(argv[2]), false, GENERIC_READ, FILE_SHARE_READ);
      std::printf("%s\n", Detail::hash(file.get()).c_str());
      return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "copy") == 0) {
      auto source = Detail::open(wide(argv[2]), false, GENERIC_READ, FILE_SHARE_READ);
      QuenfoldLauncher::Handle target{CreateFileW(Detail::native(wide(argv[3])).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
      if (!target.valid()) return 2;
      Detail::copy(source.get(), target.get());
      Detail::remove(target.get());  // leave nothing for the next run
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_maintenancehelpers hash <path> | copy <source> <target>\n");
  return 64;
}
