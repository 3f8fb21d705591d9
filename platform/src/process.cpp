// Command line, environment and DLL search policy of the current process.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "internal/machine.h"
#include "internal/unicode.h"

// Gives the host process its Win32 view of the command line, environment, default DLL search
// flags, local heap and ids. The command line is built once, from a variable or from /proc, and
// then cached; CommandLineToArgvW splits such a line and falls back on the cached one when given
// nothing. The environment calls work directly on the host's environ, converting between UTF-8 and
// wide text under one lock, and keep two internal variables out of what callers list or read.
// LocalAlloc and LocalFree sit on the C heap, and the argument block relies on that pair.
extern char** environ;

namespace standin {
namespace {

// Windows quoting of one argument, so that CommandLineToArgvW gives it back unchanged.
std::wstring quoteArgument(const std::wstring& arg, bool first) {
  if (first) {
    // The program name is split without backslash rules: quote it whole.
    return L"\"" + arg + L"\"";
  }
  // An empty argument must be quoted or it would vanish between blanks. Backslashes alone need no
  // quoting: a\b stays as it is.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled and one more escapes the quote, so a\"b becomes
      // "a\\\"b".
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring buildCommandLine() {
  // A process started through CreateProcessW gets its command line exactly as given.
  if (const char* given = std::getenv(kCommandLineVariable)) {
    std::wstring line = fromUtf8(given);
    // Removed only after the text is copied, since `given` points into the environment. A second
    // build would therefore take the /proc route, which is why GetCommandLineW caches the result.
    unsetenv(kCommandLineVariable);
    return line;
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wstring line;
  std::size_t start = 0;
  bool first = true;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    // Each argument ends in a NUL; if the last one lacks it, the rest of the data is taken. Two
    // NULs in a row yield an empty argument, not a gap.
    if (end == std::string::npos) end = raw.size();
    if (!first) line += L' ';
    line += quoteArgument(fromUtf8(std::string_view(raw).substr(start, end - start)), first);
    first = false;
    start = end + 1;
  }
  return line;
}

// Held while the calls below walk or change environ, because setenv and unsetenv may move the
// array under a reader.
std::mutex environmentLock;

bool hiddenVariable(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  return name == kMachineRootVariable || name == kCommandLineVariable;
}

// "=C:=C:\work" gives "=C:", and an entry without a separator is all name.
std::wstring entryName(const std::wstring& entry) {
  // A leading "=" belongs to the name (the per-drive current directories).
  auto equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

bool validName(LPCWSTR name) {
  if (name == nullptr || *name == L'\0') return false;
  // The search starts at the second character, so "=C:" passes and "A=B" does not. The empty check
  // above keeps name + 1 inside the string.
  return std::wcschr(name + 1, L'=') == nullptr;
}
}  // namespace
}  // namespace standin

extern "C" LPWSTR WINAPI GetCommandLineW(void) {
  // Every caller gets the same writable buffer, which lives as long as the process and must not be
  // freed.
  static std::wstring line = standin::buildCommandLine();
  return line.data();
}

// Parses into `args` first, then copies everything into a block the caller owns. The count is
// written only on success.
extern "C" LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (pNumArgs == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args;
  const wchar_t* p = lpCmdLine;
  if (p == nullptr || *p == L'\0') {
    // An empty command line names the current program only.
    int count = 0;
    LPWSTR* own = CommandLineToArgvW(GetCommandLineW(), &count);
    if (own == nullptr) return nullptr;
    args.emplace_back(count > 0 ? own[0] : L"");
    LocalFree(own);
  } else {
    // argv[0]: up to the closing quote, or up to the first blank; no backslash rules.
    std::wstring program;
    if (*p == L'"') {
      ++p;
      while (*p != L'\0' && *p != L'"') program += *p++;
      // An unclosed quote runs to the end of the line, and the test keeps p from stepping over the
      // terminator.
      if (*p == L'"') ++p;
    } else {
      while (*p != L'\0' && *p != L' ' && *p != L'\t') program += *p++;
    }
    args.push_back(program);
    for (;;) {
      while (*p == L' ' || *p == L'\t') ++p;
      // Trailing blanks add no argument.
      if (*p == L'\0') break;
      std::wstring arg;
      bool quoted = false;
      while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
        if (*p == L'\\') {
          std::size_t backslashes = 0;
          while (*p == L'\\') {
            ++backslashes;
            ++p;
          }
          if (*p == L'"') {
            arg.append(backslashes / 2, L'\\');
            // Three backslashes and a quote give one backslash and a literal quote. Two and a
            // quote give one backslash, and p stays on the quote so that the next pass treats it
            // as a delimiter.
            if (backslashes % 2 == 1) {
              arg += L'"';
              ++p;
            }
          } else {
            arg.append(backslashes, L'\\');
          }
        } else if (*p == L'"') {
          // Quoting stays on after the pair, so "a"" b" is the single argument a" b.
          if (quoted && p[1] == L'"') {
            arg += L'"';  // "" inside quotes is one literal quote
            p += 2;
          } else {
            quoted = !quoted;
            ++p;
          }
        } else {
          arg += *p++;
        }
      }
      args.push_back(arg);
    }
  }
  // One block: the pointer array, then the strings; freed by one LocalFree.
  std::size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  // Each string needs its length plus a terminator: "a" and "bc" take three pointers, the last
  // null, and 2 + 3 = 5 characters.
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(LPTR, bytes));
  // LocalAlloc has already set the last error.
  if (block == nullptr) return nullptr;
  auto* text = reinterpret_cast<WCHAR*>(block + args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
    text += args[i].size() + 1;
  }
  block[args.size()] = nullptr;
  *pNumArgs = static_cast<int>(args.size());
  return block;
}

