// The maintenance journal's one file and the machine's maintenance lock, both in the
// maintenance root. transaction.bin holds the journal text protected with DPAPI under the
// account that runs the transaction (always LocalSystem), so that no other account can read
// or forge it; a save writes a new temporary file and renames it over the old one, so the file
// always holds one whole journal. operation.lock is an empty file opened without sharing:
// holding its handle is holding the one maintenance transaction of the machine.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/setupmaintenancejournal.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldSetupMaintenance {

inline constexpr std::size_t kJournalBlobLimit = 134217728;           // 128 MiB, both ways
inline constexpr std::size_t kJournalProtectedText = 134217728 - 65536;  // room for DPAPI's overhead
inline constexpr const wchar_t* kJournalFile = L"transaction.bin";
inline constexpr const wchar_t* kOperationLockFile = L"operation.lock";

// Owns the buffer DPAPI allocates: whenever it is released, its bytes are zeroed over their
// full length before LocalFree.
struct LocalBlob {
  DATA_BLOB blob{};
  LocalBlob() = default;
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  ~LocalBlob();
};

// DPAPI protect (true) or unprotect (false) of `data` with `label` as the entropy, no prompt,
// and the calling account's key, into `out`. False when the call failed, with the thread's last
// error left as the call set it.
bool protectLabelled(std::span<const std::uint8_t> data, bool protect, std::string_view label, LocalBlob& out);

// DPAPI protect (true) or unprotect (false) with the journal's label, no prompt, and the
// calling account's key.
std::vector<std::uint8_t> protect(std::span<const std::uint8_t> data, bool protect);
void save(const std::wstring& root, const Journal& journal);
// Callers call it only after finding transaction.bin present.
Journal load(const std::wstring& root);
void clearJournal(const std::wstring& root);
QuenfoldLauncher::Handle operationLock(const std::wstring& root);

}  // namespace QuenfoldSetupMaintenance
