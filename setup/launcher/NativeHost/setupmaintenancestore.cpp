#include "launcher/NativeHost/setupmaintenancestore.h"

#include <openssl/crypto.h>

#include <string_view>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {
using Detail::require;

// The DPAPI entropy of the maintenance journal: 30 ASCII bytes, no terminator. Every journal
// ever saved opens only with this exact value, so changing it orphans interrupted
// transactions; the purge's protected files use a different label so that neither blob can
// be passed off as the other.
constexpr std::string_view kJournalLabel = "Quenfold.MaintenanceJournal.v1";
static_assert(kJournalLabel.size() == 30);

constexpr const wchar_t* kLockSddl = L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FR;;;BA)(A;;FR;;;BU)";

}  // namespace

LocalBlob::~LocalBlob() {
  if (blob.pbData == nullptr) return;
  OPENSSL_cleanse(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
}

bool protectLabelled(std::span<const std::uint8_t> data, bool protect, std::string_view label, LocalBlob& out) {
  // Built at run time into a buffer of its own: DPAPI takes a writable blob.
  std::vector<std::uint8_t> entropyBytes(label.begin(), label.end());
  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<std::uint8_t*>(data.data())};
  DATA_BLOB entropy{static_cast<DWORD>(entropyBytes.size()), entropyBytes.data()};
  return (protect ? CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)
                  : CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) != FALSE;
}

std::vector<std::uint8_t> protect(std::span<const std::uint8_t> data, bool protect) {
  require(data.size() <= kJournalBlobLimit, "Bounded maintenance journal cipher input");
  LocalBlob out;
  if (!protectLabelled(data, protect, kJournalLabel, out)) Detail::fail("SYSTEM maintenance journal authentication", GetLastError());
  require(out.blob.cbData <= kJournalBlobLimit, "Bounded maintenance journal cipher output");
  return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

void save(const std::wstring& root, const Journal& journal) {
  const std::string text = encodeJournal(journal).dump();
  require(text.size() <= kJournalProtectedText, "Journal leaves bounded DPAPI overhead");
  const auto blob =
      protect(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  // A failure before the rename leaves this file behind and the previous journal untouched.
  const auto file = createFile(QuenfoldLauncher::joinPath(root, Detail::guid() + L".tmp"));
  Detail::write(file.get(), blob);
  Detail::rename(file.get(), QuenfoldLauncher::joinPath(root, kJournalFile), true);
}

Journal load(const std::wstring& root) {
  const std::wstring path = QuenfoldLauncher::joinPath(root, kJournalFile);
  const auto file = Detail::open(path, false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  Detail::authority(file.get(), QuenfoldMachineStorage::ObjectRole::SealedFile);
  Detail::streams(path);
  const auto blob = Detail::read(file.get(), kJournalBlobLimit);
  return decodeJournal(protect(blob, false));
}

void clearJournal(const std::wstring& root) {
  const auto file = Detail::open(QuenfoldLauncher::joinPath(root, kJournalFile), false, GENERIC_READ | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE);
  Detail::authority(file.get(), QuenfoldMachineStorage::ObjectRole::SealedFile);
  Detail::remove(file.get());
}

QuenfoldLauncher::Handle operationLock(const std::wstring& root) {
  const QuenfoldSetupStorage::Descriptor descriptor(kLockSddl);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  const std::wstring path = QuenfoldLauncher::joinPath(root, kOperationLockFile);
  QuenfoldLauncher::Handle lock{CreateFileW(Detail::native(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
                                            OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (!lock.valid()) Detail::fail("Exclusive fixed machine maintenance transaction", GetLastError());
  Detail::authority(lock.get(), QuenfoldMachineStorage::ObjectRole::SealedFile);
  require(Detail::length(lock.get()) == 0, "Empty machine maintenance lock");
  Detail::streams(path);
  return lock;
}

}  // namespace QuenfoldSetupMaintenance
