#include "launcher/NativeHost/uninstall/purge_durable_store.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupstorage.h"
#include "launcher/NativeHost/uninstall/purge_journal_codec.h"
#include "launcher/NativeHost/uninstall/purge_private_acl.h"
#include "src/client/launcherjsondepth.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;

// The DPAPI entropy of every purge journal and plan part: 30 ASCII bytes, no terminator.
// Every journal and plan ever saved opens only with this exact value, so changing it strands
// an interrupted purge; it differs from the maintenance journal's label so that neither blob
// can be passed off as the other.
constexpr std::string_view kPurgeLabel = "Quenfold.FullPurgeProtected.v1";
static_assert(kPurgeLabel.size() == 30);

// A journal's deepest values are the members of an object or service record (journal, array,
// record: depth 3). The rest is margin.
constexpr std::size_t kJournalDepth = 8;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::uint8_t> cipher(std::span<const std::uint8_t> data, bool protect) {
  Detail::require(data.size() <= kPurgeBlobLimit, "Bounded purge journal");
  LocalBlob out;
  if (!QuenfoldSetupMaintenance::protectLabelled(data, protect, kPurgeLabel, out))
    Detail::fail("Purge journal DPAPI authentication", GetLastError());
  Detail::require(out.blob.cbData <= kPurgeBlobLimit, "Bounded encrypted purge journal");
  return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

void PrivateAuthority::inspect(HANDLE object) { PurgeCustody::privateAcl(object); }

QuenfoldLauncher::Handle PrivateCreation::file(const std::wstring& path) {
  const QuenfoldSetupStorage::Descriptor descriptor(kPrivateSddl);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  QuenfoldLauncher::Handle file{CreateFileW(Detail::native(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                            FILE_SHARE_READ, &attributes, CREATE_NEW,
                                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!file.valid()) throw PredicateFailure(GetLastError(), std::source_location::current());
  PurgeCustody::privateAcl(file.get());
  return file;
}

QuenfoldLauncher::Handle privateOperationLock(const std::wstring& directory) {
  const QuenfoldSetupStorage::Descriptor descriptor(kPrivateSddl);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  const std::wstring path = QuenfoldLauncher::joinPath(directory, kPurgeLockFile);
  QuenfoldLauncher::Handle lock{CreateFileW(Detail::native(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
                                            OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (!lock.valid()) throw PredicateFailure(GetLastError(), std::source_location::current());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(lock.get(), &info)) throw PredicateFailure(GetLastError(), std::source_location::current());
  require((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
              info.nNumberOfLinks == 1 && Detail::length(lock.get()) == 0,
          "Empty single-link purge operation lock");
  PurgeCustody::privateAcl(lock.get());
  Detail::streams(path);
  return lock;
}

std::unique_ptr<PrivateStore> openPrivate(const std::wstring& directory) {
  auto handle = Detail::open(directory, true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  PurgeCustody::privateAcl(handle.get());
  Detail::streams(directory);
  return std::unique_ptr<PrivateStore>(new PrivateStore{directory, std::move(handle)});
}

template <class Authority, class Creation>
void DurableStore<Authority, Creation>::save(const QuenfoldFullPurge::Journal& journal) {
  const std::string text = QuenfoldFullPurge::encode(journal).dump();
  const auto blob = cipher(bytesOf(text), true);
  // A failure from here to the rename leaves this file behind and purge.bin untouched.
  const auto file = Creation::file(QuenfoldLauncher::joinPath(directory, Detail::guid() + L".tmp"));
  Authority::inspect(file.get());
  Detail::write(file.get(), blob);
  Detail::rename(file.get(), QuenfoldLauncher::joinPath(directory, kPurgeJournalFile), true);
  if (!FlushFileBuffers(file.get())) Detail::fail("Flush renamed purge journal", GetLastError());
}

template <class Authority, class Creation>
std::optional<QuenfoldFullPurge::Journal> DurableStore<Authority, Creation>::load() {
  const std::wstring path = QuenfoldLauncher::joinPath(directory, kPurgeJournalFile);
  if (Detail::absent(path)) return std::nullopt;
  const auto file = Detail::open(path, false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  Authority::inspect(file.get());
  Detail::streams(path);
  const auto blob = Detail::read(file.get(), kPurgeBlobLimit);
  const auto plain = cipher(blob, false);
  return QuenfoldFullPurge::decode(QuenfoldLauncher::parseBoundedJson(
      plain, [](std::size_t depth) { Detail::require(depth <= kJournalDepth, "Bounded purge journal depth"); }));
}

template struct DurableStore<PrivateAuthority, PrivateCreation>;

}  // namespace QuenfoldFullPurgeNative
