// A scope and a journal that pass validation, for the tests of the purge model, its codec and
// its stores.
#pragma once

#include <string>

#include "launcher/NativeHost/uninstall/purge_model.h"

namespace quenfold::testing {

// The digest-like strings are 64 lowercase hex characters each and all differ (the registry value
// is 63 zeros and an "f"), so a codec that swaps two of them gives an unequal scope.
inline QuenfoldFullPurge::Scope validScope() {
  QuenfoldFullPurge::Scope scope;
  scope.package = std::string(64, 'a');
  scope.inventory = std::string(64, 'b');
  scope.sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  scope.registry = std::string(63, '0') + "f";
  scope.host = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  scope.consent = {true, true, true};
  scope.objects = {{"product", 0, std::string(64, 'd'), true}, {"reservations", 4, std::string(64, 'e'), true}};
  scope.services = {{"QuenfoldBroker", std::string(64, '1'), true},
                    {"QuenfoldWorldLocal", std::string(64, '2'), false},
                    {"QuenfoldWorldLocalTls", std::string(64, '3'), false}};
  return scope;
}

// The journal's step names are built from the scope's entries: "service-" with QuenfoldBroker,
// "object-" with product. The pending step must not also stand in completed, and renaming an entry
// in validScope means renaming it here.
inline QuenfoldFullPurge::Journal validPurgeJournal() {
  QuenfoldFullPurge::Journal journal;
  journal.scope = validScope();
  journal.phase = 5;
  journal.completed = {"quiesce", "quarantine", "service-QuenfoldBroker"};
  journal.pending = "object-product";
  journal.pendingReboot = true;
  return journal;
}

}  // namespace quenfold::testing
