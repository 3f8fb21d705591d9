// The statements of PowerShell this stand-in understands, each carried out through Win32.
//
// A script is a header of five assignments checked by their grammar, then statements, one per
// line: a simple statement; `if (<condition>) { throw '<text>' }` or `if (<condition>) { exit
// <n>` }`; or a `foreach (<variable> in <collection>) {` line whose body lines run per item
// until a line holding only `}`. Every statement, condition and collection must be one of the
// tables below, spelled exactly; anything else stops the run as PowerShell stops at an error
// under $ErrorActionPreference 'Stop'.
#include "script.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>

namespace powershell {
namespace {
using json = nlohmann::json;

struct Stop {
  std::string reason;
};
struct Exit {
  int code;
};

std::string narrow(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}
std::wstring widen(std::string_view text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

[[noreturn]] void error(const std::string& what, DWORD code = GetLastError()) {
  throw Stop{what + " failed (" + std::to_string(code) + ")"};
}

// [StringComparison]::OrdinalIgnoreCase and PowerShell's -eq on strings.
bool equalIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}
struct IgnoreCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    std::wstring x = a, y = b;
    for (auto& c : x) c = static_cast<wchar_t>(std::towupper(c));
    for (auto& c : y) c = static_cast<wchar_t>(std::towupper(c));
    return x < y;
  }
};

// .NET's regular expressions let `$` match before one final line feed.
bool matches(const std::wstring& text, const std::wregex& pattern) {
  if (std::regex_match(text, pattern)) return true;
  return !text.empty() && text.back() == L'\n' && std::regex_match(text.substr(0, text.size() - 1), pattern);
}

std::wstring combine(const std::wstring& folder, const std::wstring& name) {
  return folder.empty() || folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}
// [IO.Path]::GetDirectoryName: none for a root.
std::wstring directoryName(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L'\\');
  if (cut == std::wstring::npos || (path.size() == 3 && path[1] == L':')) return {};
  return cut == 2 && path[1] == L':' ? path.substr(0, 3) : path.substr(0, cut);
}

