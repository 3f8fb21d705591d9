#include "launcher/NativeHost/setupmaintenanceregistration.h"

#include <windows.h>
#include <aclapi.h>
#include <winver.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupholders.h"
#include "launcher/NativeHost/setupmaintenanceanchor.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenanceleftovers.h"
#include "launcher/NativeHost/setupprogress.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {
using Detail::require;

constexpr REGSAM kWriteAccess = KEY_READ | KEY_WOW64_64KEY | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
// Rights that change a key: DELETE, WRITE_DAC, WRITE_OWNER, KEY_SET_VALUE, KEY_CREATE_SUB_KEY.
constexpr ACCESS_MASK kKeyWriteRights = 0xD0006;
// A value's text may hold at most 32768 UTF-16 units with its terminator (65536 bytes on
// Windows); sizes are counted in wchar_t here as Windows counts them in 2-byte units.
constexpr DWORD kTextUnitLimit = 32768;
constexpr std::size_t kValueCount = 7;
// Entries written by the first release carried the fixed text "1.0.0"; they stay valid while
// the anchor is one of the versions that wrote it.
constexpr FileVersion kLegacyVersionCeiling{1, 1, 0, 32};

std::wstring installLocation() { return QuenfoldLauncher::joinPath(Detail::programFiles(), L"Quenfold"); }
std::wstring uninstallCommand(const std::wstring& anchor) { return L"\"" + anchor + L"\" --uninstall"; }
std::wstring iconReference(const std::wstring& anchor) { return anchor + L",0"; }

bool localSystem(PSID sid) { return IsWellKnownSid(sid, WinLocalSystemSid) != FALSE; }
}  // namespace

FileVersion readVersion(const std::wstring& executable) {
  const std::wstring path = Detail::native(executable);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size < 1 || size > 1048576) throw std::runtime_error("Maintenance version size");
  std::vector<std::uint8_t> block(size, 0);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) throw std::runtime_error("Maintenance version read");
  void* value = nullptr;
  UINT length = 0;
  const auto* begin = block.data();
  if (!VerQueryValueW(block.data(), L"\\", &value, &length) || value == nullptr || length < sizeof(VS_FIXEDFILEINFO) ||
      static_cast<const std::uint8_t*>(value) < begin ||
      static_cast<const std::uint8_t*>(value) + sizeof(VS_FIXEDFILEINFO) > begin + block.size())
    throw std::runtime_error("Maintenance fixed version");
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (fixed->dwSignature != 0xFEEF04BD) throw std::runtime_error("Maintenance fixed version");
  return FileVersion{fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16,
                     fixed->dwFileVersionLS & 0xFFFF};
}

std::wstring formatVersion(const FileVersion& version) {
  std::wstring text;
  for (std::size_t i = 0; i < version.size(); ++i) text += (i == 0 ? L"" : L".") + std::to_wstring(version[i]);
  return text;
}

std::wstring registryText(HKEY key, const std::wstring& valueName) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  const LSTATUS probed = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size);
  require(probed == ERROR_SUCCESS && type == REG_SZ && size % sizeof(wchar_t) == 0 && size >= sizeof(wchar_t) &&
              size <= kTextUnitLimit * sizeof(wchar_t),
          "Maintenance registration text type/bound");
  std::vector<wchar_t> text(size / sizeof(wchar_t), L'\0');
  DWORD read = size;
  type = REG_NONE;
  const LSTATUS queried =
      RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &read);
  require(queried == ERROR_SUCCESS && type == REG_SZ && text.back() == L'\0' &&
              std::find(text.begin(), text.end() - 1, L'\0') == text.end() - 1,
          "Maintenance registration canonical text");
  return std::wstring(text.data(), text.size() - 1);
}

void registrationAuthority(HKEY key) {
  constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  const LSTATUS probed = RegGetKeySecurity(key, kParts, nullptr, &size);
  require(probed == ERROR_INSUFFICIENT_BUFFER && size >= 1 && size <= 65536, "Maintenance registration descriptor bound");
  std::vector<std::uint8_t> bytes(size, 0);
  require(RegGetKeySecurity(key, kParts, bytes.data(), &size) == ERROR_SUCCESS, "Read maintenance registration authority");
  const PSECURITY_DESCRIPTOR descriptor = bytes.data();

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  BOOL present = FALSE;
  BOOL daclDefaulted = FALSE;
  PACL dacl = nullptr;
  require(GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0 &&
              GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) && owner != nullptr && localSystem(owner) &&
              GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted) && present && dacl != nullptr &&
              IsValidAcl(dacl),
          "SYSTEM-owned protected maintenance registration");

  GENERIC_MAPPING mapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    LPVOID ace = nullptr;
    require(GetAce(dacl, index, &ace) && ace != nullptr, "Read maintenance registration ACE");
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    require(header->AceType == ACCESS_ALLOWED_ACE_TYPE && header->AceSize >= 16, "Maintenance registration simple ACE");
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const auto* sidBytes = static_cast<const std::uint8_t*>(ace) + 8;
    const std::size_t sidLength = 8 + 4 * static_cast<std::size_t>(sidBytes[1]);
    PSID sid = const_cast<std::uint8_t*>(sidBytes);
    require(sidLength <= static_cast<std::size_t>(header->AceSize) - 8 && IsValidSid(sid),
            "Bounded maintenance registration SID");
    ACCESS_MASK mask = allowed->Mask;
    MapGenericMask(&mask, &mapping);
    require((mask & kKeyWriteRights) == 0 || localSystem(sid), "Only SYSTEM writes maintenance registration");
  }
}

