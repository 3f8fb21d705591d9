// The purge's protected files in the uninstall staging folder, which only LocalSystem and
// Administrators may use: the DPAPI protection of purge data (journal and plan), new files
// that carry the private descriptor, the exclusive operation lock that admits one purge
// backend per folder, and the journal store whose purge.bin always holds one whole journal.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/NativeHost/setupmaintenancestore.h"
#include "launcher/NativeHost/uninstall/purge_model.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldFullPurgeNative {

inline constexpr std::size_t kPurgeBlobLimit = 67108864;  // 64 MiB, both ways
inline constexpr const wchar_t* kPurgeJournalFile = L"purge.bin";
inline constexpr const wchar_t* kPurgeLockFile = L"operation.lock";
// Owner SYSTEM, protected, full access for SYSTEM and Administrators: what privateAcl accepts.
inline constexpr const wchar_t* kPrivateSddl = L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Zeroes and frees what DPAPI returns, as the maintenance journal's does.
using LocalBlob = QuenfoldSetupMaintenance::LocalBlob;

// DPAPI protect (true) or unprotect (false) under the calling account with the purge's label.
std::vector<std::uint8_t> cipher(std::span<const std::uint8_t> data, bool protect);

// Stored purge files are accepted only with the private descriptor.
struct PrivateAuthority {
  static void inspect(HANDLE object);
};

struct PrivateCreation {
  // A new private file, open for reading, writing and delete; never opens an existing one.
  static QuenfoldLauncher::Handle file(const std::wstring& path);
};

// The directory's exclusive, empty operation.lock, created private when missing.
QuenfoldLauncher::Handle privateOperationLock(const std::wstring& directory);

template <class Authority, class Creation>
struct DurableStore {
  std::wstring directory;
  // Held for the store's lifetime, without delete sharing, so the folder stays where it is.
  QuenfoldLauncher::Handle directoryHandle;

  // Replaces purge.bin with the journal; a failure leaves the previous file as it was.
  void save(const QuenfoldFullPurge::Journal& journal);
  // Empty when purge.bin is absent; a file that does not unprotect, parse and decode fails.
  std::optional<QuenfoldFullPurge::Journal> load();
};

using PrivateStore = DurableStore<PrivateAuthority, PrivateCreation>;

// The staging directory opened privately as the journal store.
std::unique_ptr<PrivateStore> openPrivate(const std::wstring& directory);

}  // namespace QuenfoldFullPurgeNative
