// The purge's own dealings with the product's three services: the authenticated stop of the
// running broker, the removal of each service (disabled first, then deleted, and reported as
// pending reboot while the service control manager still keeps it marked for deletion), the
// proof that a service or all three are gone, and the configuration digest a scope records
// for each service.
//
// A service marked for deletion counts as present everywhere here: until every holder lets go
// it either fails to open with 1072 or, on Windows versions that still open it, answers 1072
// at its next change, delete, start or control; only an entry that no longer exists is gone.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/uninstall/purge_model.h"

namespace QuenfoldFullPurgeNative {

// What the service operations need of the backend: the product root's folder and sealed
// inventory, the publisher pins, and the controller process whose exit abandons every wait.
struct ServiceScope {
  std::wstring productRoot;
  const QuenfoldSetupMaintenance::ObjectMap* productInventory = nullptr;
  std::span<const std::string_view> pins;
  HANDLE parent = nullptr;
};

// No game runs, both world services are stopped, and the broker, when it exists, is proven to
// be the product's own (entry, tag, running image) and stopped with the quiescence control.
QuenfoldFullPurge::Outcome quiesce(const ServiceScope& scope);
// The broker does not exist, or it is the product's own and stopped.
bool brokerStopped(const ServiceScope& scope);
// Removes one service of the scope; an already gone service is left alone.
QuenfoldFullPurge::Outcome removeService(const ServiceScope& scope, const QuenfoldFullPurge::Service& service);
// Disables, stops and deletes the product's broker.
QuenfoldFullPurge::Outcome removeBroker(const QuenfoldSetupMaintenance::ObjectMap& objects, HANDLE parent);
// Deletes the stopped world service (the TLS one when `tls`) bound to the manifest digest.
QuenfoldFullPurge::Outcome removeWorld(bool tls, const std::string& manifestDigest);
// The service does not exist; one marked for deletion is not gone.
bool serviceGone(const std::wstring& name);
// Returns when the broker and both world services are gone; fails otherwise.
void allServicesGone();
// The digest of the service's type, command line, account and display name, or of the
// "absent" document when it does not exist. Start type, error control, group, tag and
// dependencies are left out, so disabling a service keeps its digest.
std::string serviceDigest(const std::wstring& name);

// The SHA-256 text of the text's UTF-16LE code units, without a terminator.
std::string utf16Digest(std::wstring_view text);

}  // namespace QuenfoldFullPurgeNative
