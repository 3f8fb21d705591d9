// The registry family: HKEY_LOCAL_MACHINE in the 64-bit view. Key and value names are
// compared ignoring case and kept as first written; every open runs the access check of the
// key's descriptor with the key generic mapping; a new key inherits its parent's
// container-inherit ACEs unless its creator gave a protected DACL. Text values are kept as
// UTF-16LE and handed out as wchar_t units, so byte counts are sizeof(wchar_t) per character
// here as they are 2 on Windows. See internal/registry.h for the layout on disk.
#include "internal/registry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/access_check.h"
#include "internal/crashes.h"
#include "internal/handles.h"
#include "internal/machine.h"
#include "internal/object_security.h"
#include "internal/tokens.h"
#include "internal/unicode.h"

namespace standin::registry {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kKeyNameLimit = 255;
constexpr std::size_t kValueNameLimit = 16383;
constexpr REGSAM kViews = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
// HKLM as a fresh Windows has it: SYSTEM and Administrators full control, Users read, and the
// creator of a subkey full control of it; the keys below inherit this.
constexpr const wchar_t* kHiveDescriptor = L"O:SYG:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)(A;CIIO;GA;;;CO)";
constexpr const wchar_t* kHiveKeys[] = {L"SOFTWARE", L"Microsoft", L"Windows", L"CurrentVersion", L"Uninstall"};

fs::path hiveRoot() { return machineState("registry") / "HKLM"; }

// Holds the registry lock of the machine for one operation.
void ensureHive();
class Lock {
 public:
  Lock() : fd_(::open((machineState("registry") / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    ensureHive();
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_;
};

// A subkey's directory name: its UTF-8 name with '%', '/' and a leading '.' escaped, so that
// names beginning with '.' are free for the family's own temporary entries.
std::string encodeName(std::wstring_view name) {
  std::string out;
  const std::string text = toUtf8(name);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' || c == '/' || (i == 0 && c == '.')) {
      static const char kDigits[] = "0123456789ABCDEF";
      out += '%';
      out += kDigits[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += kDigits[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring decodeName(const std::string& encoded) {
  std::string text;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      text += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += encoded[i];
    }
  }
  return fromUtf8(text);
}

bool validKeyName(std::wstring_view name) {
  return !name.empty() && name.size() <= kKeyNameLimit && name.find(L'\\') == std::wstring_view::npos &&
         name.find(L'\0') == std::wstring_view::npos;
}

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string bytesOfHex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::uint64_t newId() {
  std::uint64_t id = 0;
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(&id), sizeof id);
  return id | 1;
}

std::string temporaryName() {
  static std::atomic<unsigned> counter{0};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(newId());
}

// Replaces `file` by a new file holding `bytes`.
DWORD replaceFile(const fs::path& file, const std::string& bytes) {
  const fs::path temporary = file.parent_path() / temporaryName();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ERROR_CANTWRITE;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

std::optional<std::string> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Meta {
  std::uint64_t id = 0;
  std::vector<Value> values;
};

std::optional<Meta> readMeta(const fs::path& key) {
  auto text = readFile(key / "meta");
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  Meta meta;
  meta.id = parsed.value("id", std::uint64_t{0});
  for (const auto& v : parsed.value("values", json::array()))
    meta.values.push_back(Value{fromUtf8(v.value("name", std::string())), v.value("type", DWORD{0}),
                                bytesOfHex(v.value("data", std::string()))});
  return meta;
}

DWORD writeMeta(const fs::path& key, const Meta& meta) {
  json values = json::array();
  for (const auto& v : meta.values) values.push_back({{"name", toUtf8(v.name)}, {"type", v.type}, {"data", hexOf(v.data)}});
  return replaceFile(key / "meta", json{{"id", meta.id}, {"values", values}}.dump());
}

std::optional<sec::Descriptor> readSecurityOf(const fs::path& key) {
  auto bytes = readFile(key / "security");
  if (!bytes) return std::nullopt;
  return sec::readDescriptor(bytes->data(), bytes->size());
}

// The subkey directories of a key with their names.
std::vector<std::pair<std::wstring, fs::path>> subkeys(const fs::path& key) {
  std::vector<std::pair<std::wstring, fs::path>> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(key / "keys", ignored)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] != '.') out.emplace_back(decodeName(name), entry.path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<fs::path> findSubkey(const fs::path& key, std::wstring_view name) {
  for (auto& [stored, path] : subkeys(key))
    if (equalNoCase(stored, name)) return path;
  return std::nullopt;
}

// Makes a key directory complete in a temporary place and moves it to its name in one step.
DWORD createKeyDirectory(const fs::path& parent, std::wstring_view name, const sec::Descriptor& descriptor,
                         fs::path& created) {
  std::error_code error;
  fs::create_directories(parent / "keys", error);
  const fs::path temporary = parent / "keys" / temporaryName();
  fs::create_directories(temporary / "keys", error);
  if (error) return ERROR_CANTWRITE;
  if (DWORD failed = writeMeta(temporary, Meta{newId(), {}})) return failed;
  if (DWORD failed = replaceFile(temporary / "security", sec::descriptorBytes(descriptor))) return failed;
  created = parent / "keys" / encodeName(name);
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, created.c_str(), RENAME_NOREPLACE) != 0) {
    fs::remove_all(temporary, error);
    return ERROR_ALREADY_EXISTS;
  }
  return ERROR_SUCCESS;
}

Token checkingToken() { return effectiveToken()->snapshot(); }

DWORD checkAccess(const sec::Descriptor& descriptor, ACCESS_MASK desired, ACCESS_MASK& granted) {
  return accessCheck(descriptor, checkingToken(), desired, kKeyMapping, PrivilegeRights{}, granted);
}

// The descriptor a new key below `parent` gets from its creator's token.
DWORD newKeyDescriptor(const sec::Descriptor& parent, const sec::Descriptor* given, const Token& token,
                       sec::Descriptor& out) {
  return newObjectDescriptor(&parent, given, true, token, kKeyMapping, out);
}

// What a key handle names: one incarnation of a key, found by its directory.
struct KeyObject : Object, Securable {
  KeyObject(fs::path d, std::uint64_t i) : dir(std::move(d)), id(i) {}
  ObjectKind kind() const override { return ObjectKind::RegistryKey; }
  // ERROR_KEY_DELETED once the key was deleted (or moved away under another handle).
  DWORD live() const {
    auto meta = readMeta(dir);
    return meta && meta->id == id ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  }
  bool securityTypeIs(SE_OBJECT_TYPE type) const override {
    return type == SE_REGISTRY_KEY || type == SE_REGISTRY_WOW64_64KEY;
  }
  GENERIC_MAPPING securityMapping() const override { return kKeyMapping; }
  bool securityContainer() const override { return true; }
  DWORD readSecurity(sec::Descriptor& out) override {
    Lock lock;
    if (DWORD error = live()) return error;
    auto descriptor = readSecurityOf(dir);
    if (!descriptor) return ERROR_KEY_DELETED;
    out = *descriptor;
    return ERROR_SUCCESS;
  }
  DWORD writeSecurity(const sec::Descriptor& descriptor) override {
    Lock lock;
    if (DWORD error = live()) return error;
    return replaceFile(dir / "security", sec::descriptorBytes(descriptor));
  }
  std::optional<sec::Descriptor> parentSecurity() override {
    if (dir == hiveRoot()) return std::nullopt;
    return readSecurityOf(dir.parent_path().parent_path());
  }
  fs::path dir;
  std::uint64_t id;
};

bool predefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

// The directory a key handle names and the access it was opened with. HKLM itself answers
// with every right; what it may do is decided by the descriptors of the keys below it.
DWORD baseOf(HKEY key, fs::path& dir, ACCESS_MASK& access, std::shared_ptr<KeyObject>* object = nullptr) {
  if (key == HKEY_LOCAL_MACHINE) {
    dir = hiveRoot();
    access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  if (predefined(key)) return ERROR_INVALID_HANDLE;  // only HKLM is modelled
  auto found = std::dynamic_pointer_cast<KeyObject>(lookupHandle(key, &access));
  if (!found) return ERROR_INVALID_HANDLE;
  if (DWORD error = found->live()) return error;
  dir = found->dir;
  if (object != nullptr) *object = found;
  return ERROR_SUCCESS;
}

// Splits a subkey path into names; an empty or null path is the key itself.
DWORD splitPath(LPCWSTR subKey, std::vector<std::wstring>& names) {
  names.clear();
  if (subKey == nullptr) return ERROR_SUCCESS;
  std::wstring_view rest = subKey;
  while (!rest.empty()) {
    const auto cut = rest.find(L'\\');
    const std::wstring_view name = rest.substr(0, cut);
    if (!validKeyName(name)) return ERROR_INVALID_PARAMETER;
    names.emplace_back(name);
    rest = cut == std::wstring_view::npos ? std::wstring_view{} : rest.substr(cut + 1);
    if (cut != std::wstring_view::npos && rest.empty()) break;  // one trailing separator is allowed
  }
  return ERROR_SUCCESS;
}

// Follows the names down from `dir`; ERROR_FILE_NOT_FOUND when one is missing.
DWORD descend(fs::path& dir, const std::vector<std::wstring>& names) {
  for (const auto& name : names) {
    auto next = findSubkey(dir, name);
    if (!next) return ERROR_FILE_NOT_FOUND;
    dir = *next;
  }
  return ERROR_SUCCESS;
}

// The access check of an open of an existing key.
DWORD checkKey(const fs::path& dir, ACCESS_MASK desired, ACCESS_MASK& granted) {
  auto descriptor = readSecurityOf(dir);
  if (!descriptor) return ERROR_KEY_DELETED;
  return checkAccess(*descriptor, desired, granted);
}

DWORD openHandle(const fs::path& dir, ACCESS_MASK granted, PHKEY result) {
  auto meta = readMeta(dir);
  if (!meta) return ERROR_KEY_DELETED;
  *result = reinterpret_cast<HKEY>(insertHandle(std::make_shared<KeyObject>(dir, meta->id), granted));
  return ERROR_SUCCESS;
}

// Text values are kept as UTF-16LE; the caller's wchar_t units are converted both ways.
bool textType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::string outward(const Value& value) {
  if (!textType(value.type)) return value.data;
  std::wstring units;
  fromUtf16le(value.data, units);
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t));
}

DWORD withKey(HKEY key, ACCESS_MASK needed, const std::function<DWORD(const fs::path&)>& work) {
  fs::path dir;
  ACCESS_MASK access = 0;
  Lock lock;
  if (DWORD error = baseOf(key, dir, access)) return error;
  if ((access & needed) != needed) return ERROR_ACCESS_DENIED;
  return work(dir);
}

std::optional<std::size_t> valueIndex(const Meta& meta, std::wstring_view name) {
  for (std::size_t i = 0; i < meta.values.size(); ++i)
    if (equalNoCase(meta.values[i].name, name)) return i;
  return std::nullopt;
}

DWORD deleteAccessOfTree(const fs::path& key) {
  ACCESS_MASK granted = 0;
  if (checkKey(key, DELETE, granted) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
  for (const auto& [name, path] : subkeys(key))
    if (DWORD error = deleteAccessOfTree(path)) return error;
  return ERROR_SUCCESS;
}

void flushPath(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

namespace {
// Under the lock: a machine made before its registry was modelled gets its hive on first use.
void ensureHive() {
  if (fs::exists(hiveRoot() / "meta")) return;
  sec::Descriptor hive;
  sec::parseSddl(kHiveDescriptor, hive);
  std::error_code ignored;
  fs::create_directories(hiveRoot() / "keys", ignored);
  writeMeta(hiveRoot(), Meta{newId(), {}});
  replaceFile(hiveRoot() / "security", sec::descriptorBytes(hive));
  // The keys below were made by the system at setup: owned by Administrators.
  Token maker;
  maker.owner = sec::administratorsSid();
  maker.primaryGroup = sec::systemSid();
  fs::path parent = hiveRoot();
  sec::Descriptor parentDescriptor = hive;
  for (const wchar_t* name : kHiveKeys) {
    sec::Descriptor descriptor;
    newKeyDescriptor(parentDescriptor, nullptr, maker, descriptor);
    fs::path created;
    createKeyDirectory(parent, name, descriptor, created);
    parent = created;
    parentDescriptor = descriptor;
  }
}
}  // namespace

void createHive() { Lock lock; }

std::vector<Listing> listTree(const std::wstring& path) {
  Lock lock;
  std::vector<std::wstring> names;
  if (splitPath(path.c_str(), names) != ERROR_SUCCESS) return {};
  fs::path dir = hiveRoot();
  std::wstring shown = L"HKEY_LOCAL_MACHINE";
  for (const auto& name : names) {
    auto next = findSubkey(dir, name);
    if (!next) return {};
    dir = *next;
    shown += L"\\" + decodeName(dir.filename().string());
  }
  std::vector<Listing> out;
  std::vector<std::pair<std::wstring, fs::path>> pending{{shown, dir}};
  while (!pending.empty()) {
    auto [text, key] = std::move(pending.back());
    pending.pop_back();
    auto meta = readMeta(key);
    auto security = readFile(key / "security");
    out.push_back(Listing{text, security.value_or(std::string()), meta ? meta->values : std::vector<Value>{}});
    auto children = subkeys(key);
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(text + L"\\" + it->first, it->second);
  }
  return out;
}

}  // namespace standin::registry

using namespace standin;
using namespace standin::registry;

extern "C" LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (phkResult == nullptr || ulOptions != 0) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (samDesired & KEY_WOW64_32KEY) return ERROR_NOT_SUPPORTED;  // only the 64-bit view is modelled
  std::vector<std::wstring> names;
  if (DWORD error = splitPath(lpSubKey, names)) return error;
  Lock lock;
  fs::path dir;
  ACCESS_MASK access = 0;
  if (DWORD error = baseOf(hKey, dir, access)) return error;
  if (DWORD error = descend(dir, names)) return error;
  ACCESS_MASK granted = 0;
  if (DWORD error = checkKey(dir, samDesired & ~kViews, granted)) return error;
  return openHandle(dir, granted, phkResult);
}

extern "C" LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions,
                                          REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (phkResult == nullptr || lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (samDesired & KEY_WOW64_32KEY) return ERROR_NOT_SUPPORTED;
  if (dwOptions & REG_OPTION_VOLATILE) return ERROR_NOT_SUPPORTED;  // every key here is kept on disk
  if (lpClass != nullptr && *lpClass != L'\0') return ERROR_NOT_SUPPORTED;
  std::optional<sec::Descriptor> given;
  if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr) {
    given = sec::readDescriptor(lpSecurityAttributes->lpSecurityDescriptor);
    if (!given) return ERROR_INVALID_SECURITY_DESCR;
  }
  std::vector<std::wstring> names;
  if (DWORD error = splitPath(lpSubKey, names)) return error;
  const ACCESS_MASK desired = samDesired & ~kViews;
  Lock lock;
  fs::path dir;
  ACCESS_MASK access = 0;
  if (DWORD error = baseOf(hKey, dir, access)) return error;
  std::size_t at = 0;
  for (; at < names.size(); ++at) {
    auto next = findSubkey(dir, names[at]);
    if (!next) break;
    dir = *next;
  }
  if (at == names.size()) {
    ACCESS_MASK granted = 0;
    if (DWORD error = checkKey(dir, desired, granted)) return error;
    if (lpdwDisposition != nullptr) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
    return openHandle(dir, granted, phkResult);
  }
  // Creating below the handle's own key takes the handle's right; deeper keys their parent's.
  if (at == 0 && (access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
  const Token token = checkingToken();
  for (; at < names.size(); ++at) {
    auto parent = readSecurityOf(dir);
    if (!parent) return ERROR_KEY_DELETED;
    ACCESS_MASK allowed = 0;
    if (DWORD error = checkAccess(*parent, KEY_CREATE_SUB_KEY, allowed)) return error;
    const bool last = at + 1 == names.size();
    sec::Descriptor descriptor;
    if (DWORD error = newKeyDescriptor(*parent, last && given ? &*given : nullptr, token, descriptor)) return error;
    mutatingCall();
    fs::path created;
    if (DWORD error = createKeyDirectory(dir, names[at], descriptor, created)) return error;
    dir = created;
  }
  // The creator gets what it asked for on the key it made.
  ACCESS_MASK granted = desired;
  if (granted & MAXIMUM_ALLOWED) granted = (granted & ~MAXIMUM_ALLOWED) | KEY_ALL_ACCESS;
  granted = sec::mapGeneric(granted, kKeyMapping);
  if (lpdwDisposition != nullptr) *lpdwDisposition = REG_CREATED_NEW_KEY;
  return openHandle(dir, granted, phkResult);
}

extern "C" LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                         const BYTE* lpData, DWORD cbData) {
  if (Reserved != 0) return ERROR_INVALID_PARAMETER;
  const std::wstring name = lpValueName == nullptr ? std::wstring() : std::wstring(lpValueName);
  if (name.size() > kValueNameLimit) return ERROR_INVALID_PARAMETER;
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  std::string data;
  if (textType(dwType)) {
    // Text arrives in wchar_t units; a count that splits a unit has no UTF-16 form here.
    if (cbData % sizeof(wchar_t) != 0) return ERROR_INVALID_PARAMETER;
    std::wstring units(cbData / sizeof(wchar_t), L'\0');
    if (cbData != 0) std::memcpy(units.data(), lpData, cbData);
    data = toUtf16le(units);
  } else if (cbData != 0) {
    data.assign(reinterpret_cast<const char*>(lpData), cbData);
  }
  return withKey(hKey, KEY_SET_VALUE, [&](const fs::path& dir) -> DWORD {
    auto meta = readMeta(dir);
    if (!meta) return ERROR_KEY_DELETED;
    mutatingCall();
    if (auto index = valueIndex(*meta, name)) {
      meta->values[*index].type = dwType;
      meta->values[*index].data = data;
    } else {
      meta->values.push_back(Value{name, dwType, data});
    }
    return writeMeta(dir, *meta);
  });
}

extern "C" LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                           LPBYTE lpData, LPDWORD lpcbData) {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
  const std::wstring name = lpValueName == nullptr ? std::wstring() : std::wstring(lpValueName);
  return withKey(hKey, KEY_QUERY_VALUE, [&](const fs::path& dir) -> DWORD {
    auto meta = readMeta(dir);
    if (!meta) return ERROR_KEY_DELETED;
    auto index = valueIndex(*meta, name);
    if (!index) return ERROR_FILE_NOT_FOUND;
    const Value& value = meta->values[*index];
    const std::string data = outward(value);
    if (lpType != nullptr) *lpType = value.type;
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    const DWORD room = *lpcbData;
    *lpcbData = static_cast<DWORD>(data.size());
    if (lpData == nullptr) return ERROR_SUCCESS;
    if (room < data.size()) return ERROR_MORE_DATA;
    std::memcpy(lpData, data.data(), data.size());
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                        LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
      (lpData != nullptr && lpcbData == nullptr))
    return ERROR_INVALID_PARAMETER;
  return withKey(hKey, KEY_QUERY_VALUE, [&](const fs::path& dir) -> DWORD {
    auto meta = readMeta(dir);
    if (!meta) return ERROR_KEY_DELETED;
    if (dwIndex >= meta->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& value = meta->values[dwIndex];
    const std::string data = outward(value);
    if (*lpcchValueName <= value.name.size()) return ERROR_MORE_DATA;
    const bool dataFits = lpData == nullptr || *lpcbData >= data.size();
    if (lpcbData != nullptr) *lpcbData = static_cast<DWORD>(data.size());
    if (!dataFits) return ERROR_MORE_DATA;
    std::wmemcpy(lpValueName, value.name.c_str(), value.name.size() + 1);
    *lpcchValueName = static_cast<DWORD>(value.name.size());
    if (lpType != nullptr) *lpType = value.type;
    if (lpData != nullptr) std::memcpy(lpData, data.data(), data.size());
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                        LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  return withKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](const fs::path& dir) -> DWORD {
    if (!readMeta(dir)) return ERROR_KEY_DELETED;
    const auto children = subkeys(dir);
    if (dwIndex >= children.size()) return ERROR_NO_MORE_ITEMS;
    const std::wstring& name = children[dwIndex].first;
    if (*lpcchName <= name.size()) return ERROR_MORE_DATA;
    std::wmemcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass != nullptr && lpcchClass != nullptr) {
      if (*lpcchClass == 0) return ERROR_MORE_DATA;
      lpClass[0] = L'\0';
    }
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                           LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                           LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                           LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
  return withKey(hKey, KEY_QUERY_VALUE, [&](const fs::path& dir) -> DWORD {
    auto meta = readMeta(dir);
    if (!meta) return ERROR_KEY_DELETED;
    if (lpClass != nullptr && lpcchClass != nullptr) {
      if (*lpcchClass == 0) return ERROR_MORE_DATA;
      lpClass[0] = L'\0';
    }
    if (lpcchClass != nullptr) *lpcchClass = 0;
    const auto children = subkeys(dir);
    std::size_t longestKey = 0, longestName = 0, largest = 0;
    for (const auto& child : children) longestKey = std::max(longestKey, child.first.size());
    for (const auto& value : meta->values) {
      longestName = std::max(longestName, value.name.size());
      largest = std::max(largest, outward(value).size());
    }
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(children.size());
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = static_cast<DWORD>(longestKey);
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(meta->values.size());
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = static_cast<DWORD>(longestName);
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = static_cast<DWORD>(largest);
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = static_cast<DWORD>(readFile(dir / "security").value_or("").size());
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
  });
}

extern "C" LSTATUS WINAPI RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR pSecurityDescriptor, LPDWORD lpcbSecurityDescriptor) {
  if (lpcbSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  if (predefined(hKey)) return ERROR_INVALID_HANDLE;
  PSECURITY_DESCRIPTOR part = nullptr;
  if (DWORD error = GetSecurityInfo(hKey, SE_REGISTRY_KEY, SecurityInformation, nullptr, nullptr, nullptr, nullptr, &part))
    return error;
  const DWORD size = GetSecurityDescriptorLength(part);
  const DWORD room = *lpcbSecurityDescriptor;
  *lpcbSecurityDescriptor = size;
  DWORD result = ERROR_SUCCESS;
  if (pSecurityDescriptor == nullptr || room < size)
    result = ERROR_INSUFFICIENT_BUFFER;
  else
    std::memcpy(pSecurityDescriptor, part, size);
  LocalFree(part);
  return result;
}

extern "C" LSTATUS WINAPI RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  standin::mutatingCall();
  if (pSecurityDescriptor == nullptr) return ERROR_INVALID_PARAMETER;
  if (predefined(hKey)) return ERROR_INVALID_HANDLE;
  auto given = sec::readDescriptor(pSecurityDescriptor);
  if (!given) return ERROR_INVALID_SECURITY_DESCR;
  std::string owner = given->owner.value_or(std::string()), group = given->group.value_or(std::string());
  std::string dacl = given->dacl ? sec::aclBytes(*given->dacl) : std::string();
  SECURITY_INFORMATION which = SecurityInformation;
  // The given descriptor's protection bit decides whether the key's DACL is protected.
  if (which & DACL_SECURITY_INFORMATION)
    which |= (given->control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
  // The key's own descriptor changes; its subkeys keep theirs, as the registry does.
  return SetSecurityInfo(hKey, SE_REGISTRY_KEY, which, owner.empty() ? nullptr : owner.data(),
                         group.empty() ? nullptr : group.data(), dacl.empty() ? nullptr : reinterpret_cast<PACL>(dacl.data()),
                         nullptr);
}

extern "C" LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
  if (lpSubKey == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
  if (samDesired & KEY_WOW64_32KEY) return ERROR_NOT_SUPPORTED;
  std::vector<std::wstring> names;
  if (DWORD error = splitPath(lpSubKey, names)) return error;
  if (names.empty()) return ERROR_INVALID_PARAMETER;
  Lock lock;
  fs::path dir;
  ACCESS_MASK access = 0;
  if (DWORD error = baseOf(hKey, dir, access)) return error;
  if (DWORD error = descend(dir, names)) return error;
  ACCESS_MASK granted = 0;
  if (DWORD error = checkKey(dir, DELETE, granted)) return error;
  if (!subkeys(dir).empty()) return ERROR_ACCESS_DENIED;  // a key with subkeys is not deleted
  mutatingCall();
  // The key leaves its name in one step; the rest is cleared away afterwards.
  const fs::path gone = dir.parent_path() / temporaryName();
  if (::rename(dir.c_str(), gone.c_str()) != 0) return ERROR_CANTWRITE;
  std::error_code ignored;
  fs::remove_all(gone, ignored);
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegRenameKey(HKEY hKey, LPCWSTR lpSubKeyName, LPCWSTR lpNewKeyName) {
  if (lpNewKeyName == nullptr || !validKeyName(lpNewKeyName)) return ERROR_INVALID_PARAMETER;
  std::vector<std::wstring> names;
  if (DWORD error = splitPath(lpSubKeyName, names)) return error;
  Lock lock;
  fs::path dir;
  ACCESS_MASK access = 0;
  std::shared_ptr<KeyObject> object;
  if (DWORD error = baseOf(hKey, dir, access, &object)) return error;
  if ((access & KEY_WRITE) != KEY_WRITE) return ERROR_ACCESS_DENIED;
  if (DWORD error = descend(dir, names)) return error;
  if (dir == hiveRoot()) return ERROR_ACCESS_DENIED;
  const fs::path parent = dir.parent_path().parent_path();
  // The caller needs to create below the parent and to delete the whole subtree.
  ACCESS_MASK granted = 0;
  if (checkKey(parent, KEY_CREATE_SUB_KEY, granted) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
  if (DWORD error = deleteAccessOfTree(dir)) return error;
  auto existing = findSubkey(parent, lpNewKeyName);
  if (existing && *existing != dir) return ERROR_ALREADY_EXISTS;
  mutatingCall();
  const fs::path target = parent / "keys" / encodeName(lpNewKeyName);
  const unsigned flags = existing ? 0 : RENAME_NOREPLACE;  // a change of letter case renames in place
  if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, target.c_str(), flags) != 0) return ERROR_ALREADY_EXISTS;
  if (object && names.empty()) object->dir = target;
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  return withKey(hKey, 0, [&](const fs::path& dir) -> DWORD {
    mutatingCall();
    flushPath(dir / "meta", O_RDONLY);
    flushPath(dir / "security", O_RDONLY);
    flushPath(dir, O_RDONLY | O_DIRECTORY);
    flushPath(dir / "keys", O_RDONLY | O_DIRECTORY);
    flushPath(dir.parent_path(), O_RDONLY | O_DIRECTORY);
    return ERROR_SUCCESS;
  });
}
