// Signed-release rules: release paths, the JSON field readers, timestamps and the manifest
// verifier. Input is bounded before it is read, the signature is checked before any member
// but "keyId" is interpreted, and each rule refuses at a site of its own.
#include "src/client/launcherrelease.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <new>
#include <cstring>
#include <limits>
#include <memory>
#include <regex>
#include <vector>
#include <string_view>
#include <utility>

#include "src/client/launcherjsondepth.h"
#include "src/client/launchertext.h"

namespace QuenfoldLauncher {

namespace {

// Every byte a release path refuses, looked up once per byte rather than searched.
constexpr std::array<bool, 256> kForbiddenPathCharacters = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = c < 0x20 || c > 0x7E;
  for (const char c : std::string_view("\\:*?\"<>|")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool forbiddenPathCharacter(unsigned char c) { return kForbiddenPathCharacters[c]; }

bool reservedStem(std::string_view stem) {
  return stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" || stem == "conout$";
}

bool numberedDeviceStem(std::string_view stem) {
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

// The member rule over any form of object: `has` answers whether a name is among its
// `size` members. JSON objects and the manifest's file entries both refuse here.
template <class Has>
void requireMembers(bool object, std::size_t size, std::initializer_list<const char*> names, Has has) {
  require(object && size == names.size());
  for (const char* name : names) require(has(name));
}

}  // namespace

void validateReleasePath(const std::string& path) {
  require(!path.empty() && path.size() <= 240 && path.front() != '/');
  for (const char c : path) require(!forbiddenPathCharacter(static_cast<unsigned char>(c)));

  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view component =
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    require(!component.empty() && component != "." && component != ".." && component.back() != '.' &&
            component.back() != ' ' && component.front() != ' ');
    // The path is at most 240 bytes (checked above): its components fold into a buffer.
    char folded[240];
    for (std::size_t i = 0; i < component.size(); ++i) folded[i] = lowerAscii(component[i]);
    const std::string_view lower(folded, component.size());
    const std::string_view stem = lower.substr(0, lower.find('.'));
    require(!reservedStem(stem));
    require(!numberedDeviceStem(stem));
    if (first) require(lower != "user");
    if (slash == std::string::npos) break;
    start = slash + 1;
    first = false;
  }
}

void releaseFields(const nlohmann::json& value, std::initializer_list<const char*> names) {
  requireMembers(value.is_object(), value.size(), names, [&](const char* name) { return value.contains(name); });
}

std::int64_t releaseInteger(const nlohmann::json& value) {
  require(value.is_number_integer());
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    require(unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    return static_cast<std::int64_t>(unsignedValue);
  }
  return value.get<std::int64_t>();
}

std::array<std::int32_t, 3> releaseVersion(const std::string& text) {
  std::array<std::int32_t, 3> version{};
  std::size_t position = 0;
  for (std::size_t i = 0; i < version.size(); ++i) {
    const auto dot = text.find('.', position);
    require(i < 2 ? dot != std::string::npos : dot == std::string::npos);
    const std::string_view component =
        std::string_view(text).substr(position, dot == std::string::npos ? std::string::npos : dot - position);
    require(!component.empty());
    for (const char c : component) require(c >= '0' && c <= '9');
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(component.data(), component.data() + component.size(), value);
    require(error == std::errc{} && end == component.data() + component.size());
    version[i] = value;
    position = dot + 1;
  }
  return version;
}

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::int64_t decimal(const std::ssub_match& match) {
  std::int64_t value = 0;
  for (auto it = match.first; it != match.second; ++it) value = value * 10 + (*it - '0');
  return value;
}

constexpr std::int64_t kFirstInstant = -62135596800;   // 0001-01-01T00:00:00Z
constexpr std::int64_t kLimitInstant = 253402300800;   // 10000-01-01T00:00:00Z

}  // namespace

void validateReleaseTimestamp(const std::string& text) {
  static const std::regex pattern(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,7})?(Z|[+-]\d{2}:\d{2}))", std::regex::ECMAScript);
  std::smatch match;
  require(std::regex_match(text, match, pattern));

  const std::int64_t year = decimal(match[1]), month = decimal(match[2]), day = decimal(match[3]);
  const std::int64_t hour = decimal(match[4]), minute = decimal(match[5]), second = decimal(match[6]);
  require(year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour <= 23 &&
          minute <= 59 && second <= 59);

  std::int64_t offset = 0;
  const std::string zone = match[8].str();
  if (zone != "Z") {
    const std::int64_t hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const std::int64_t minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    require(hours <= 14 && minutes <= 59 && (hours != 14 || minutes == 0));
    offset = (hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
  }

  const std::int64_t days = daysFromCivil(year, month, day);
  const std::int64_t instant = ((days * 24 + hour) * 60 + minute - offset) * 60 + second;
  require(instant >= kFirstInstant && instant < kLimitInstant);
  if (instant == kFirstInstant) {
    const std::string fraction = match[7].str();
    require(fraction.find_first_of("123456789") != std::string::npos);
  }
}

