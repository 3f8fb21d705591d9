// The backend's service operations: the free service functions of the purge, bound to the
// backend's product root, its sealed inventory, its publisher pins and its controller.
#include "launcher/NativeHost/uninstall/purge_backend.h"

namespace QuenfoldFullPurgeNative {

ServiceScope Backend::serviceScope() {
  Root& product = root("product");
  ServiceScope services;
  services.productRoot = product.directory;
  services.productInventory = &product.inventory;
  services.pins = pins;
  services.parent = parent;
  return services;
}

QuenfoldFullPurge::Outcome Backend::quiesce(const QuenfoldFullPurge::Scope&) {
  return QuenfoldFullPurgeNative::quiesce(serviceScope());
}

bool Backend::brokerStopped() { return QuenfoldFullPurgeNative::brokerStopped(serviceScope()); }

QuenfoldFullPurge::Outcome Backend::removeService(const QuenfoldFullPurge::Service& service) {
  return QuenfoldFullPurgeNative::removeService(serviceScope(), service);
}

std::string Backend::serviceDigest(const std::wstring& name) { return QuenfoldFullPurgeNative::serviceDigest(name); }

}  // namespace QuenfoldFullPurgeNative