extern "C" LPWCH WINAPI GetEnvironmentStringsW(void) {
  std::wstring block;
  {
    std::lock_guard guard(standin::environmentLock);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (standin::hiddenVariable(*e)) continue;
      block += standin::fromUtf8(*e);
      // The NUL becomes part of the block: A=1 and B=2 take 3 + 1 + 3 + 1 characters, and the
      // final NUL makes 9.
      block += L'\0';
    }
  }
  // An empty environment still ends in two NULs.
  if (block.empty()) block += L'\0';
  block += L'\0';
  auto* out = static_cast<LPWCH>(std::malloc(block.size() * sizeof(WCHAR)));
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(out, block.data(), block.size() * sizeof(WCHAR));
  return out;
}

extern "C" BOOL WINAPI FreeEnvironmentStringsW(LPWCH penv) {
  // Pairs with the malloc in GetEnvironmentStringsW; null is accepted.
  std::free(penv);
  return TRUE;
}

// Names compare without regard to case, as on Windows: setting "path" replaces "PATH".
extern "C" BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  if (!standin::validName(lpName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring name = lpName;
  std::string narrowName = standin::toUtf8(name);
  std::lock_guard guard(standin::environmentLock);
  if (narrowName == standin::kMachineRootVariable) {
    // The stand-in's own variable is not part of the product's environment.
    if (lpValue == nullptr) {
      // Deletion answers as if the variable did not exist, in line with the calls that hide it.
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return FALSE;
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  bool found = false;
  // Names are copied in their existing spelling before anything is removed: unsetenv is
  // case-sensitive and shifts environ, which would upset the walk. With both PATH and Path
  // present, both go.
  std::vector<std::string> matches;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (standin::hiddenVariable(*e)) continue;
    std::wstring existing = standin::entryName(standin::fromUtf8(*e));
    if (standin::equalNoCase(existing, name)) matches.push_back(standin::toUtf8(existing));
  }
  for (const auto& match : matches) {
    found = true;
    if (match.empty() || match[0] == '=' || unsetenv(match.c_str()) != 0) {
      // Names with a leading "=" cannot go through unsetenv; drop the entry directly.
      std::size_t at = 0, out = 0;
      for (; environ[at] != nullptr; ++at) {
        std::string_view entry = environ[at];
        bool same = entry.size() > match.size() && entry.substr(0, match.size()) == match && entry[match.size()] == '=';
        // Compacts the array in place, keeping the order of the remaining entries; `out` never
        // passes `at`.
        if (!same) environ[out++] = environ[at];
      }
      environ[out] = nullptr;
    }
  }
  // Only a null value means deletion, and the loop above has already done it; an empty value goes
  // on to setenv.
  if (lpValue == nullptr) {
    if (!found) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return FALSE;
    }
    return TRUE;
  }
  if (name[0] == L'=' || setenv(narrowName.c_str(), standin::toUtf8(lpValue).c_str(), 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

extern "C" DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring value;
  bool found = false;
  {
    std::lock_guard guard(standin::environmentLock);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (standin::hiddenVariable(*e)) continue;
      std::wstring entry = standin::fromUtf8(*e);
      std::wstring name = standin::entryName(entry);
      if (standin::equalNoCase(name, lpName)) {
        // For "A=1" the value starts at 1 + 1 = 2. An entry without "=" would put the start past
        // its end, where substr throws, hence the min.
        value = entry.substr(std::min(entry.size(), name.size() + 1));
        found = true;
        break;
      }
    }
  }
  if (!found) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // For "abc", a size of 3 returns 4, the room needed with the terminator; a size of 4 copies and
  // returns 3.
  if (lpBuffer == nullptr || nSize <= value.size()) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(lpBuffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(value.size());
}

namespace {
std::mutex dllLock;
// Zero means that no default has been set, since SetDefaultDllDirectories rejects it.
DWORD dllDirectories = 0;
}  // namespace

extern "C" BOOL WINAPI SetDefaultDllDirectories(DWORD DirectoryFlags) {
  constexpr DWORD known = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                          LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (DirectoryFlags == 0 || (DirectoryFlags & ~known) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(dllLock);
  // Replaces the earlier flags rather than adding to them.
  dllDirectories = DirectoryFlags;
  return TRUE;
}

namespace standin {
// What LoadLibrary searches (used by the module loader).
DWORD defaultDllDirectories() {
  std::lock_guard guard(dllLock);
  return dllDirectories;
}
}  // namespace standin

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  // A request for zero bytes still allocates one, so null can only mean failure.
  void* p = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, uBytes == 0 ? 1 : uBytes) : std::malloc(uBytes == 0 ? 1 : uBytes);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

extern "C" DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
// On Linux the main thread's id equals the process id.
extern "C" DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(gettid()); }
// A pseudo handle, recognised by its value; it means whichever process uses it.
extern "C" HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
extern "C" HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