ReleasePolicy::ReleasePolicy(ReleasePolicy&& other) noexcept
    : channel(std::move(other.channel)),
      launcherVersion(std::exchange(other.launcherVersion, {})),
      minimumSequence(std::exchange(other.minimumSequence, 0)),
      keys(std::move(other.keys)) {
  other.channel.clear();
  other.keys.clear();
}

ReleasePolicy& ReleasePolicy::operator=(ReleasePolicy&& other) noexcept {
  if (this != &other) {
    channel = std::move(other.channel);
    launcherVersion = std::exchange(other.launcherVersion, {});
    minimumSequence = std::exchange(other.minimumSequence, 0);
    keys = std::move(other.keys);
    other.channel.clear();
    other.keys.clear();
  }
  return *this;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct OpensslFree {
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

constexpr std::size_t kMaxKeyBytes = 4096;
constexpr std::size_t kMaxDepth = 12;
constexpr std::size_t kMaxFiles = 100000;
constexpr std::size_t kMaxDeletes = 100000;
constexpr std::uint64_t kMaxFileSize = 17179869184ULL;     // 16 GiB
constexpr std::uint64_t kMaxReleaseSize = 274877906944ULL;  // 256 GiB

bool lowerHexDigest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool endsWithExe(std::string_view lowerPath) { return lowerPath.ends_with(".exe"); }

// A set of release paths kept one after another in one buffer, with an open-addressing index
// over them: a manifest's paths cost no allocation each.
class PathSet {
 public:
  void reserve(std::size_t count, std::size_t bytes) {
    items_.reserve(count);
    text_.reserve(bytes);
    std::size_t size = 16;
    while (size < count * 2) size *= 2;
    if (size > index_.size()) rehash(size);
  }

  // Adds a copy of the path; false when it was there already.
  bool insert(std::string_view path) {
    if ((items_.size() + 1) * 2 > index_.size()) rehash(std::max<std::size_t>(16, index_.size() * 2));
    std::uint32_t& slot = index_[find(path)];
    if (slot != 0) return false;
    items_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(path.size())});
    text_.append(path);
    slot = static_cast<std::uint32_t>(items_.size());
    return true;
  }

  bool contains(std::string_view path) const { return !index_.empty() && index_[find(path)] != 0; }

  // The paths in the order they were added.
  std::size_t size() const { return items_.size(); }
  std::string_view operator[](std::size_t i) const { return {text_.data() + items_[i].offset, items_[i].length}; }

 private:
  struct Item {
    std::uint32_t offset, length;
  };

  // The slot holding the path, or the free slot where it would go.
  std::size_t find(std::string_view path) const {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(path) & mask;; i = (i + 1) & mask)
      if (index_[i] == 0 || (*this)[index_[i] - 1] == path) return i;
  }

  void rehash(std::size_t size) {
    index_.assign(size, 0);
    for (std::size_t i = 0; i < items_.size(); ++i) index_[find((*this)[i])] = static_cast<std::uint32_t>(i + 1);
  }

  std::string text_;
  std::vector<Item> items_;
  std::vector<std::uint32_t> index_;  // 1 + the item's position; 0 for a free slot
};

