#include "launcher/NativeHost/setupimagepath.h"

#include <windows.h>

#include "src/client/launcherfailure.h"

std::wstring imagePath() {
  constexpr DWORD kCapacity = 32768;
  std::wstring path(kCapacity, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), kCapacity);
  QuenfoldLauncher::require(length != 0 && length < kCapacity);
  path.resize(length);
  return path;
}
