// The uninstall registration in the purge: the digest that binds the live key into the scope,
// the verdict that admits a registration now absent only when the journal shows this purge
// removing it, and its removal, which runs only once every product service is gone.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/uninstall/purge_model.h"

namespace QuenfoldFullPurgeNative {

// The digest of the "absent" document: what the scope records when there is no registration.
std::string absentRegistrationDigest();

// Admits the registration's state now against the scope and the journal; throws
// QuenfoldFullPurge::Failure "registration-absence-without-intent" or "registration-substitution".
void admitRegistration(bool absentNow, bool recordedAbsent, bool matchesNow, const QuenfoldFullPurge::Journal& journal);

// Deletes the verified key and proves it gone; a key already gone passes.
void eraseRegistration(std::span<const std::string_view> pins);

// The action of the step "registration": every product service gone, the machine writer, then
// the key erased.
QuenfoldFullPurge::Outcome removeRegistration(std::span<const std::string_view> pins);

}  // namespace QuenfoldFullPurgeNative
