#include "launcher/NativeHost/uninstall/purge_sharded_plan.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <istream>
#include <ostream>
#include <system_error>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/uninstall/purge_durable_store.h"
#include "launcher/NativeHost/uninstall/purge_private_acl.h"
#include "src/client/launcherjsondepth.h"
#include "src/client/launchertext.h"

namespace QuenfoldFullPurgeNative {
namespace {
namespace Detail = QuenfoldSetupMaintenance::Detail;
using nlohmann::json;

std::wstring pathOf(const std::wstring& directory, const std::string& name) {
  return QuenfoldLauncher::joinPath(directory, QuenfoldLauncher::widen(name));
}

// A failure of the listing itself is a file-system error, not a verdict on the plan.
[[noreturn]] void failListing(const char* what, DWORD error) {
  throw std::filesystem::filesystem_error(what, std::error_code(static_cast<int>(error), std::system_category()));
}

// The deepest values of a plan are the elements of an inventory record (plan, "roots", the
// inventory, the record) and the members of a journal object (plan, "initialJournal",
// "objects", the object); the index's binding holds the same journal one level down: depth 4
// in both documents. The rest is margin.
constexpr std::size_t kPlanDepth = 8;

bool unsignedAtMost(const json& value, std::uint64_t low, std::uint64_t high) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() >= low && value.get<std::uint64_t>() <= high;
}

}  // namespace

std::string partName(std::uint64_t n) {
  require(n < kPlanParts, "Bounded plan part ordinal");
  return kPlanPartPrefix + std::to_string(n) + ".bin";
}

bool exists(const std::wstring& directory, const std::string& name) { return !Detail::absent(pathOf(directory, name)); }

bool digestText(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void PlanStorage::writeNew(const std::string& name, std::span<const std::uint8_t> bytes) const {
  const auto file = PrivateCreation::file(QuenfoldLauncher::joinPath(directory, Detail::guid() + L".tmp"));
  Detail::write(file.get(), bytes);
  Detail::rename(file.get(), pathOf(directory, name), false);
  if (!FlushFileBuffers(file.get())) throw PredicateFailure(GetLastError(), std::source_location::current());
}

std::vector<std::uint8_t> PlanStorage::read(const std::string& name, std::uint64_t limit) const {
  const std::wstring path = pathOf(directory, name);
  const auto file = Detail::open(path, false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  PurgeCustody::privateAcl(file.get());
  Detail::streams(path);
  return Detail::read(file.get(), limit);
}

std::set<std::string> PlanStorage::partNames() const {
  std::set<std::string> names;
  WIN32_FIND_DATAW found{};
  const QuenfoldLauncher::FindHandle search{
      FindFirstFileW(QuenfoldLauncher::joinPath(Detail::native(directory), L"*").c_str(), &found)};
  if (!search.valid()) failListing("Open plan directory listing", GetLastError());
  for (;;) {
    const std::string name = QuenfoldSetupMaintenance::Detail::narrowName(found.cFileName);
    if (name.starts_with(kPlanPartPrefix)) {
      names.insert(name);
      require(names.size() <= kPlanParts, "Bounded plan part names");
    }
    if (!FindNextFileW(search.get(), &found)) break;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) failListing("Advance plan directory listing", error);
  return names;
}

template <class Storage>
ShardedPlan<Storage>::Writer::Writer(const Storage& storage, const PlanLimits& limits) : storage_(storage), limits_(limits) {
  buffer_.reserve(limits_.partPlain);
}

template <class Storage>
typename ShardedPlan<Storage>::Writer::int_type ShardedPlan<Storage>::Writer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
  const char byte = traits_type::to_char_type(c);
  xsputn(&byte, 1);
  return c;
}

template <class Storage>
std::streamsize ShardedPlan<Storage>::Writer::xsputn(const char* bytes, std::streamsize count) {
  std::streamsize done = 0;
  while (done < count) {
    const auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(count - done), limits_.partPlain - buffer_.size());
    buffer_.insert(buffer_.end(), bytes + done, bytes + done + take);
    done += static_cast<std::streamsize>(take);
    if (buffer_.size() == limits_.partPlain) flushPart();
  }
  return count;
}

template <class Storage>
void ShardedPlan<Storage>::Writer::flushPart() {
  if (buffer_.empty()) return;
  require(entries.size() < limits_.parts && plainBytes + buffer_.size() <= limits_.plain, "Bounded plan parts");
  const auto protectedBytes = cipher(buffer_, true);
  require(protectedBytes.size() <= limits_.partCipher, "Bounded protected plan part");
  storage_.writeNew(partName(entries.size()), protectedBytes);
  entries.push_back({{"ordinal", entries.size()},
                     {"plainBytes", buffer_.size()},
                     {"cipherBytes", protectedBytes.size()},
                     {"plainHash", Detail::hash(buffer_)},
                     {"cipherHash", Detail::hash(protectedBytes)}});
  plainBytes += buffer_.size();
  buffer_.clear();
}

