// The sealed purge plan: the initial journal and every root's inventory as one JSON text of up
// to 256 MiB, streamed into DPAPI-protected parts of 8 MiB, each its own private file, and an
// index written last that binds the plan to its initial journal and records each part's sizes
// and digests. A plan counts only when its index exists and the index and every part verify;
// a plan file is only ever created by renaming a fresh file without replacing, never rewritten.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

namespace QuenfoldFullPurgeNative {

inline constexpr std::uint64_t kPlanPartPlain = 8388608;   // plain bytes of every part but the last
inline constexpr std::uint64_t kPlanPartCipher = 8392704;  // a protected part: 8 MiB plus 4 KiB
inline constexpr std::uint64_t kPlanParts = 32;
inline constexpr std::uint64_t kPlanPlain = 268435456;       // the whole plan text
inline constexpr std::uint64_t kPlanIndexPlain = 1044480;    // the index text
inline constexpr std::uint64_t kPlanIndexCipher = 1048576;   // the protected index
inline constexpr const char* kPlanBuildingFile = "scope-building.bin";
inline constexpr const char* kPlanIndexFile = "scope-index.bin";
inline constexpr const char* kPlanPartPrefix = "scope-part-";

// "scope-part-<n>.bin"; n above 31 is refused.
std::string partName(std::uint64_t n);
// True unless the directory's entry `name` is absent.
bool exists(const std::wstring& directory, const std::string& name);
// Exactly 64 characters of 0-9 and a-f.
bool digestText(const std::string& text);

// The plan directory: the uninstall staging folder, private to LocalSystem and Administrators.
struct PlanStorage {
  std::wstring directory;

  // Creates `name` with exactly these bytes through a private temporary file renamed without
  // replacing; an existing name fails and stays as it was.
  void writeNew(const std::string& name, std::span<const std::uint8_t> bytes) const;
  // The whole private, single-stream file, at most `limit` bytes.
  std::vector<std::uint8_t> read(const std::string& name, std::uint64_t limit) const;
  // Every entry whose name begins "scope-part-", whatever follows; more than a plan can hold fail.
  std::set<std::string> partNames() const;
};

// The bounds `save` holds a plan to while it writes the parts. Only tests of those bounds choose
// others; `load` always holds a stored plan to the fixed ones.
struct PlanLimits {
  std::uint64_t partPlain = kPlanPartPlain;
  std::uint64_t partCipher = kPlanPartCipher;
  std::uint64_t parts = kPlanParts;
  std::uint64_t plain = kPlanPlain;
};

template <class Storage>
class ShardedPlan {
 public:
  explicit ShardedPlan(const Storage& storage, const PlanLimits& limits = {}) : storage_(storage), limits_(limits) {}

  // Seals the plan into a fresh directory, then loads it back in full.
  void save(const nlohmann::json& plan);
  // The verified plan.
  nlohmann::json load();
  // The verified plain bytes of the part an index entry names.
  std::vector<std::uint8_t> part(const nlohmann::json& entry);

  // Takes the plan text as it is serialised, one part at a time.
  class Writer : public std::basic_streambuf<char> {
   public:
    Writer(const Storage& storage, const PlanLimits& limits);
    ~Writer() override = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Protects and writes the buffered part, if any, and records its index entry.
    void flushPart();

    nlohmann::json entries = nlohmann::json::array();
    std::uint64_t plainBytes = 0;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* bytes, std::streamsize count) override;

   private:
    const Storage& storage_;
    const PlanLimits& limits_;
    std::vector<std::uint8_t> buffer_;
  };

  // Gives the plan text for parsing, verifying each part again as it is reached.
  class Reader : public std::basic_streambuf<char> {
   public:
    Reader(ShardedPlan& plan, const nlohmann::json& parts) : plan_(plan), parts_(parts) {}
    ~Reader() override = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

   protected:
    int_type underflow() override;

   private:
    ShardedPlan& plan_;
    const nlohmann::json& parts_;
    std::size_t taken_ = 0;
    std::vector<std::uint8_t> current_;
  };

 private:
  const Storage& storage_;
  PlanLimits limits_;
};

extern template class ShardedPlan<PlanStorage>;

}  // namespace QuenfoldFullPurgeNative
