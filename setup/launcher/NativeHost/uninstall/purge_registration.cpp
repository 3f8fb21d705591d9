#include "launcher/NativeHost/uninstall/purge_registration.h"

#include <windows.h>
#include <winreg.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupmaintenance.h"
#include "launcher/NativeHost/setupmaintenancecomponents.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenanceregistration.h"
#include "launcher/NativeHost/setupmaintenanceremoval.h"
#include "launcher/NativeHost/uninstall/purge_backend.h"
#include "launcher/NativeHost/uninstall/purge_json_digest.h"
#include "launcher/NativeHost/uninstall/purge_services.h"

namespace QuenfoldFullPurgeNative {

using QuenfoldSetupMaintenance::kRegistrationKey;

namespace {

constexpr DWORD kValueLimit = 256;
constexpr DWORD kValueDataLimit = 1u << 20;
constexpr DWORD kValueNameUnits = 16384;

struct RegistryKey {
  HKEY key = nullptr;
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key != nullptr) RegCloseKey(key);
  }
};

// Opens the registration key; false when it does not exist.
bool openRegistration(REGSAM access, RegistryKey& out) {
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, 0, access | KEY_WOW64_64KEY, &out.key);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  require(status == ERROR_SUCCESS, "Open the uninstall registration for the purge");
  return true;
}

}  // namespace

std::string absentRegistrationDigest() { return jsonDigest(nlohmann::json{{"absent", true}}); }

std::string Backend::registrationDigest() {
  QuenfoldSetupMaintenance::verifyRegistration(pins);
  RegistryKey registration;
  if (!openRegistration(KEY_READ | DELETE, registration)) return absentRegistrationDigest();
  QuenfoldSetupMaintenance::registrationAuthority(registration.key);

  DWORD subkeys = 0;
  const LSTATUS info = RegQueryInfoKeyW(registration.key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  // The registry reports through its result, not the thread's last error.
  if (info != ERROR_SUCCESS) throw PredicateFailure(static_cast<std::uint32_t>(info), std::source_location::current());
  require(subkeys == 0, "Registration without subkeys");

  nlohmann::json values = nlohmann::json::array();
  std::vector<wchar_t> name(kValueNameUnits);
  for (DWORD index = 0;; ++index) {
    DWORD nameUnits = kValueNameUnits;
    DWORD type = 0;
    DWORD size = 0;
    const LSTATUS probe = RegEnumValueW(registration.key, index, name.data(), &nameUnits, nullptr, &type, nullptr, &size);
    if (probe == ERROR_NO_MORE_ITEMS) break;
    // verifyRegistration above has already held the key to its seven exact texts, so only a
    // value changed since then can reach this bound; it keeps such a change from sizing the read.
    require((probe == ERROR_SUCCESS || probe == ERROR_MORE_DATA) && size <= kValueDataLimit && index < kValueLimit,
            "Bounded registration value");
    std::vector<std::uint8_t> data(size, 0);
    nameUnits = kValueNameUnits;
    DWORD read = size;
    require(RegEnumValueW(registration.key, index, name.data(), &nameUnits, nullptr, &type, data.empty() ? nullptr : data.data(),
                          &read) == ERROR_SUCCESS &&
                read == size,
            "Read registration value");
    values.push_back(nlohmann::json::array(
        {utf16Digest(std::wstring_view(name.data(), nameUnits)), type, QuenfoldSetupMaintenance::Detail::hash(data)}));
  }
  return jsonDigest(values);
}

bool Backend::registrationAbsent(const QuenfoldFullPurge::Scope&) {
  RegistryKey registration;
  return !openRegistration(KEY_READ, registration);
}

void admitRegistration(bool absentNow, bool recordedAbsent, bool matchesNow, const QuenfoldFullPurge::Journal& journal) {
  const bool begun = journal.done("registration") || journal.pending == "registration";
  if (absentNow) {
    if (recordedAbsent || begun) return;
    throw QuenfoldFullPurge::Failure("registration-absence-without-intent");
  }
  if (!recordedAbsent && matchesNow && !journal.done("registration")) return;
  throw QuenfoldFullPurge::Failure("registration-substitution");
}

void eraseRegistration(std::span<const std::string_view> pins) {
  QuenfoldSetupMaintenance::verifyRegistration(pins);
  const LSTATUS status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, KEY_WOW64_64KEY, 0);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    QuenfoldSetupMaintenance::Detail::fail("Remove only authenticated machine maintenance registration",
                                           static_cast<std::uint32_t>(status));
  RegistryKey again;
  const LSTATUS reopened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistrationKey, 0, KEY_READ | KEY_WOW64_64KEY, &again.key);
  // Only a key written again between the delete and this open reaches the check: a delete that
  // succeeded leaves nothing to open.
  require(reopened == ERROR_FILE_NOT_FOUND, "Registration gone after its removal");
}

QuenfoldFullPurge::Outcome removeRegistration(std::span<const std::string_view> pins) {
  allServicesGone();
  QuenfoldMachineWriter::requireCurrent();
  allServicesGone();
  eraseRegistration(pins);
  return QuenfoldFullPurge::Outcome::Done;
}

void Backend::admitProduct(const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                           const QuenfoldLauncher::ReleasePolicy& setupPolicy) {
  Root& product = root("product");
  if (product.inventory.empty()) return;
  require(product.retained.has_value(), "Captured product tree held for its admission");
  QuenfoldSetupMaintenance::admitRemoval<QuenfoldSetupMaintenance::ProductionPublisher>(*product.retained, launcherPolicy,
                                                                                        setupPolicy, pins);
  QuenfoldSetupMaintenance::requireComponentContext(*product.retained, QuenfoldSetupMaintenance::Mode::Uninstall,
                                                    QuenfoldSetupComponents::Scope::Base,
                                                    !serviceGone(L"QuenfoldBroker"));
}

}  // namespace QuenfoldFullPurgeNative