// Whether a folder of the path (its text before one of its '/') is itself in the set.
bool folderIn(std::string_view path, const PathSet& paths) {
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (paths.contains(path.substr(0, slash))) return true;
  return false;
}

// One element of the manifest's "files" as the verifier reads it: the four members of a file
// each in a slot of its own rather than in a JSON object, so that a release of many files
// builds no tree node per member. A string path or digest is kept as text; any other value as
// JSON, which the readers refuse with the library's own type error. Members under other names
// go to `other` (an object, so a repeated name is still refused); an element that is not an
// object is kept whole in `other`.
struct FileEntry {
  using json = nlohmann::json;
  enum Member : std::size_t { Path, Size, Sha256, Critical, kMembers };
  static constexpr std::array<std::string_view, kMembers> kNames = {"path", "size", "sha256", "critical"};

  static std::size_t member(std::string_view name) {
    return static_cast<std::size_t>(std::find(kNames.begin(), kNames.end(), name) - kNames.begin());
  }
  static bool textMember(std::size_t m) { return m == Path || m == Sha256; }

  std::string& text(std::size_t m) { return m == Path ? path : sha256; }

  std::size_t size() const {
    if (!object) return other.size();
    return static_cast<std::size_t>(std::count(present.begin(), present.end(), true)) +
           (other.is_object() ? other.size() : 0);
  }
  bool has(std::string_view name) const {
    const auto m = member(name);
    return m < kMembers ? present[m] : other.is_object() && other.contains(std::string(name));
  }

  // The member read as a string: its text, or the library's type error for any other value.
  std::string takeString(std::size_t m) { return isText[m] ? std::move(text(m)) : values[m].get<std::string>(); }

  bool object = true;
  std::array<bool, kMembers> present{}, isText{};
  std::string path, sha256;
  std::array<json, kMembers> values;
  json other;
};

// Builds the manifest's value from the parser's events, refusing a repeated key in any object;
// the nesting depth is bounded around it (DepthBound). The library's own callback parser
// applies the same rules but rescans a container each time one of its elements ends, which is
// quadratic in the length of "files"; this builder keeps every step constant. With
// `keepFiles`, the elements of the root's "files" array become file entries and the root holds
// an empty array in their place.
class ManifestBuilder {
 public:
  using json = nlohmann::json;

  explicit ManifestBuilder(bool keepFiles) : keepFiles_(keepFiles) {}

