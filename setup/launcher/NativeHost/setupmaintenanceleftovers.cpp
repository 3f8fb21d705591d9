#include "launcher/NativeHost/setupmaintenanceleftovers.h"

#include <windows.h>
#include <winreg.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupholders.h"
#include "launcher/NativeHost/setupmaintenanceanchor.h"
#include "launcher/NativeHost/setupmaintenancecleanup.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setupmaintenancetransaction.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setupprogress.h"
#include "launcher/NativeHost/setupreservations.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launcherhandle.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {
using QuenfoldLauncher::joinPath;

// The longest registry key name, with its terminator.
constexpr DWORD kKeyNameUnits = 256;

// A leftover left alone: its kind as the phase of one "error" record with the code.
void kept(const wchar_t* kind, std::uint32_t code) noexcept {
  const PhaseScope scope(kind);
  traceError(code == 0 ? ERROR_INVALID_DATA : code);
}

std::uint32_t codeOf(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return static_cast<std::uint32_t>(error.code().value());
  } catch (...) {
    return ERROR_INVALID_DATA;
  }
}

bool startsWithFolded(std::wstring_view name, std::wstring_view prefix) {
  return name.size() >= prefix.size() &&
         QuenfoldLauncher::lowerAscii(name.substr(0, prefix.size())) == QuenfoldLauncher::lowerAscii(prefix);
}

// The exact name a creating step gives: the prefix as written, then a GUID as Detail::guid
// draws it.
bool drawnName(std::wstring_view name, std::wstring_view prefix) {
  return name.starts_with(prefix) && Detail::canonicalGuid(std::wstring(name.substr(prefix.size())));
}

bool sameDescriptor(std::span<const std::uint8_t> found, const wchar_t* sddl) {
  const QuenfoldSetupStorage::Descriptor expected(sddl);
  const auto* bytes = static_cast<const std::uint8_t*>(expected.get());
  return QuenfoldSetupReservations::sameSecurity(found, std::span(bytes, GetSecurityDescriptorLength(expected.get())));
}

struct Entry {
  std::wstring name;
  DWORD attributes = 0;
};

std::vector<Entry> listFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW found{};
  QuenfoldLauncher::FindHandle search{FindFirstFileW(joinPath(Detail::native(folder), L"*").c_str(), &found)};
  if (!search.valid()) Detail::fail("List maintenance leftovers", GetLastError());
  std::vector<Entry> out;
  for (;;) {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") out.push_back({name, found.dwFileAttributes});
    if (!FindNextFileW(search.get(), &found)) break;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) Detail::fail("Complete maintenance leftover listing", error);
  return out;
}