template <class Storage>
typename ShardedPlan<Storage>::Reader::int_type ShardedPlan<Storage>::Reader::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (taken_ >= parts_.size()) return traits_type::eof();
  current_ = plan_.part(parts_[taken_++]);
  char* begin = reinterpret_cast<char*>(current_.data());
  setg(begin, begin, begin + current_.size());
  return traits_type::to_int_type(*gptr());
}

template <class Storage>
std::vector<std::uint8_t> ShardedPlan<Storage>::part(const json& entry) {
  const auto bytes = storage_.read(partName(entry.at("ordinal").template get<std::uint64_t>()), kPlanPartCipher);
  require(entry.at("cipherBytes") == bytes.size() && entry.at("cipherHash") == Detail::hash(bytes), "Plan part file verifies");
  auto plain = cipher(bytes, false);
  require(entry.at("plainBytes") == plain.size() && entry.at("plainHash") == Detail::hash(plain), "Plan part content verifies");
  return plain;
}

template <class Storage>
void ShardedPlan<Storage>::save(const json& plan) {
  const std::wstring& directory = storage_.directory;
  require(!exists(directory, kPlanIndexFile) && !exists(directory, kPlanBuildingFile) && storage_.partNames().empty(),
          "Fresh plan directory");
  const std::uint8_t building = 0x03;
  storage_.writeNew(kPlanBuildingFile, cipher(std::span<const std::uint8_t>(&building, 1), true));

  Writer writer(storage_, limits_);
  {
    std::ostream out(&writer);
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out << plan;
  }
  writer.flushPart();

  const json index = {{"schema", 3}, {"binding", plan.at("initialJournal")}, {"parts", writer.entries}, {"totalBytes", writer.plainBytes}};
  for (const json& entry : writer.entries) part(entry);
  const std::string text = index.dump();
  require(text.size() <= kPlanIndexPlain, "Bounded plan index");
  const auto protectedIndex = cipher(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  require(protectedIndex.size() <= kPlanIndexCipher, "Bounded protected plan index");
  storage_.writeNew(kPlanIndexFile, protectedIndex);
  load();
}

template <class Storage>
json ShardedPlan<Storage>::load() {
  const auto indexText = cipher(storage_.read(kPlanIndexFile, kPlanIndexCipher), false);
  require(indexText.size() <= kPlanIndexPlain, "Bounded plain plan index");
  const json index = QuenfoldLauncher::parseBoundedJson(
      indexText, [](std::size_t depth) { require(depth <= kPlanDepth, "Bounded plan index depth"); });
  require(index.is_object() && index.size() == 4 && index.contains("schema") && index["schema"] == 3, "Plan index schema 3");
  const json& parts = index.at("parts");
  require(parts.is_array() && !parts.empty() && parts.size() <= kPlanParts, "Plan index parts");
  const auto names = storage_.partNames();
  require(names.size() == parts.size(), "Plan part files match the index");
  for (std::size_t i = 0; i < parts.size(); ++i) require(names.contains(partName(i)), "Plan part file present");

  std::uint64_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const json& entry = parts[i];
    const bool last = i + 1 == parts.size();
    require(entry.is_object() && entry.size() == 5 && entry.contains("ordinal") && entry["ordinal"] == i,
            "Plan index entry in order");
    const json& plainBytes = entry.at("plainBytes");
    require(unsignedAtMost(plainBytes, last ? 1 : kPlanPartPlain, kPlanPartPlain), "Plan part plain size");
    require(unsignedAtMost(entry.at("cipherBytes"), 1, kPlanPartCipher), "Plan part protected size");
    require(entry.at("plainHash").is_string() && digestText(entry["plainHash"].get<std::string>()) &&
                entry.at("cipherHash").is_string() && digestText(entry["cipherHash"].get<std::string>()),
            "Plan part digests");
    require(total + plainBytes.get<std::uint64_t>() <= kPlanPlain, "Bounded plan text");
    total += plainBytes.get<std::uint64_t>();
    part(entry);
  }
  require(index.at("totalBytes") == total, "Plan index total");

  Reader reader(*this, parts);
  std::istream in(&reader);
  in.exceptions(std::ios::badbit);
  json plan =
      QuenfoldLauncher::parseBoundedJson(in, [](std::size_t depth) { require(depth <= kPlanDepth, "Bounded plan depth"); });
  require(plan.is_object() && plan.size() == 2 && plan.contains("initialJournal") && plan["initialJournal"] == index.at("binding"),
          "Plan bound to its initial journal");
  return plan;
}

template class ShardedPlan<PlanStorage>;

}  // namespace QuenfoldFullPurgeNative
