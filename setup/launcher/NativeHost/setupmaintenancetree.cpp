#include "launcher/NativeHost/setupmaintenancetree.h"

#include <windows.h>

#include <system_error>
#include <utility>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {

bool PathLess::operator()(std::string_view a, std::string_view b) const noexcept {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(QuenfoldLauncher::lowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(QuenfoldLauncher::lowerAscii(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

Tree::Tree(Tree&& other) noexcept
    : root(std::exchange(other.root, {})),
      objects(std::exchange(other.objects, {})),
      handles(std::exchange(other.handles, {})) {}

Tree& Tree::operator=(Tree&& other) noexcept {
  if (this != &other) {
    handles.clear();
    objects = std::exchange(other.objects, {});
    root = std::exchange(other.root, {});
    handles = std::exchange(other.handles, {});
  }
  return *this;
}

const Object& Tree::at(const std::string& path) const {
  const auto found = objects.lower_bound(path);
  Detail::require(found != objects.end() && !PathLess{}(path, found->first), "Required maintenance inventory object");
  return found->second;
}

std::vector<std::uint8_t> Tree::bytes(const std::string& path, std::uint64_t limit) const {
  const Object& object = at(path);
  Detail::require(!object.directory && object.hashed && object.size <= limit,
                  "Bounded content-authenticated maintenance metadata");
  const auto file = Detail::open(QuenfoldLauncher::joinPath(root, Detail::wideName(path)), false, GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE);
  Detail::require(Detail::identity(file.get()) == object.identity, "Pinned metadata identity");
  auto content = Detail::read(file.get(), limit);
  Detail::require(Detail::hash(content) == object.digest, "Pinned metadata digest");
  return content;
}

TreeRollback::~TreeRollback() {
  if (committed || tree == nullptr) return;
  tree->handles.clear();
  tree->objects.clear();
}

namespace Detail {

std::string narrowName(std::wstring_view name) {
  std::string out;
  out.reserve(name.size());
  for (wchar_t c : name) {
    if (static_cast<std::uint32_t>(c) >= 0x80) {
      out.clear();
      break;
    }
    out += static_cast<char>(c);
  }
  if (out.size() == name.size()) return out;
  // Not plain ASCII: the code page decides, and a name it cannot carry back unchanged has no
  // narrow form.
  const int size = WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Maintenance name");
  out.assign(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(name.size()), out.data(), size, nullptr, nullptr) !=
      size)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Maintenance name");
  if (wideName(out) != name)
    throw std::system_error(ERROR_NO_UNICODE_TRANSLATION, std::system_category(), "Maintenance name");
  return out;
}

std::wstring wideName(std::string_view name) {
  if (name.empty()) return {};
  const int size = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (size <= 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Maintenance name");
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), out.data(), size) != size)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Maintenance name");
  return out;
}

}  // namespace Detail
}  // namespace QuenfoldSetupMaintenance