  json takeRoot() { return std::move(root_); }
  std::vector<FileEntry> takeFiles() { return std::move(files_); }

  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(json(v)); }
  // Strings are copied rather than moved: the lexer reuses its token buffer, which a move
  // would empty and make grow again character by character for the next string.
  bool string(json::string_t& v) {
    if (inEntry() && FileEntry::textMember(member_)) {
      auto& entry = files_.back();
      entry.text(member_) = v;
      entry.isText[member_] = true;
      return true;
    }
    return value(json(v));
  }
  bool binary(json::binary_t& v) { return value(json(json::binary_t(std::move(v)))); }

  bool start_object(std::size_t) {
    if (!open_.empty() && open_.back().kind == Frame::Files) {
      files_.emplace_back();
      open_.push_back({Frame::Entry, nullptr});
      return true;
    }
    open_.push_back({Frame::Json, place(json::object())});
    return true;
  }
  bool key(json::string_t& name) {
    const bool added = inEntry() ? entryKey(name) : objectKey(name);
    require(added);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* array = place(json::array());
    open_.push_back({array == filesSlot_ ? Frame::Files : Frame::Json, array});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& failure) {
    throw failure;
  }

 private:
  // A JSON container, the root's "files" array, or one of its objects as a file entry.
  enum class Frame : std::uint8_t { Json, Files, Entry };
  struct Open {
    Frame kind;
    json* value;  // the JSON container; none for a file entry
  };

  bool inEntry() const { return !open_.empty() && open_.back().kind == Frame::Entry; }

  bool objectKey(json::string_t& name) {
    auto& object = open_.back().value->get_ref<json::object_t&>();
    const auto [member, added] = object.try_emplace(std::move(name));
    slot_ = &member->second;
    if (keepFiles_ && open_.size() == 1 && member->first == "files") filesSlot_ = slot_;
    return added;
  }

  bool entryKey(json::string_t& name) {
    auto& entry = files_.back();
    member_ = FileEntry::member(name);
    if (member_ < FileEntry::kMembers) {
      slot_ = &entry.values[member_];
      return !std::exchange(entry.present[member_], true);
    }
    if (!entry.other.is_object()) entry.other = json::object();
    const auto [member, added] = entry.other.get_ref<json::object_t&>().try_emplace(std::move(name));
    slot_ = &member->second;
    return added;
  }

  bool value(json&& v) {
    place(std::move(v));
    return true;
  }

  // Stores a value where the parser is; returns where it went.
  json* place(json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    const Open& top = open_.back();
    if (top.kind == Frame::Files) {  // an element of "files" that is not an object
      auto& entry = files_.emplace_back();
      entry.object = false;
      entry.other = std::move(v);
      return &entry.other;
    }
    if (top.kind == Frame::Json && top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool keepFiles_;
  json root_;
  std::vector<FileEntry> files_;
  std::vector<Open> open_;     // the containers open around the parser, innermost last
  json* slot_ = nullptr;       // the member named by the last key
  json* filesSlot_ = nullptr;  // the root's "files" member, when kept as entries
  std::size_t member_ = FileEntry::kMembers;  // the file member named by the last key in an entry
};

void parse(ReleaseBytes manifest, ManifestBuilder& builder) {
  DepthBound bounded(builder, [](std::size_t depth) { require(depth <= kMaxDepth); });
  nlohmann::json::sax_parse(manifest.begin(), manifest.end(), &bounded, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace

nlohmann::json parseReleaseManifest(ReleaseBytes manifest) {
  ManifestBuilder builder(/*keepFiles=*/false);
  parse(manifest, builder);
  return builder.takeRoot();
}

void verifyReleaseSignature(ReleaseBytes manifest, ReleaseBytes signature, const ReleaseKey& key) {
  require(!key.revoked && !key.publicKey.empty() && key.publicKey.size() <= kMaxKeyBytes &&
          signature.size() == kReleaseSignatureBytes);

  const unsigned char* cursor = key.publicKey.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> publicKey(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(key.publicKey.size())));
  char group[80] = {};
  std::size_t groupLength = 0;
  require(publicKey != nullptr && cursor == key.publicKey.data() + key.publicKey.size() &&
          EVP_PKEY_is_a(publicKey.get(), "EC") == 1 &&
          EVP_PKEY_get_group_name(publicKey.get(), group, sizeof(group), &groupLength) == 1 &&
          std::string_view(group, groupLength) == "prime256v1");

  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> ecdsa(ECDSA_SIG_new());
  std::unique_ptr<BIGNUM, BignumFree> r(BN_bin2bn(signature.data(), 32, nullptr));
  std::unique_ptr<BIGNUM, BignumFree> s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  require(ecdsa != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(ecdsa.get(), r.get(), s.get()) == 1);
  r.release();  // owned by the signature object now
  s.release();

  const int length = i2d_ECDSA_SIG(ecdsa.get(), nullptr);
  require(length >= 1);

  std::unique_ptr<unsigned char, OpensslFree> der(static_cast<unsigned char*>(OPENSSL_malloc(length)));
  if (der == nullptr) throw std::bad_alloc();
  unsigned char* out = der.get();
  require(i2d_ECDSA_SIG(ecdsa.get(), &out) == length);

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (context == nullptr) throw std::bad_alloc();
  require(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, publicKey.get()) == 1 &&
          EVP_DigestVerify(context.get(), der.get(), static_cast<std::size_t>(length), manifest.data(),
                           manifest.size()) == 1);
}

VerifiedRelease verifyRelease(ReleaseBytes manifest, ReleaseBytes signature, const ReleasePolicy& policy) {
  require(!manifest.empty() && manifest.size() <= kReleaseManifestMaxBytes &&
          signature.size() == kReleaseSignatureBytes);

  ManifestBuilder builder(/*keepFiles=*/true);
  parse(manifest, builder);
  const nlohmann::json root = builder.takeRoot();
  std::vector<FileEntry> files = builder.takeFiles();  // the elements of "files" when it is an array
  releaseFields(root, {"schemaVersion", "channel", "releaseVersion", "buildId", "releaseSequence", "createdAt",
                       "minimumLauncherVersion", "entrypoint", "keyId", "files", "delete"});

  const auto key = policy.keys.find(root["keyId"].get<std::string>());
  require(key != policy.keys.end());
  verifyReleaseSignature(manifest, signature, key->second);

  const std::int64_t sequence = releaseInteger(root["releaseSequence"]);
  const std::int64_t schema = releaseInteger(root["schemaVersion"]);
  require(schema == 1 && root["channel"].get<std::string>() == policy.channel && sequence > 0 &&
          sequence >= policy.minimumSequence);

  releaseVersion(root["releaseVersion"].get<std::string>());
  require(releaseVersion(root["minimumLauncherVersion"].get<std::string>()) <= policy.launcherVersion);
  validateReleaseTimestamp(root["createdAt"].get<std::string>());

  const std::regex buildIdPattern("[A-Za-z0-9][A-Za-z0-9._-]{0,79}", std::regex::ECMAScript);
  const auto buildId = root["buildId"].get<std::string>();
  require(std::regex_match(buildId, buildIdPattern));

  VerifiedRelease release;
  release.entrypoint = root["entrypoint"].get<std::string>();
  release.buildId = buildId;
  release.releaseSequence = sequence;
  validateReleasePath(release.entrypoint);

  const auto& deletes = root["delete"];
  require(root["files"].is_array() && !files.empty() && files.size() <= kMaxFiles && deletes.is_array() &&
          deletes.size() <= kMaxDeletes);

  std::size_t pathBytes = 0;
  for (const auto& file : files) pathBytes += file.path.size();
  PathSet lowerFiles;
  lowerFiles.reserve(files.size(), pathBytes);
  std::string lower;
  std::uint64_t total = 0;
  bool entrypointFound = false;
  release.files.reserve(files.size());
  for (auto& file : files) {
    requireMembers(file.object, file.size(), {"path", "size", "sha256", "critical"},
                   [&](const char* name) { return file.has(name); });
    auto path = file.takeString(FileEntry::Path);
    const std::int64_t size = releaseInteger(file.values[FileEntry::Size]);
    auto sha256 = file.takeString(FileEntry::Sha256);
    const bool critical = file.values[FileEntry::Critical].get<bool>();
    validateReleasePath(path);

    lower.assign(path);
    for (char& c : lower) c = lowerAscii(c);
    require(lowerFiles.insert(lower) && static_cast<std::uint64_t>(size) <= kMaxFileSize && lowerHexDigest(sha256));
    total += static_cast<std::uint64_t>(size);
    require(total <= kMaxReleaseSize);

    if (path == release.entrypoint && critical && endsWithExe(lower)) entrypointFound = true;
    release.files.push_back(ReleaseFile{std::move(path), size, std::move(sha256), critical});
  }
  require(entrypointFound);

  // No file path may also be a folder of another file. Each folder is checked once, from the
  // deepest: a folder seen before had its own folders checked with it. The folders are kept
  // for the delete rule.
  PathSet folders;
  for (std::size_t i = 0; i < lowerFiles.size(); ++i) {
    const std::string_view path = lowerFiles[i];
    for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/', slash - 1)) {
      const auto folder = path.substr(0, slash);
      if (!folders.insert(folder)) break;
      require(!lowerFiles.contains(folder));
    }
  }

  // A delete path names neither a file, nor a folder holding one, nor anything below one.
  // Something lies below a path exactly when the path is a folder of a file.
  PathSet lowerDeletes;
  for (const auto& entry : deletes) {
    const auto path = entry.get<std::string>();
    validateReleasePath(path);
    lower.assign(path);
    for (char& c : lower) c = lowerAscii(c);
    require(lowerDeletes.insert(lower));
    require(!lowerFiles.contains(lower) && !folders.contains(lower) && !folderIn(lower, lowerFiles));
  }
  return release;
}

}  // namespace QuenfoldLauncher