// Get-FileHash -Algorithm SHA256: upper-case hex.
std::wstring fileHash(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) error("Get-FileHash " + narrow(path));
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(65536);
  DWORD got = 0;
  bool read = true;
  while ((read = ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) != FALSE) && got > 0)
    EVP_DigestUpdate(digest, buffer.data(), got);
  const DWORD code = GetLastError();
  CloseHandle(file);
  unsigned char out[32];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest, out, &size);
  EVP_MD_CTX_free(digest);
  if (!read) error("Get-FileHash " + narrow(path), code);
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring hex;
  for (unsigned i = 0; i < size; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

struct Child {
  std::wstring name;
  std::wstring fullName;
  DWORD attributes = 0;
};

// The script's variables.
struct State {
  std::wstring stage;
  DWORD controllerId = 0;
  std::uint64_t created = 0;
  std::wstring expectedImage;

  std::wstring programFiles;
  DWORD folderAttributes = 0;
  std::wstring image;
  HANDLE controller = nullptr;
  bool controllerHandleKept = false;
  std::wstring readyTemp;
  HANDLE ready = INVALID_HANDLE_VALUE;
  bool readyAclMade = false;
  std::wstring readySddl;
  std::wstring manifestPath;
  json manifest;
  std::optional<std::set<std::wstring, IgnoreCase>> expected;
  std::vector<Child> children;
  // Loop variables.
  const json* entry = nullptr;
  const Child* child = nullptr;
};

// $entry.name / $entry.sha256 as strings; none when not a string.
std::optional<std::wstring> member(const State& s, const char* name) {
  if (s.entry == nullptr || !s.entry->is_object()) throw Stop{"no $entry"};
  auto found = s.entry->find(name);
  if (found == s.entry->end() || !found->is_string()) return std::nullopt;
  return widen(found->get<std::string>());
}

using Action = std::function<void(State&)>;
using Condition = std::function<bool(State&)>;

const std::map<std::wstring, Action>& statements() {
  static const std::map<std::wstring, Action> table = {
      {L"$stage=[IO.Path]::GetFullPath($stage)",
       [](State& s) {
         wchar_t buffer[32768];
         const DWORD size = GetFullPathNameW(s.stage.c_str(), 32768, buffer, nullptr);
         if (size == 0 || size >= 32768) error("GetFullPath");
         s.stage.assign(buffer, size);
       }},
      {L"$programFiles=[Environment]::GetFolderPath('ProgramFiles')",
       [](State& s) {
         PWSTR path = nullptr;
         if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path))) error("GetFolderPath");
         s.programFiles = path;
         CoTaskMemFree(path);
       }},
      {L"$folder=Get-Item -LiteralPath $stage -Force",
       [](State& s) {
         s.folderAttributes = GetFileAttributesW(s.stage.c_str());
         if (s.folderAttributes == INVALID_FILE_ATTRIBUTES) error("Get-Item");
       }},
      {L"$image=[IO.Path]::Combine($stage,'Quenfold.Setup.exe')",
       [](State& s) { s.image = combine(s.stage, L"Quenfold.Setup.exe"); }},
      {L"$controller=Get-Process -Id $controllerId",
       [](State& s) {
         s.controller = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, s.controllerId);
         if (s.controller == nullptr) error("Get-Process");
       }},
      {L"$controllerHandle=$controller.Handle", [](State& s) { s.controllerHandleKept = s.controller != nullptr; }},
      {L"$readyTemp=[IO.Path]::Combine($stage,'gc.ready.tmp')",
       [](State& s) { s.readyTemp = combine(s.stage, L"gc.ready.tmp"); }},
      {L"$ready=New-Object IO.FileStream($readyTemp,[IO.FileMode]::CreateNew,[IO.FileAccess]::Write,[IO.FileShare]::Read)",
       [](State& s) {
         s.ready = CreateFileW(s.readyTemp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
         if (s.ready == INVALID_HANDLE_VALUE) error("FileStream");
       }},
      {L"$ready.Write([byte[]](82,69,65,68,89,49),0,6)",
       [](State& s) {
         DWORD written = 0;
         if (!WriteFile(s.ready, "READY1", 6, &written, nullptr) || written != 6) error("Write");
       }},
      {L"$ready.Flush($true)",
       [](State& s) {
         if (!FlushFileBuffers(s.ready)) error("Flush");
       }},
      {L"$ready.Close()",
       [](State& s) {
         CloseHandle(s.ready);
         s.ready = INVALID_HANDLE_VALUE;
       }},
      {L"$readyAcl=New-Object Security.AccessControl.FileSecurity", [](State& s) { s.readyAclMade = true; }},
      {L"$readyAcl.SetSecurityDescriptorSddlForm('O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)')",
       [](State& s) {
         if (!s.readyAclMade) throw Stop{"no $readyAcl"};
         s.readySddl = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
       }},
      {L"Set-Acl -LiteralPath $readyTemp -AclObject $readyAcl",
       [](State& s) {
         PSECURITY_DESCRIPTOR descriptor = nullptr;
         if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(s.readySddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
           error("Set-Acl");
         PSID owner = nullptr, group = nullptr;
         PACL dacl = nullptr;
         BOOL defaulted = FALSE, present = FALSE;
         GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
         GetSecurityDescriptorGroup(descriptor, &group, &defaulted);
         GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
         const DWORD code = SetNamedSecurityInfoW(
             s.readyTemp.data(), SE_FILE_OBJECT,
             OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                 PROTECTED_DACL_SECURITY_INFORMATION,
             owner, group, dacl, nullptr);
         LocalFree(descriptor);
         if (code != ERROR_SUCCESS) error("Set-Acl", code);
       }},
      {L"[IO.File]::Move($readyTemp,[IO.Path]::Combine($stage,'gc.ready'))",
       [](State& s) {
         HANDLE file = CreateFileW(s.readyTemp.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
         if (file == INVALID_HANDLE_VALUE) error("Move");
         const std::wstring target = combine(s.stage, L"gc.ready");
         std::vector<std::uint64_t> storage((sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(WCHAR)) / 8 + 1);
         auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
         info->ReplaceIfExists = FALSE;
         info->RootDirectory = nullptr;
         info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
         std::copy(target.begin(), target.end(), info->FileName);
         info->FileName[target.size()] = L'\0';
         const BOOL moved = SetFileInformationByHandle(file, FileRenameInfo, info,
                                                       static_cast<DWORD>(storage.size() * sizeof(std::uint64_t)));
         const DWORD code = GetLastError();
         CloseHandle(file);
         if (!moved) error("Move", code);
       }},
      {L"$controller.WaitForExit()",
       [](State& s) {
         if (WaitForSingleObject(s.controller, INFINITE) != WAIT_OBJECT_0) error("WaitForExit");
       }},
      {L"$manifestPath=[IO.Path]::Combine($stage,'cleanup-manifest.json')",
       [](State& s) { s.manifestPath = combine(s.stage, L"cleanup-manifest.json"); }},
      {L"$manifest=[IO.File]::ReadAllText($manifestPath) | ConvertFrom-Json",
       [](State& s) {
         HANDLE file = CreateFileW(s.manifestPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
         if (file == INVALID_HANDLE_VALUE) error("ReadAllText");
         std::string text;
         char buffer[4096];
         DWORD got = 0;
         while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
         CloseHandle(file);
         s.manifest = json::parse(text, nullptr, false);
         if (s.manifest.is_discarded()) throw Stop{"ConvertFrom-Json failed"};
       }},
      {L"$expected=New-Object 'Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)",
       [](State& s) { s.expected.emplace(); }},
      {L"[void]$expected.Add('cleanup-manifest.json')",
       [](State& s) {
         if (!s.expected) throw Stop{"no $expected"};
         s.expected->insert(L"cleanup-manifest.json");
       }},
      {L"$children=@(Get-ChildItem -LiteralPath $stage -Force)",
       [](State& s) {
         s.children.clear();
         WIN32_FIND_DATAW found{};
         HANDLE search = FindFirstFileW(combine(s.stage, L"*").c_str(), &found);
         if (search == INVALID_HANDLE_VALUE) error("Get-ChildItem");
         do {
           const std::wstring name = found.cFileName;
           if (name != L"." && name != L"..") s.children.push_back({name, combine(s.stage, name), found.dwFileAttributes});
         } while (FindNextFileW(search, &found));
         FindClose(search);
       }},
      {L"Remove-Item -LiteralPath $child.FullName -Force",
       [](State& s) {
         if (s.child == nullptr) throw Stop{"no $child"};
         if (!DeleteFileW(s.child->fullName.c_str())) error("Remove-Item " + narrow(s.child->fullName));
       }},
      {L"Remove-Item -LiteralPath $stage -Force",
       [](State& s) {
         if (!RemoveDirectoryW(s.stage.c_str())) error("Remove-Item " + narrow(s.stage));
       }},
  };
  return table;
}

const std::map<std::wstring, Condition>& conditions() {
  static const std::wregex stageLeaf(
      LR"(^QuenfoldUninstall-\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}$)");
  static const std::wregex leaf(LR"(^[A-Za-z0-9{}_.-]{1,128}$)");
  static const std::wregex sha256(LR"(^[0-9a-f]{64}$)");
  static const std::map<std::wstring, Condition> table = {
      {L"-not [string]::Equals([IO.Path]::GetDirectoryName($stage),$programFiles,[StringComparison]::OrdinalIgnoreCase) -or "
       L"([IO.Path]::GetFileName($stage) -cnotmatch "
       L"'^QuenfoldUninstall-\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}$')",
       [](State& s) {
         const std::size_t cut = s.stage.find_last_of(L'\\');
         const std::wstring leafName = cut == std::wstring::npos ? s.stage : s.stage.substr(cut + 1);
         return !equalIgnoreCase(directoryName(s.stage), s.programFiles) || !matches(leafName, stageLeaf);
       }},
      {L"($folder.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0",
       [](State& s) { return (s.folderAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }},
      {L"-not [string]::Equals($controller.MainModule.FileName,$image,[StringComparison]::OrdinalIgnoreCase) -or "
       L"$controller.StartTime.ToFileTimeUtc() -ne $created -or -not [string]::Equals((Get-FileHash -LiteralPath $image "
       L"-Algorithm SHA256).Hash,$expectedImage,[StringComparison]::OrdinalIgnoreCase)",
       [](State& s) {
         wchar_t buffer[32768];
         DWORD size = 32768;
         if (!QueryFullProcessImageNameW(s.controller, 0, buffer, &size)) error("MainModule");
         if (!equalIgnoreCase(std::wstring_view(buffer, size), s.image)) return true;
         FILETIME creation{}, exited{}, kernel{}, user{};
         if (!GetProcessTimes(s.controller, &creation, &exited, &kernel, &user)) error("StartTime");
         const std::uint64_t started = (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
         if (started != s.created) return true;
         return !equalIgnoreCase(fileHash(s.image), s.expectedImage);
       }},
      {L"-not [IO.File]::Exists($manifestPath)",
       [](State& s) {
         const DWORD attributes = GetFileAttributesW(s.manifestPath.c_str());
         return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
       }},
      {L"$manifest.schema -isnot [int] -or $manifest.schema -ne 1 -or $manifest.complete -isnot [bool] -or -not "
       L"$manifest.complete -or $manifest.files -isnot [array] -or $manifest.files.Count -lt 2 -or "
       L"$manifest.files.Count -gt 128",
       [](State& s) {
         const json& m = s.manifest;
         if (!m.is_object()) return true;
         const auto schema = m.find("schema");
         const auto complete = m.find("complete");
         const auto files = m.find("files");
         return schema == m.end() || !schema->is_number_integer() || *schema != 1 || complete == m.end() ||
                !complete->is_boolean() || !complete->get<bool>() || files == m.end() || !files->is_array() ||
                files->size() < 2 || files->size() > 128;
       }},
      {L"$entry.name -isnot [string] -or $entry.name -cnotmatch '^[A-Za-z0-9{}_.-]{1,128}$' -or $entry.name -eq '.' -or "
       L"$entry.name -eq '..' -or $entry.name -eq 'cleanup-manifest.json' -or $entry.sha256 -isnot [string] -or "
       L"$entry.sha256 -cnotmatch '^[0-9a-f]{64}$' -or -not $expected.Add($entry.name)",
       [](State& s) {
         const auto name = member(s, "name");
         if (!name || !matches(*name, leaf) || *name == L"." || *name == L".." ||
             equalIgnoreCase(*name, L"cleanup-manifest.json"))
           return true;
         const auto hash = member(s, "sha256");
         if (!hash || !matches(*hash, sha256)) return true;
         if (!s.expected) throw Stop{"no $expected"};
         return !s.expected->insert(*name).second;
       }},
      {L"$children.Count -ne $expected.Count",
       [](State& s) {
         if (!s.expected) throw Stop{"no $expected"};
         return s.children.size() != s.expected->size();
       }},
      {L"$child.PSIsContainer -or ($child.Attributes -band [IO.FileAttributes]::ReparsePoint) -ne 0 -or -not "
       L"$expected.Contains($child.Name)",
       [](State& s) {
         if (s.child == nullptr || !s.expected) throw Stop{"no $child"};
         return (s.child->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
                s.expected->count(s.child->name) == 0;
       }},
      {L"-not [string]::Equals((Get-FileHash -LiteralPath ([IO.Path]::Combine($stage,$entry.name)) -Algorithm "
       L"SHA256).Hash,$entry.sha256,[StringComparison]::OrdinalIgnoreCase)",
       [](State& s) {
         const auto name = member(s, "name");
         const auto hash = member(s, "sha256");
         if (!name || !hash) return true;
         return !equalIgnoreCase(fileHash(combine(s.stage, *name)), *hash);
       }},
      {L"-not [string]::Equals([IO.Path]::GetDirectoryName($child.FullName),$stage,[StringComparison]::OrdinalIgnoreCase)",
       [](State& s) {
         if (s.child == nullptr) throw Stop{"no $child"};
         return !equalIgnoreCase(directoryName(s.child->fullName), s.stage);
       }},
  };
  return table;
}

// The collections a foreach may walk, each setting its loop variable per item.
using Walk = std::function<void(State&, const std::function<void()>&)>;
const std::map<std::wstring, Walk>& collections() {
  static const std::map<std::wstring, Walk> table = {
      {L"foreach ($entry in $manifest.files) {",
       [](State& s, const std::function<void()>& body) {
         const json& files = s.manifest.at("files");
         for (const json& entry : files) {
           s.entry = &entry;
           body();
         }
         s.entry = nullptr;
       }},
      {L"foreach ($child in $children) {",
       [](State& s, const std::function<void()>& body) {
         for (const Child& child : s.children) {
           s.child = &child;
           body();
         }
         s.child = nullptr;
       }},
  };
  return table;
}

std::wstring trim(std::wstring_view text) {
  const std::size_t first = text.find_first_not_of(L" \t\r");
  if (first == std::wstring_view::npos) return {};
  const std::size_t last = text.find_last_not_of(L" \t\r");
  return std::wstring(text.substr(first, last - first + 1));
}

// One statement line, split: an if with its condition and one-statement body (a throw or an
// exit), or a simple statement. Unknown parts stop the run.
struct Line {
  const Action* action = nullptr;
  const Condition* condition = nullptr;
  std::string thrown;
  std::optional<int> exitCode;
};

Line parse(const std::wstring& line) {
  Line parsed;
  if (line.starts_with(L"if (") && line.ends_with(L" }")) {
    const std::size_t bodyStart = line.rfind(L") { ");
    if (bodyStart == std::wstring::npos) throw Stop{"unknown statement: " + narrow(line)};
    const std::wstring condition = line.substr(4, bodyStart - 4);
    const std::wstring body = line.substr(bodyStart + 4, line.size() - bodyStart - 6);
    auto found = conditions().find(condition);
    if (found == conditions().end()) throw Stop{"unknown condition: " + narrow(condition)};
    parsed.condition = &found->second;
    static const std::wregex throwText(LR"(throw '([a-z-]+)')");
    static const std::wregex exitCode(LR"(exit ([0-9]{1,3}))");
    std::wsmatch parts;
    if (std::regex_match(body, parts, throwText)) {
      parsed.thrown = narrow(parts[1].str());
    } else if (std::regex_match(body, parts, exitCode)) {
      parsed.exitCode = std::stoi(parts[1].str());
    } else {
      throw Stop{"unknown statement: " + narrow(body)};
    }
    return parsed;
  }
  auto found = statements().find(line);
  if (found == statements().end()) throw Stop{"unknown statement: " + narrow(line)};
  parsed.action = &found->second;
  return parsed;
}

void execute(State& state, const Line& line) {
  if (line.action != nullptr) return (*line.action)(state);
  if (!(*line.condition)(state)) return;
  if (line.exitCode) throw Exit{*line.exitCode};
  throw Stop{line.thrown};
}

// A statement of the script: one line, or a foreach with its body.
struct Step {
  Line line;
  const Walk* walk = nullptr;
  std::vector<Line> body;
};

// The five header lines, each by its grammar.
void header(State& state, const std::vector<std::wstring>& lines) {
  static const std::wregex stage(LR"(\$stage=\[Text\.Encoding\]::Unicode\.GetString\(\[Convert\]::FromBase64String\('([A-Za-z0-9+/]*={0,2})'\)\))");
  static const std::wregex controller(LR"(\$controllerId=([1-9][0-9]{0,9}))");
  static const std::wregex created(LR"(\$created=([1-9][0-9]{0,19}))");
  static const std::wregex image(LR"(\$expectedImage='([0-9a-f]{64})')");
  std::wsmatch parts;
  if (lines.size() < 5 || lines[0] != L"$ErrorActionPreference='Stop'") throw Stop{"header: error preference"};
  if (!std::regex_match(lines[1], parts, stage)) throw Stop{"header: stage"};
  const std::string encoded = narrow(parts[1].str());
  std::vector<unsigned char> bytes(encoded.size() / 4 * 3 + 3);
  const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                                      static_cast<int>(encoded.size()));
  std::size_t size = decoded < 0 ? 1 : static_cast<std::size_t>(decoded);
  for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i) --size;
  if (decoded < 0 || encoded.size() % 4 != 0 || size % 2 != 0) throw Stop{"header: stage encoding"};
  for (std::size_t i = 0; i < size; i += 2) state.stage += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
  if (!std::regex_match(lines[2], parts, controller)) throw Stop{"header: controller"};
  const unsigned long long id = std::stoull(parts[1].str());
  if (id > 0xFFFFFFFFull) throw Stop{"header: controller"};
  state.controllerId = static_cast<DWORD>(id);
  if (!std::regex_match(lines[3], parts, created)) throw Stop{"header: created"};
  try {
    state.created = std::stoull(parts[1].str());
  } catch (const std::out_of_range&) {
    throw Stop{"header: created"};
  }
  if (!std::regex_match(lines[4], parts, image)) throw Stop{"header: image"};
  state.expectedImage = parts[1].str();
}
}  // namespace

Outcome run(const std::wstring& script) {
  std::vector<std::wstring> lines;
  for (std::size_t at = 0; at <= script.size();) {
    std::size_t end = script.find(L'\n', at);
    if (end == std::wstring::npos) end = script.size();
    lines.push_back(script.substr(at, end - at));
    at = end + 1;
  }
  State state;
  try {
    header(state, lines);
    // The whole script is parsed before its first statement runs, as PowerShell does.
    std::vector<Step> steps;
    for (std::size_t i = 5; i < lines.size(); ++i) {
      const std::wstring line = trim(lines[i]);
      if (line.empty()) continue;
      if (!line.starts_with(L"foreach (")) {
        steps.push_back(Step{parse(line), nullptr, {}});
        continue;
      }
      auto walk = collections().find(line);
      if (walk == collections().end()) throw Stop{"unknown statement: " + narrow(line)};
      Step step{{}, &walk->second, {}};
      for (++i; i < lines.size() && trim(lines[i]) != L"}"; ++i) {
        const std::wstring inner = trim(lines[i]);
        if (inner.starts_with(L"foreach (")) throw Stop{"unknown statement: nested foreach"};
        if (!inner.empty()) step.body.push_back(parse(inner));
      }
      if (i == lines.size()) throw Stop{"unterminated foreach"};
      steps.push_back(std::move(step));
    }
    for (const Step& step : steps) {
      if (step.walk == nullptr) {
        execute(state, step.line);
        continue;
      }
      (*step.walk)(state, [&] {
        for (const Line& line : step.body) execute(state, line);
      });
    }
  } catch (const Stop& stop) {
    return {1, stop.reason};
  } catch (const Exit& exit) {
    return {exit.code, {}};
  } catch (const std::exception& failure) {
    return {1, failure.what()};
  }
  return {0, {}};
}

}  // namespace powershell
