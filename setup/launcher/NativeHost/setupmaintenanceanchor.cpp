#include "launcher/NativeHost/setupmaintenanceanchor.h"

#include <windows.h>

#include <filesystem>
#include <source_location>
#include <system_error>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupprogress.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherhandle.h"
#include "src/client/launcherpublisher.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {
using Detail::require;
using QuenfoldLauncher::Handle;
using QuenfoldLauncher::joinPath;
using QuenfoldLauncher::parentPath;
using QuenfoldMachineStorage::ObjectRole;

constexpr const wchar_t* kRole = L"Quenfold.Setup";

std::wstring lastName(const std::wstring& path) {
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

bool digestName(const std::wstring& name) {
  if (name.size() != 64) return false;
  for (wchar_t c : name)
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  return true;
}

// A listing failure is a filesystem error, as a directory iteration reports it.
[[noreturn]] void listingFailed(const char* what, DWORD error) {
  throw std::filesystem::filesystem_error(what, std::error_code(static_cast<int>(error), std::system_category()));
}

// The names and directory flags of a directory's entries, "." and ".." left out.
std::vector<std::pair<std::wstring, bool>> entries(const std::wstring& directory) {
  WIN32_FIND_DATAW found{};
  QuenfoldLauncher::FindHandle search{FindFirstFileW(joinPath(Detail::native(directory), L"*").c_str(), &found)};
  if (!search.valid()) listingFailed("List maintenance anchor directory", GetLastError());
  std::vector<std::pair<std::wstring, bool>> out;
  for (;;) {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") out.emplace_back(name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    if (!FindNextFileW(search.get(), &found)) break;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) listingFailed("Complete maintenance anchor directory listing", error);
  return out;
}
}  // namespace

std::wstring persistAnchor(const std::wstring& maintenanceRoot, std::span<const std::string_view> pins) {
  return persistAnchorOf(Detail::imagePath(), maintenanceRoot, pins);
}

namespace {
ProvenImage prove(const std::wstring& image, std::span<const std::string_view> pins) {
  // The pinned handle shares only reading: the image copied is the image whose publisher was proven.
  ProvenImage proven{QuenfoldLauncher::verifyPublisher(image, pins), {}};
  Detail::role(image, kRole);
  proven.digest = QuenfoldLauncher::widen(Detail::hash(proven.pinned.get()));
  return proven;
}

std::wstring persist(const ProvenImage& image, const std::wstring& maintenanceRoot, std::span<const std::string_view> pins) {
  const std::wstring versions = joinPath(maintenanceRoot, kAnchorVersions);
  const std::wstring target = joinPath(versions, image.digest);
  const std::wstring anchor = joinPath(target, kAnchorImage);
  if (Detail::absent(versions)) createDirectory(versions);
  const Handle held = Detail::open(versions, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  Detail::authority(held.get(), ObjectRole::SealedDirectory);
  if (Detail::absent(target)) {
    // The copy is complete before it takes the digest's name, so a digest directory never
    // holds a partial image; an interrupted copy leaves only a GUID-named directory.
    const std::wstring temporary = joinPath(versions, Detail::guid());
    createDirectory(temporary);
    {
      const Handle copy = createFile(joinPath(temporary, kAnchorImage));
      Detail::copy(image.pinned.get(), copy.get());
    }
    const Handle directory = Detail::open(temporary, true, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    Detail::rename(directory.get(), target, false);
  }
  verifyAnchor(anchor, pins);
  return anchor;
}
}  // namespace

ProvenImage proveAnchorImage(const std::wstring& image, std::span<const std::string_view> pins) {
  const PhaseScope phase(L"anchor-persist");
  return prove(image, pins);
}

std::wstring persistProvenAnchor(const ProvenImage& image, const std::wstring& maintenanceRoot,
                                 std::span<const std::string_view> pins) {
  const PhaseScope phase(L"anchor-persist");
  return persist(image, maintenanceRoot, pins);
}

std::wstring persistAnchorOf(const std::wstring& image, const std::wstring& maintenanceRoot,
                             std::span<const std::string_view> pins) {
  const PhaseScope phase(L"anchor-persist");
  return persist(prove(image, pins), maintenanceRoot, pins);
}

void verifyAnchor(const std::wstring& anchor, std::span<const std::string_view> pins) {
  const std::wstring root = joinPath(Detail::programFiles(), L"QuenfoldMaintenance");
  const std::wstring directory = parentPath(anchor);
  const std::wstring name = lastName(directory);
  require(lastName(anchor) == kAnchorImage && digestName(name) &&
              QuenfoldSetupStorage::equalPath(parentPath(directory), joinPath(root, kAnchorVersions)),
          "Fixed hashed maintenance anchor");

  // Every directory from the anchor's up to the maintenance root must be sealed; the walk
  // stops only at Program Files spelled exactly, so any other spelling is inspected too.
  const std::wstring top = parentPath(root);
  std::vector<Handle> held;
  for (std::wstring at = directory; at != top; at = parentPath(at)) {
    require(parentPath(at) != at, "Bounded maintenance anchor ancestry");
    held.push_back(Detail::open(at, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE));
    // Sealed maintenance anchor ancestry: the failure carries the storage verdict as its detail.
    const auto verdict = QuenfoldMachineStorage::inspectObject(held.back().get(), ObjectRole::SealedDirectory);
    if (verdict != 0) throw Detail::AdmissionFailure(13, std::source_location::current(), verdict);
  }

  const Handle pinned = QuenfoldLauncher::verifyPublisher(anchor, pins);
  Detail::authority(pinned.get(), ObjectRole::SealedFile);
  Detail::streams(anchor);
  Detail::role(anchor, kRole);
  require(QuenfoldLauncher::widen(Detail::hash(pinned.get())) == name, "Content-addressed maintenance anchor");

  const auto listed = entries(directory);
  for (const auto& [entry, isDirectory] : listed)
    require(entry == kAnchorImage && !isDirectory, "Exact maintenance anchor directory inventory");
  require(listed.size() == 1, "Complete maintenance anchor directory inventory");
}

}  // namespace QuenfoldSetupMaintenance