namespace {

// Everything the entry must be, read from an open key: the same for the entry and for a pending
// key that is to stand in for it.
void verifyEntry(HKEY key, std::span<const std::string_view> pins) {
  registrationAuthority(key);

  DWORD subkeys = 0;
  DWORD values = 0;
  require(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                           nullptr, nullptr) == ERROR_SUCCESS &&
              subkeys == 0 && values == kValueCount,
          "Exact machine maintenance registration shape");
  require(registryText(key, L"DisplayName") == L"Quenfold" && registryText(key, L"Publisher") == L"Quenfold" &&
              QuenfoldSetupStorage::equalPath(registryText(key, L"InstallLocation"), installLocation()),
          "Owned machine maintenance registration");

  const std::wstring anchor = registryText(key, L"QuenfoldMaintenancePath");
  verifyAnchor(anchor, pins);
  const FileVersion version = readVersion(anchor);
  const std::wstring displayed = registryText(key, L"DisplayVersion");
  require(registryText(key, L"UninstallString") == uninstallCommand(anchor) &&
              registryText(key, L"DisplayIcon") == iconReference(anchor) &&
              (displayed == formatVersion(version) || (displayed == L"1.0.0" && version <= kLegacyVersionCeiling)),
          "Exact registered maintenance commands");
}

}  // namespace

void verifyRegistration(std::span<const std::string_view> pins) {
  const PhaseScope phase(L"registration-verify");
  HKEY opened = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, 0, KEY_READ | KEY_WOW64_64KEY, &opened);
  const RegistryKey key{status == ERROR_SUCCESS ? opened : nullptr};
  if (status == ERROR_FILE_NOT_FOUND) return;
  require(status == ERROR_SUCCESS, "Read existing machine maintenance registration");
  verifyEntry(key.get(), pins);
}

bool completeRegistration(const std::wstring& path, std::span<const std::string_view> pins) {
  HKEY opened = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened);
  const RegistryKey key{status == ERROR_SUCCESS ? opened : nullptr};
  if (status != ERROR_SUCCESS) return false;
  try {
    verifyEntry(key.get(), pins);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void registerAnchor(const std::wstring& anchor, std::span<const std::string_view> pins) {
  Detail::registerAnchor(anchor, pins, nullptr);
}

void Detail::registerAnchor(const std::wstring& anchor, std::span<const std::string_view> pins,
                            void (*beforePublish)()) {
  const PhaseScope phase(L"registration-write");
  verifyRegistration(pins);
  verifyAnchor(anchor, pins);
  // Keys a killed write left behind go first, so that a rerun leaves none beside the entry.
  removePendingRegistrations();
  const QuenfoldSetupStorage::Descriptor descriptor(kRegistrationSddl);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  // Every write draws a new pending name: a key left by a failed write is never reused.
  const std::wstring pending = kPendingRegistrationPrefix + Detail::guid();

  HKEY created = nullptr;
  DWORD disposition = 0;
  const LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, QuenfoldLauncher::joinPath(kUninstallParent, pending).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, kWriteAccess, &attributes, &created, &disposition);
  const RegistryKey key{status == ERROR_SUCCESS ? created : nullptr};
  require(status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY, "Create machine maintenance registration");
  registrationAuthority(key.get());

  const std::pair<const wchar_t*, std::wstring> values[] = {
      {L"DisplayName", L"Quenfold"},
      {L"Publisher", L"Quenfold"},
      {L"DisplayVersion", formatVersion(readVersion(anchor))},
      {L"InstallLocation", installLocation()},
      {L"QuenfoldMaintenancePath", anchor},
      {L"UninstallString", uninstallCommand(anchor)},
      {L"DisplayIcon", iconReference(anchor)},
  };
  static_assert(std::size(values) == kValueCount);
  bool written = true;
  for (const auto& [name, text] : values)
    written = written && RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  require(written, "Write fixed machine maintenance registration");
  require(RegFlushKey(key.get()) == ERROR_SUCCESS, "Flush machine maintenance registration");

  // The entry about to be replaced must still be valid.
  verifyRegistration(pins);
  const LSTATUS retired = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, KEY_WOW64_64KEY, 0);
  require(retired == ERROR_SUCCESS || retired == ERROR_FILE_NOT_FOUND, "Retire exact old maintenance registration");
  HKEY parentKey = nullptr;
  const LSTATUS parentStatus = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallParent, 0, kWriteAccess, &parentKey);
  const RegistryKey parent{parentStatus == ERROR_SUCCESS ? parentKey : nullptr};
  require(parentStatus == ERROR_SUCCESS, "Open fixed registration parent");
  if (beforePublish != nullptr) beforePublish();
  require(RegRenameKey(parent.get(), pending.c_str(), kRegistrationName) == ERROR_SUCCESS,
          "Publish complete maintenance registration");
}

}  // namespace QuenfoldSetupMaintenance
