#include "launcher/NativeHost/uninstall/purge_model.h"

#include <algorithm>
#include <string_view>

namespace QuenfoldFullPurge {
namespace {

bool lowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool aliasCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

void check(bool condition, const char* name) {
  if (!condition) throw Failure(name);
}

}  // namespace

void Scope::validate() const {
  check(lowerHexDigest(host), "physical-host-binding");
  check(consent[0] && consent[1] && consent[2], "explicit-all-data-consent");
  check(lowerHexDigest(package) && lowerHexDigest(inventory) && lowerHexDigest(registry), "scope-digests");
  check(sid.size() > 8 && sid.size() < 184 && sid.compare(0, 8, "S-1-5-21") == 0 && sid[8] == '-',
        "original-interactive-user");
  check(objects.size() <= 64 && services.size() == kServiceNames.size(), "bounded-scope");
  for (std::size_t position = 0; position < services.size(); ++position)
    check(services[position].name == kServiceNames[position] && lowerHexDigest(services[position].digest),
          "fixed-service-identity");
  for (auto object = objects.begin(); object != objects.end(); ++object) {
    check(!object->alias.empty() && object->alias.size() <= 64 && object->digest.size() == 64, "object-binding");
    check(lowerHexDigest(object->digest), "object-binding");
    check(std::all_of(object->alias.begin(), object->alias.end(), aliasCharacter), "alias-not-path");
    check(std::none_of(objects.begin(), object, [&](const ScopeObject& earlier) { return earlier.alias == object->alias; }),
          "duplicate-object");
  }
}

bool Journal::done(const std::string& step) const {
  return std::find(completed.begin(), completed.end(), step) != completed.end();
}

}  // namespace QuenfoldFullPurge