// The whole tree of one leftover folder whose name has the exact form; nothing when the folder
// itself is not of this system's making. Its content must pass the walk whole, so a foreign
// object inside keeps the whole folder.
std::optional<Tree> leftoverTree(const std::wstring& path) {
  const auto root = Detail::open(path, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  if (!sameDescriptor(QuenfoldSetupReservations::security(root.get()), sealedDescriptor(path, true).c_str()))
    return std::nullopt;
  // Only identities and sizes are needed: no content digest of what may be a whole product.
  Tree tree = inspectTree<ProductionAuthority>(path, true, [](HANDLE, Object&) {});
  Detail::require(tree.objects.at("").identity == Detail::identity(root.get()), "Exact maintenance leftover root");
  return tree;
}

// Erases one leftover folder whose name has the exact form; false, with nothing deleted, when
// it is not one this system made, whole.
bool eraseFolder(const std::wstring& path, HANDLE parent) {
  std::optional<Tree> tree = leftoverTree(path);
  if (!tree) return false;
  tree->handles.clear();
  Detail::eraseRecorded(path, tree->objects, {}, nullptr, parent);
  return true;
}

struct Named {
  std::wstring name;
  bool exact = false;  // a plain folder whose name is the prefix and a GUID as Detail::guid draws it
};

// Every entry of `folder` whose name begins with the prefix (ignoring case); `skip` passes over
// names that belong there.
template <class Skip>
std::vector<Named> namedFolders(const std::wstring& folder, std::wstring_view prefix, Skip skip) {
  std::vector<Named> out;
  for (const Entry& entry : listFolder(folder)) {
    if (skip(entry.name) || !startsWithFolded(entry.name, prefix)) continue;
    const bool folderOnly = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                            (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    out.push_back({entry.name, folderOnly && drawnName(entry.name, prefix)});
  }
  return out;
}

// The folders of the exact form are erased, everything else is named in the trace.
template <class Skip>
void removeFolders(const std::wstring& folder, std::wstring_view prefix, const wchar_t* kind, HANDLE parent, Skip skip) {
  for (const Named& entry : namedFolders(folder, prefix, skip)) {
    if (!entry.exact) {
      kept(kind, ERROR_INVALID_DATA);
      continue;
    }
    try {
      if (!eraseFolder(joinPath(folder, entry.name), parent)) kept(kind, ERROR_INVALID_DATA);
    } catch (...) {
      // An erase stopped because the parent ended stops the run, not just this leftover.
      Detail::live(parent);
      kept(kind, codeOf(std::current_exception()));
    }
  }
}

// The bytes of the files in the folders removeFolders would erase.
template <class Skip>
std::uint64_t folderBytes(const std::wstring& folder, std::wstring_view prefix, Skip skip) {
  std::uint64_t bytes = 0;
  for (const Named& entry : namedFolders(folder, prefix, skip)) {
    if (!entry.exact) continue;
    try {
      if (const auto tree = leftoverTree(joinPath(folder, entry.name)))
        for (const auto& [name, object] : tree->objects) bytes = Detail::saturatingAdd(bytes, object.size);
    } catch (...) {
      // A folder the walk refuses is kept by the cleanup too: it frees nothing.
    }
  }
  return bytes;
}

bool temporaryName(std::wstring_view name) {
  constexpr std::wstring_view kSuffix = L".tmp";
  return name.size() >= kSuffix.size() &&
         QuenfoldLauncher::lowerAscii(name.substr(name.size() - kSuffix.size())) == kSuffix;
}

// A journal temporary of the exact form, opened with `access`; an invalid handle when the entry
// is not one: "<GUID>.tmp" as the save draws it, a plain single-link file with exactly the
// descriptor createFile gives it.
QuenfoldLauncher::Handle exactTemporary(const std::wstring& maintenanceRoot, const Entry& entry, DWORD access) {
  constexpr std::wstring_view kSuffix = L".tmp";
  const std::wstring_view name = entry.name;
  const bool fileOnly = (entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!fileOnly || !name.ends_with(kSuffix) ||
      !Detail::canonicalGuid(std::wstring(name.substr(0, name.size() - kSuffix.size()))))
    return {};
  const std::wstring path = joinPath(maintenanceRoot, entry.name);
  auto file = Detail::open(path, false, access, FILE_SHARE_READ | FILE_SHARE_DELETE);
  if (!sameDescriptor(QuenfoldSetupReservations::security(file.get()), sealedDescriptor(path, false).c_str())) return {};
  return file;
}

// The temporaries a killed journal save left in the maintenance root, in their exact form only.
void removeJournalTemporaries(const std::wstring& maintenanceRoot) {
  for (const Entry& entry : listFolder(maintenanceRoot)) {
    if (!temporaryName(entry.name)) continue;
    try {
      const auto file = exactTemporary(maintenanceRoot, entry, GENERIC_READ | DELETE);
      if (!file.valid()) {
        kept(kKeptJournalTemporary, ERROR_INVALID_DATA);
        continue;
      }
      Detail::remove(file.get());
    } catch (...) {
      kept(kKeptJournalTemporary, codeOf(std::current_exception()));
    }
  }
}

std::uint64_t temporaryBytes(const std::wstring& maintenanceRoot) {
  std::uint64_t bytes = 0;
  for (const Entry& entry : listFolder(maintenanceRoot)) {
    if (!temporaryName(entry.name)) continue;
    try {
      const auto file = exactTemporary(maintenanceRoot, entry, GENERIC_READ);
      if (file.valid()) bytes = Detail::saturatingAdd(bytes, Detail::length(file.get()));
    } catch (...) {
      // Kept by the cleanup too.
    }
  }
  return bytes;
}

bool digestName(std::wstring_view name) {
  if (name.size() != 64) return false;
  for (wchar_t c : name)
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  return true;
}

// Under Program Files no name with the staging prefix belongs there; under versions the anchors do.
bool anyName(const std::wstring&) { return false; }

// A pending key registerAnchor wrote: no subkeys and exactly the registration's descriptor.
bool pendingForm(const std::wstring& path) {
  HKEY opened = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened);
  const RegistryKey key{status == ERROR_SUCCESS ? opened : nullptr};
  if (status != ERROR_SUCCESS) return false;
  DWORD subkeys = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS ||
      subkeys != 0)
    return false;
  constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  if (RegGetKeySecurity(key.get(), kParts, nullptr, &size) != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 65536)
    return false;
  std::vector<std::uint8_t> bytes(size, 0);
  if (RegGetKeySecurity(key.get(), kParts, bytes.data(), &size) != ERROR_SUCCESS) return false;
  return sameDescriptor(bytes, kRegistrationSddl);
}

