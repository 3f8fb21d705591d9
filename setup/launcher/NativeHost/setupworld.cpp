#include "launcher/NativeHost/setupworld.h"

#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/setupworldservice.h"

namespace QuenfoldSetupWorld {
namespace {
constexpr QuenfoldSetupWorldService::Twin kTwin{
    "setupworld.cpp",
    kServiceName,
    L"NT SERVICE\\QuenfoldWorldLocal",
    QuenfoldSetupStorage::kWorldLocalServiceSid,
    L"worlds/drune-local-test/roveradavodur.exe",
    L" --service=QuenfoldWorldLocal",
    L"Quenfold local world [",
    nullptr,
};
}  // namespace

void ensureStopped(const std::wstring& root, const QuenfoldLauncher::ReleasePolicy& policy,
                   std::span<const std::string_view> pins, std::string_view previousDigest) {
  QuenfoldSetupWorldService::ensureStopped(kTwin, root, policy, pins, previousDigest);
}
void requireStopped() { QuenfoldSetupWorldService::requireStopped(kTwin); }
void verifyRemoval(std::string_view oldDigest) { QuenfoldSetupWorldService::verifyRemoval(kTwin, oldDigest); }
void removeStopped(std::string_view oldDigest) { QuenfoldSetupWorldService::removeStopped(kTwin, oldDigest); }

}  // namespace QuenfoldSetupWorld
