#include "launcher/NativeHost/setupreservationcustody.h"

#include <set>
#include <string_view>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupreservations.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance::Detail {

void copyReservations(const Tree& retained, const std::wstring& staging, HANDLE parent,
                      void (*createDirectory)(const std::wstring&), CloneReservation clone) {
  if (!hasReservations(retained.objects)) return;
  createDirectory(QuenfoldLauncher::joinPath(staging, L"broker"));
  for (const auto& [key, object] : retained.objects) {
    if (!underReservation(key)) continue;
    live(parent);
    require(QuenfoldSetupReservations::publicObject(key, object.directory, object.size), "Fixed reservation copy scope");
    const std::wstring relative = wideName(object.name);
    const auto source = open(QuenfoldLauncher::joinPath(retained.root, relative), object.directory, GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_DELETE);
    require(identity(source.get()) == object.identity, "Retained reservation source identity");
    if (!object.directory)
      require(length(source.get()) == object.size && hash(source.get()) == object.digest,
              "Retained reservation source bytes");
    const auto copy = clone(source.get(), QuenfoldLauncher::joinPath(staging, relative), object.directory);
    if (!object.directory)
      require(length(copy.get()) == object.size && hash(copy.get()) == object.digest, "Exact durable reservation copy");
  }
}

std::vector<QuenfoldLauncher::Handle> pinReservations(
    const std::wstring& product, const ObjectMap& expected,
    void (*authority)(HANDLE, QuenfoldMachineStorage::ObjectRole, const std::string&)) {
  std::vector<QuenfoldLauncher::Handle> pinned;
  if (!hasReservations(expected)) return pinned;

  // Read sharing only: while the handle is held the object cannot be written, deleted or
  // renamed by anyone.
  const auto pin = [&](const std::string& key) {
    const Object& entry = expected.find(key)->second;
    const std::wstring path = QuenfoldLauncher::joinPath(product, wideName(entry.name));
    auto handle = open(path, entry.directory, GENERIC_READ, FILE_SHARE_READ);
    authority(handle.get(),
              entry.directory ? QuenfoldMachineStorage::ObjectRole::SealedDirectory
                              : QuenfoldMachineStorage::ObjectRole::SealedFile,
              entry.name);
    streams(path);
    require(identity(handle.get()) == entry.identity &&
                (entry.directory || (length(handle.get()) == entry.size && hash(handle.get()) == entry.digest)),
            "Pinned surviving reservation identity/content");
    require(QuenfoldSetupReservations::publicObject(key, entry.directory, entry.size), "Pinned reservation scope");
    QuenfoldSetupReservations::inspect(handle.get(), entry.directory);
    pinned.push_back(std::move(handle));
  };

  for (std::string_view generation : QuenfoldSetupReservations::kRoots) {
    const std::string root(generation);
    const std::wstring folder = QuenfoldLauncher::joinPath(product, QuenfoldLauncher::widen(root));
    const bool recorded = expected.contains(root);
    require(recorded == !absent(folder), "Exact surviving reservation generations");
    if (!recorded) continue;
    pin(root);

    std::set<std::string> seen;
    WIN32_FIND_DATAW found{};
    QuenfoldLauncher::FindHandle search{FindFirstFileW((native(folder) + L"\\*").c_str(), &found)};
    if (!search.valid()) fail("Enumerate surviving reservation", GetLastError());
    do {
      const std::wstring_view name(found.cFileName);
      if (name == L"." || name == L"..") continue;
      const std::string key = root + "/" + QuenfoldLauncher::lowerAscii(narrowName(name));
      const bool flat = (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
      require(flat && expected.contains(key) && seen.insert(key).second, "Exact surviving flat reservation records");
      pin(key);
    } while (FindNextFileW(search.get(), &found));
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) fail("Complete surviving reservation inventory", error);

    const std::string records = root + "/";
    for (const auto& entry : expected)
      if (entry.first.starts_with(records))
        require(seen.contains(entry.first), "No surviving reservation record lost");
  }
  return pinned;
}

}  // namespace QuenfoldSetupMaintenance::Detail
