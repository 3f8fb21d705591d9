#include "launcher/NativeHost/setupmaintenancecomponents.h"

#include <string>
#include <string_view>

#include "launcher/NativeHost/hostfailures.h"

namespace QuenfoldSetupMaintenance {
namespace {

// "worlds", "tools" or anything below them; keys are folded already.
bool componentPath(std::string_view key) {
  for (std::string_view root : {std::string_view("worlds"), std::string_view("tools")})
    if (key == root || (key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/')) return true;
  return false;
}

}  // namespace

void requireComponentContext(const Tree& tree, Mode mode, QuenfoldSetupComponents::Scope scope, bool brokerPresent) {
  const bool world = tree.objects.contains(std::string(QuenfoldSetupComponents::kWorldManifest));
  const bool tools = tree.objects.contains(std::string(QuenfoldSetupComponents::kToolsManifest));
  if (scope == QuenfoldSetupComponents::Scope::Components) {
    Detail::require(mode == Mode::Install && brokerPresent && world && tools,
                    "Local maintenance requires an existing admitted local environment and broker");
    return;
  }
  if (scope == QuenfoldSetupComponents::Scope::Base && mode == Mode::Uninstall)
    Detail::require(!world && !tools, "Player uninstall cannot remove separately maintained local components");
}

void requireComponentTransition(const Tree& installed, const Tree& staged, QuenfoldSetupComponents::Scope scope) {
  // Only the base scope has a transition; no run stages a replacement in another one.
  Detail::require(scope == QuenfoldSetupComponents::Scope::Base, "Component transition of the base scope only");
  for (const auto& [key, object] : installed.objects) {
    if (!componentPath(key)) continue;
    // Identities are not compared: the staged tree holds copies.
    const Object& copy = staged.at(key);
    Detail::require(copy.directory == object.directory && copy.size == object.size && copy.digest == object.digest,
                    "Component maintenance preserves every unrelated byte");
  }
  for (const auto& entry : staged.objects)
    if (componentPath(entry.first))
      Detail::require(installed.objects.contains(entry.first), "Component cannot introduce unrelated objects");
}

}  // namespace QuenfoldSetupMaintenance
