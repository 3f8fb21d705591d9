// Protected installation state: the envelope, its Base64, the entropy that binds a state file
// to its root and name, DPAPI, the plaintext header and the install-state record. Every input
// is bounded before it is parsed; the entropy and the plaintext are wiped once used.
#include "launcher/MachineBroker/storage.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <source_location>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcherfailure.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldBroker {
namespace {

// A refused rule: the check's text documents it here; the failure keeps only the site.
void require(bool condition, const char* /*check*/,
             const std::source_location& location = std::source_location::current()) {
  if (!condition) throw QuenfoldLauncher::ReleasePredicateFailure(location);
}

constexpr std::string_view kHeader("QUENFOLD-INSTALL-STATE-1\0", 25);
constexpr std::size_t kRecordLimit = 4096;

struct FileKind {
  std::string_view name;
  std::size_t plaintextLimit;  // header included
};
constexpr FileKind kFileKinds[] = {
    {"current.json", kHeader.size() + kRecordLimit},
    {"initial-install.json", kHeader.size() + kRecordLimit},
    {"staging-intent.json", kHeader.size() + 0x1800000},
};
constexpr std::uint64_t kEnvelopeLimit = 0x4000;
constexpr std::uint64_t kStagingEnvelopeLimit = 0x2400000;
constexpr DWORD kPathBuffer = 0x8000;

const FileKind* fileKind(std::string_view name) {
  for (const auto& kind : kFileKinds)
    if (kind.name == name) return &kind;
  return nullptr;
}

nlohmann::json flatJson(std::span<const std::uint8_t> text, std::uint64_t limit) {
  require(!text.empty(), "Non-empty flat JSON");
  require(text.size() <= limit, "Flat JSON size bound");
  std::set<std::string> keys;
  const auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    require(depth <= 1, "Flat JSON members only");
    if (event == nlohmann::json::parse_event_t::key) {
      const bool fresh = keys.insert(parsed.get<std::string>()).second;
      require(fresh, "Unique flat JSON key");
    }
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
  require(value.is_object(), "Flat JSON object");
  return value;
}

std::vector<std::uint8_t> base64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/' || c == '=';
    require(alphabet, "Base64 alphabet");
    compact += c;
  }
  require(!compact.empty() && compact.size() % 4 == 0, "Base64 length");
  const std::size_t fill = compact.ends_with("==") ? 2 : compact.ends_with("=") ? 1 : 0;
  require(compact.find('=') >= compact.size() - fill, "Base64 fill at the end only");
  std::vector<std::uint8_t> bytes(compact.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                      static_cast<int>(compact.size()));
  require(decoded >= 0 && static_cast<std::size_t>(decoded) == bytes.size(), "Base64 decoding");
  bytes.resize(bytes.size() - fill);
  return bytes;
}

// icu.dll's casing entry point, loaded once per process and freed at exit.
using UpperFunction = std::int32_t (*)(std::int32_t);

struct LibraryFree {
  void operator()(HMODULE library) const noexcept { FreeLibrary(library); }
};
using Library = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFree>;

struct Casing {
  Library library;
  UpperFunction upper = nullptr;
};

Casing loadCasing() {
  Library library{LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)};
  if (!library) failWin32("Load Windows invariant Unicode casing", GetLastError());
  const FARPROC address = GetProcAddress(library.get(), "u_toupper");
  // A library without the entry point is freed again (by the holder) and the next call retries.
  if (address == nullptr) failWin32("Resolve Windows Unicode casing", GetLastError());
  return {std::move(library), reinterpret_cast<UpperFunction>(reinterpret_cast<void*>(address))};
}

// A failed load throws out of the initialisation, so the next call loads again.
UpperFunction upperCase() {
  static const Casing casing = loadCasing();
  return casing.upper;
}

