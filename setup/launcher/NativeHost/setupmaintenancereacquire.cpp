#include "launcher/NativeHost/setupmaintenancereacquire.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

namespace QuenfoldSetupMaintenance::Detail {
namespace {

auto ordered(const Identity& identity) {
  return std::tuple(identity.volumeSerial, identity.fileIndexHigh, identity.fileIndexLow);
}

struct Indexed {
  Identity identity;
  const Object* object;
  bool proved = false;
};

}  // namespace

void proveRetained(const Tree& retained) {
  require(!retained.objects.empty() && retained.handles.size() == retained.objects.size(),
          "Complete retained maintenance tree");

  std::vector<Indexed> index;
  index.reserve(retained.objects.size());
  for (const auto& [key, object] : retained.objects) index.push_back(Indexed{object.identity, &object});
  std::sort(index.begin(), index.end(),
            [](const Indexed& a, const Indexed& b) { return ordered(a.identity) < ordered(b.identity); });
  const auto twice = std::adjacent_find(index.begin(), index.end(), [](const Indexed& a, const Indexed& b) {
    return a.identity == b.identity;
  });
  require(twice == index.end(), "Distinct retained maintenance identities");

  for (const auto& held : retained.handles) {
    require(held != nullptr && held->valid(), "Live retained maintenance handle");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(held->get(), &info)) fail("Inspect retained maintenance handle", GetLastError());
    const Identity identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    const auto found = std::lower_bound(index.begin(), index.end(), identity, [](const Indexed& a, const Identity& b) {
      return ordered(a.identity) < ordered(b);
    });
    require(found != index.end() && found->identity == identity && !found->proved, "Exact retained maintenance handle set");
    found->proved = true;

    const Object& object = *found->object;
    const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    require((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && directory == object.directory,
            "Retained maintenance object metadata");
    if (directory) continue;
    require(info.nNumberOfLinks == 1, "Retained maintenance object metadata");
    require(length(held->get()) == object.size, "Retained maintenance object metadata");
  }
}

void Reacquisition::operator()(HANDLE, Object& entry) const {
  const auto found = retained->find(entry.name);
  require(found != retained->end() && found->second.identity == entry.identity &&
              found->second.directory == entry.directory && found->second.size == entry.size,
          "Retained maintenance path identity/metadata");
  entry.digest = found->second.digest;
  entry.hashed = found->second.hashed;
}

}  // namespace QuenfoldSetupMaintenance::Detail
