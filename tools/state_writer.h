// Writing the protected installation state files (current.json, initial-install.json, staging
// intents) the way the product's writers do: the plaintext header and the record, the entropy
// of the root and the file name, DPAPI in the writer's account (LocalSystem for the real
// writers), the JSON envelope around the Base64 blob, and the file written beside its place
// with the sealed descriptor, flushed and renamed over it. Shared by the state writer tool,
// the tests and the stand-in programs that keep state files; the variants (another root or
// name in the entropy, a damaged blob, a wrapped or padded envelope, no header) make the
// files the readers must refuse.
//
// The writer computes the entropy itself, as the writers do; only the domain label is shared
// with the reader.
#pragma once
#include <windows.h>
#include <wincrypt.h>
#include <sddl.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../setup/launcher/MachineBroker/storage.h"

namespace quenfold::statewriter {

inline constexpr std::string_view kHeader{"QUENFOLD-INSTALL-STATE-1\0", 25};
// The broker service's per-service SID, which may change sealed objects beside LocalSystem.
inline constexpr const wchar_t* kSealedFileSddl =
    L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;S-1-5-80-988563179-29107114-3867687446-968027073-942504502)"
    L"(A;;FRFX;;;BA)(A;;FRFX;;;BU)";
// The same for a folder, inherited by what is created inside it.
inline constexpr const wchar_t* kSealedDirectorySddl =
    L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-80-988563179-29107114-3867687446-968027073-942504502)"
    L"(A;OICI;FRFX;;;BA)(A;OICI;FRFX;;;BU)";

struct StateFile {
  std::wstring root;                   // the installation root the entropy binds (as its writer knows it)
  std::string name = "current.json";  // the file name the entropy binds
  std::string record;                  // the payload after the header
  bool header = true;                  // false: the record is the whole plaintext
  std::optional<std::size_t> damage;   // a byte of the DPAPI blob to change
  std::size_t wrap = 0;                // a line break after every `wrap` Base64 characters
  std::size_t envelopeSize = 0;        // trailing blanks up to exactly this many envelope bytes
};

[[noreturn]] inline void fail(const std::string& what, DWORD code = GetLastError()) {
  throw std::runtime_error("state writer: " + what + " (" + std::to_string(code) + ")");
}

// The install-state record of current.json.
inline std::string installStateRecord(const std::string& active, const std::string& highest,
                                      const std::optional<std::string>& previous = std::nullopt) {
  nlohmann::ordered_json record{{"schemaVersion", 1}, {"active", active}, {"highest", highest}};
  if (previous) record["previous"] = *previous;
  return record.dump();
}

// The root as the writers bind it: '\' separators, no trailing one past "C:\", upper-cased code
// point by code point with icu.dll's u_toupper except U+0131, in UTF-8. (Wide characters hold
// whole code points where this runs.)
inline std::string boundRoot(std::wstring root) {
  for (auto& c : root)
    if (c == L'/') c = L'\\';
  if (root.size() > 3 && root.back() == L'\\') root.pop_back();
  HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (icu == nullptr) fail("icu.dll");
  using Upper = std::int32_t (*)(std::int32_t);
  auto upper = reinterpret_cast<Upper>(reinterpret_cast<void*>(GetProcAddress(icu, "u_toupper")));
  if (upper == nullptr) fail("u_toupper");
  for (auto& c : root)
    if (c != 0x131) c = static_cast<wchar_t>(upper(static_cast<std::int32_t>(c)));
  FreeLibrary(icu);
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, root.data(), static_cast<int>(root.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size <= 0 || WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, root.data(), static_cast<int>(root.size()),
                                       utf8.data(), size, nullptr, nullptr) != size)
    fail("root in UTF-8");
  return utf8;
}

inline std::vector<std::uint8_t> entropy(const std::wstring& root, const std::string& name) {
  const auto label = QuenfoldBroker::Detail::installationStateLabel();
  std::string material(label.begin(), label.end());
  material += boundRoot(root);
  material += '\0';
  material += name;
  std::vector<std::uint8_t> digest(32);
  unsigned int length = 0;
  if (EVP_Digest(material.data(), material.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) fail("SHA-256");
  return digest;
}

// The envelope bytes; DPAPI runs in the calling thread's account.
inline std::string envelope(const StateFile& file) {
  std::string plaintext = file.header ? std::string(kHeader) + file.record : file.record;
  auto salt = entropy(file.root, file.name);
  DATA_BLOB in{static_cast<DWORD>(plaintext.size()), reinterpret_cast<BYTE*>(plaintext.data())};
  DATA_BLOB optional{static_cast<DWORD>(salt.size()), salt.data()};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &optional, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) fail("DPAPI");
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  if (file.damage) {
    if (*file.damage >= blob.size()) fail("damage past the blob", ERROR_INVALID_PARAMETER);
    blob[*file.damage] = static_cast<char>(blob[*file.damage] ^ 0x5A);
  }
  std::string text(4 * ((blob.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(blob.data()),
                  static_cast<int>(blob.size()));
  if (file.wrap > 0)
    for (std::size_t at = file.wrap; at < text.size(); at += file.wrap + 2) text.insert(at, "\r\n");
  std::string bytes = std::string(R"({"SchemaVersion":1,"ProtectedData":)") + nlohmann::json(text).dump() + "}";
  if (file.envelopeSize > 0) {
    if (bytes.size() > file.envelopeSize) fail("envelope longer than asked", ERROR_INVALID_PARAMETER);
    bytes.append(file.envelopeSize - bytes.size(), ' ');
  }
  return bytes;
}

// Enables SeRestorePrivilege when the process holds it, so that an administrator running the
// writer can still make LocalSystem the file's owner (the real writers are LocalSystem).
inline void enableRestorePrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid))
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
}

// A new sealed folder; an existing one is left as it is.
inline void createSealedDirectory(const std::wstring& path) {
  enableRestorePrivilege();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSealedDirectorySddl, SDDL_REVISION_1, &descriptor, nullptr))
    fail("sealed folder descriptor");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool created = CreateDirectoryW(path.c_str(), &attributes) != FALSE;
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (!created && error != ERROR_ALREADY_EXISTS) fail("create folder " + std::string(path.begin(), path.end()), error);
}

// Writes the file as the writers do: a sealed file beside it, flushed, then renamed over it.
inline void writeSealed(const std::wstring& path, const std::string& bytes) {
  enableRestorePrivilege();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSealedFileSddl, SDDL_REVISION_1, &descriptor, nullptr))
    fail("sealed descriptor");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::wstring temporary = path + L".writing";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD created = GetLastError();
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) fail("create " + std::string(temporary.begin(), temporary.end()), created);
  DWORD written = 0;
  const bool stored = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                      written == bytes.size() && FlushFileBuffers(file);
  std::vector<std::uint64_t> storage((sizeof(FILE_RENAME_INFO) + path.size() * sizeof(WCHAR)) / 8 + 1, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->ReplaceIfExists = TRUE;
  rename->FileNameLength = static_cast<DWORD>(path.size() * sizeof(WCHAR));
  std::memcpy(rename->FileName, path.data(), path.size() * sizeof(WCHAR));
  const bool renamed =
      stored && SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(storage.size() * 8));
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!renamed) fail("write " + std::string(path.begin(), path.end()), error);
}

}  // namespace quenfold::statewriter