bool highSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool lowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The DPAPI plaintext: wiped and released on every path.
struct Plaintext {
  DATA_BLOB blob{};
  Plaintext() = default;
  Plaintext(const Plaintext&) = delete;
  Plaintext& operator=(const Plaintext&) = delete;
  ~Plaintext() {
    if (blob.pbData == nullptr) return;
    OPENSSL_cleanse(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

bool versionId(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

namespace Detail {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  const bool digested = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1;
  require(digested && length == 32, "SHA-256 of 32 bytes");
  return digest;
}

std::wstring invariantUpper(std::wstring text) {
  const UpperFunction upper = upperCase();
  for (std::size_t i = 0; i < text.size();) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    require(!lowSurrogate(unit), "Paired low surrogate");
    const bool pair = highSurrogate(unit);
    const bool paired = pair && i + 1 < text.size() && lowSurrogate(static_cast<std::uint32_t>(text[i + 1]));
    if (pair) require(paired, "Paired high surrogate");
    // Where wide characters hold whole code points, one unit can hold a supplementary one.
    const std::uint32_t codePoint =
        pair ? 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00) : unit;
    if (codePoint != 0x131) {
      const auto mapped = static_cast<std::uint32_t>(upper(static_cast<std::int32_t>(codePoint)));
      require(mapped <= 0x10FFFF && (mapped > 0xFFFF) == (codePoint > 0xFFFF), "Same-width invariant casing");
      if (pair) {
        text[i] = static_cast<wchar_t>(0xD800 + ((mapped - 0x10000) >> 10));
        text[i + 1] = static_cast<wchar_t>(0xDC00 + ((mapped - 0x10000) & 0x3FF));
      } else {
        text[i] = static_cast<wchar_t>(mapped);
      }
    }
    i += pair ? 2 : 1;
  }
  return text;
}

std::array<std::uint8_t, 32> installationStateEntropy(const std::wstring& root, std::string_view name) {
  require(fileKind(name) != nullptr, "Installation state file name");
  std::wstring path = root;
  std::replace(path.begin(), path.end(), L'/', L'\\');
  const bool driveAbsolute = path.size() >= 4 && path[1] == L':' && path[2] == L'\\';
  require(driveAbsolute && path.find(L'\0') == std::wstring::npos, "Drive-absolute installation root");

  std::vector<wchar_t> buffer(kPathBuffer);
  const DWORD length = GetFullPathNameW(path.c_str(), kPathBuffer, buffer.data(), nullptr);
  if (length == 0 || length >= kPathBuffer) failWin32("Canonical installation root", GetLastError());
  std::wstring canonical(buffer.data(), length);
  if (canonical.size() > 3 && canonical.back() == L'\\') canonical.pop_back();
  canonical = invariantUpper(std::move(canonical));

  const int wide = static_cast<int>(canonical.size());
  const DWORD strict = WC_ERR_INVALID_CHARS;
  const int size = WideCharToMultiByte(CP_UTF8, strict, canonical.c_str(), wide, nullptr, 0, nullptr, nullptr);
  if (size < 1) failWin32("Installation root UTF-8 length", GetLastError());
  std::string utf8(static_cast<std::size_t>(size), '\0');
  const int converted = WideCharToMultiByte(CP_UTF8, strict, canonical.c_str(), wide, utf8.data(), size, nullptr, nullptr);
  if (converted != size) failWin32("Installation root UTF-8 conversion", GetLastError());

  const auto label = installationStateLabel();
  std::vector<std::uint8_t> material(label.begin(), label.end());
  material.insert(material.end(), utf8.begin(), utf8.end());
  material.push_back(0);
  material.insert(material.end(), name.begin(), name.end());
  return sha256(material);
}

}  // namespace Detail

std::vector<std::uint8_t> decodeMachineProtectedState(std::span<const std::uint8_t> envelope, const std::wstring& root,
                                                      std::string_view name) {
  const auto document = flatJson(envelope, name == "staging-intent.json" ? kStagingEnvelopeLimit : kEnvelopeLimit);
  QuenfoldLauncher::releaseFields(document, {"SchemaVersion", "ProtectedData"});
  require(QuenfoldLauncher::releaseInteger(document["SchemaVersion"]) == 1, "Envelope schema version");
  auto blob = base64(document["ProtectedData"].get<std::string>());

  auto entropy = Detail::installationStateEntropy(root, name);
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB salt{static_cast<DWORD>(entropy.size()), entropy.data()};
  Plaintext plaintext;
  const BOOL opened =
      CryptUnprotectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plaintext.blob);
  const DWORD error = GetLastError();
  OPENSSL_cleanse(entropy.data(), entropy.size());
  if (!opened) failWin32("Current-user installation state authentication", error);

  const std::size_t size = plaintext.blob.cbData;
  require(size >= kHeader.size(), "Installation state header present");
  require(size <= fileKind(name)->plaintextLimit, "Installation state plaintext bound");
  const auto* bytes = plaintext.blob.pbData;
  const bool header = std::memcmp(bytes, kHeader.data(), kHeader.size()) == 0;
  require(header, "Installation state header");
  return std::vector<std::uint8_t>(bytes + kHeader.size(), bytes + size);
}

MachineInstallState parseMachineInstallState(std::span<const std::uint8_t> payload) {
  const auto record = flatJson(payload, kRecordLimit);
  static const std::set<std::string> kKeys = {"schemaVersion", "active", "highest", "previous", "pendingConfirmation"};
  for (const auto& member : record.items()) require(kKeys.count(member.key()) == 1, "Install-state member");
  require(QuenfoldLauncher::releaseInteger(record.at("schemaVersion")) == 1, "Install-state schema version");
  MachineInstallState state;
  state.active = record.at("active").get<std::string>();
  state.highest = record.at("highest").get<std::string>();
  require(versionId(state.active) && versionId(state.highest), "Active and highest version ids");
  if (record.contains("previous") && !record["previous"].is_null()) {
    state.previous = record["previous"].get<std::string>();
    require(versionId(*state.previous), "Previous version id");
  }
  if (record.contains("pendingConfirmation") && !record["pendingConfirmation"].is_null())
    throw std::runtime_error("Installation has unconfirmed update; writer recovery required");
  return state;
}

MachineInstallState decodeMachineInstallState(std::span<const std::uint8_t> envelope, const std::wstring& root) {
  return parseMachineInstallState(decodeMachineProtectedState(envelope, root, "current.json"));
}

}  // namespace QuenfoldBroker
