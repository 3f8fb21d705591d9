// The TLS world host's service, QuenfoldWorldLocalTls: created or updated disabled and bound to
// the verified world release by the maintenance transaction, kept stopped while the product is
// maintained or purged, and deleted when the product is removed. It is never started here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "src/client/launcherrelease.h"

namespace QuenfoldSetupTls {

inline constexpr const wchar_t* kServiceName = L"QuenfoldWorldLocalTls";

// Creates or updates the disabled service for the world release installed under `root` (the
// product's fixed installation root). `previousDigest`, the manifest digest of the release this
// one replaces, may be empty.
void ensureStopped(const std::wstring& root, const QuenfoldLauncher::ReleasePolicy& policy,
                   std::span<const std::string_view> pins, std::string_view previousDigest);
// An existing service is a stopped, well-formed world service; it may exist without a world
// release only while a maintenance transaction is pending.
void requireStopped();
// An existing service is exactly the stopped service bound to `oldDigest`; nothing changes.
void verifyRemoval(std::string_view oldDigest);
// The same test, then the service is deleted.
void removeStopped(std::string_view oldDigest);

}  // namespace QuenfoldSetupTls
