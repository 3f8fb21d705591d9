#include "launcher/NativeHost/setuptls.h"

#include <array>
#include <string_view>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/setupworldservice.h"

namespace QuenfoldSetupTls {
namespace {

// The files the TLS host cannot run without; a world release must list each once, as critical.
constexpr std::array<std::string_view, 5> kRuntime{
    "tls/Quenfold.WorldTls.Host.exe", "tls/Quenfold.WorldTls.Host.dll", "tls/Quenfold.WorldTls.Host.deps.json",
    "tls/Quenfold.WorldTls.Host.runtimeconfig.json", "tls/Quenfold.WorldTls.Core.dll"};

void requireRuntime(const QuenfoldLauncher::VerifiedRelease& release) {
  for (const std::string_view path : kRuntime) {
    int listed = 0;
    bool critical = true;
    for (const auto& file : release.files) {
      if (file.path != path) continue;
      ++listed;
      critical = critical && file.critical;
    }
    QuenfoldSetupMaintenance::Detail::require(listed == 1 && critical, "Complete critical TLS runtime");
  }
}

constexpr QuenfoldSetupWorldService::Twin kTwin{
    "setuptls.cpp",
    kServiceName,
    L"NT SERVICE\\QuenfoldWorldLocalTls",
    QuenfoldSetupStorage::kWorldLocalTlsServiceSid,
    L"worlds/drune-local-test/tls/Quenfold.WorldTls.Host.exe",
    L"",
    L"Quenfold local TLS [",
    requireRuntime,
};
}  // namespace

void ensureStopped(const std::wstring& root, const QuenfoldLauncher::ReleasePolicy& policy,
                   std::span<const std::string_view> pins, std::string_view previousDigest) {
  QuenfoldSetupWorldService::ensureStopped(kTwin, root, policy, pins, previousDigest);
}
void requireStopped() { QuenfoldSetupWorldService::requireStopped(kTwin); }
void verifyRemoval(std::string_view oldDigest) { QuenfoldSetupWorldService::verifyRemoval(kTwin, oldDigest); }
void removeStopped(std::string_view oldDigest) { QuenfoldSetupWorldService::removeStopped(kTwin, oldDigest); }

}  // namespace QuenfoldSetupTls