// Every pending key of the exact form; given the pins and while no entry is registered, a
// complete one stays: it is what Windows lists as the product until registerAnchor replaces it.
void removePending(const std::span<const std::string_view>* pins) {
  HKEY opened = nullptr;
  const LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallParent, 0, KEY_READ | KEY_WOW64_64KEY, &opened);
  const RegistryKey parent{status == ERROR_SUCCESS ? opened : nullptr};
  if (status == ERROR_FILE_NOT_FOUND) return;
  if (status != ERROR_SUCCESS) Detail::fail("Open registration parent for pending keys", static_cast<std::uint32_t>(status));
  // All names first: deleting while listing would move the later ones to lower indices.
  std::vector<std::wstring> pending;
  for (DWORD index = 0;; ++index) {
    wchar_t name[kKeyNameUnits] = {};
    DWORD units = kKeyNameUnits;
    const LSTATUS listed = RegEnumKeyExW(parent.get(), index, name, &units, nullptr, nullptr, nullptr, nullptr);
    if (listed == ERROR_NO_MORE_ITEMS) break;
    if (listed != ERROR_SUCCESS) Detail::fail("List pending maintenance registrations", static_cast<std::uint32_t>(listed));
    const std::wstring_view found(name, units);
    if (startsWithFolded(found, kPendingRegistrationPrefix)) pending.emplace_back(found);
  }
  const bool entryAbsent = pins != nullptr && !pending.empty() && [] {
    HKEY entry = nullptr;
    const LSTATUS found = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, 0, KEY_READ | KEY_WOW64_64KEY, &entry);
    const RegistryKey held{found == ERROR_SUCCESS ? entry : nullptr};
    if (found != ERROR_SUCCESS && found != ERROR_FILE_NOT_FOUND)
      Detail::fail("Read existing machine maintenance registration", static_cast<std::uint32_t>(found));
    return found == ERROR_FILE_NOT_FOUND;
  }();
  for (const std::wstring& name : pending) {
    const std::wstring path = joinPath(kUninstallParent, name);
    if (!drawnName(name, kPendingRegistrationPrefix) || !pendingForm(path)) {
      kept(kKeptPendingRegistration, ERROR_INVALID_DATA);
      continue;
    }
    if (entryAbsent && completeRegistration(path, *pins)) continue;
    const LSTATUS removed = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND)
      kept(kKeptPendingRegistration, static_cast<std::uint32_t>(removed));
  }
}

}  // namespace

void removePendingRegistrations() { removePending(nullptr); }

void removeLeftovers(const std::wstring& programFiles, const std::wstring& maintenanceRoot,
                     std::span<const std::string_view> pins, HANDLE parent) {
  removeFolders(programFiles, kStagingPrefix, kKeptStagingRoot, parent, anyName);
  removeJournalTemporaries(maintenanceRoot);
  const std::wstring versions = joinPath(maintenanceRoot, kAnchorVersions);
  if (!Detail::absent(versions)) removeFolders(versions, L"", kKeptAnchorCopy, parent, digestName);
  removePending(&pins);
}

std::uint64_t leftoverBytes(const std::wstring& programFiles, const std::wstring& maintenanceRoot) {
  std::uint64_t bytes = 0;
  try {
    bytes = folderBytes(programFiles, kStagingPrefix, anyName);
    if (!Detail::absent(maintenanceRoot)) bytes = Detail::saturatingAdd(bytes, temporaryBytes(maintenanceRoot));
    const std::wstring versions = joinPath(maintenanceRoot, kAnchorVersions);
    if (!Detail::absent(versions)) bytes = Detail::saturatingAdd(bytes, folderBytes(versions, L"", digestName));
  } catch (...) {
    // A folder that cannot be listed now fails the cleanup later; until then it frees nothing.
  }
  return bytes;
}

}  // namespace QuenfoldSetupMaintenance
