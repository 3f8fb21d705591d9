// Loadable modules. A library is a shared object of the host, loaded with dlopen from the
// place its Windows path names; the module handle is the loader's handle. The search for
// a bare name follows the process's DLL search policy (SetDefaultDllDirectories) or the
// flags of the call; the current directory is searched only by the unrestricted policy.
// The machine setting "withdrawn-exports" ("<library>!<export> ...") makes GetProcAddress
// miss those exports, as on a Windows release that does not have them yet.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sstream>

#include "internal/paths.h"
#include "internal/settings.h"
#include "internal/unicode.h"

namespace standin {
DWORD defaultDllDirectories();
}

namespace {
std::mutex moduleLock;
std::map<void*, unsigned>& loadedModules() {
  static std::map<void*, unsigned> modules;
  return modules;
}
// The file name each loaded module was found under.
std::map<void*, std::wstring>& moduleNames() {
  static std::map<void*, std::wstring> names;
  return names;
}

void* executableModule() {
  static void* self = dlopen(nullptr, RTLD_NOW);
  return self;
}

bool isFullyQualified(std::wstring_view name) {
  if (name.size() >= 3 && name[1] == L':' && (name[2] == L'\\' || name[2] == L'/')) return true;
  return name.size() >= 2 && (name[0] == L'\\' || name[0] == L'/') && (name[1] == L'\\' || name[1] == L'/');
}

bool hasSeparator(std::wstring_view name) { return name.find_first_of(L"\\/") != std::wstring_view::npos; }

std::wstring parentOf(const std::wstring& path) {
  std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// The existing regular file a Windows path names, as a host path; a failure answers its code.
DWORD fileAt(const std::wstring& path, std::string& host) {
  standin::WindowsPath parsed;
  DWORD status = standin::parseWindowsPath(path, parsed);
  if (status != ERROR_SUCCESS) return status == ERROR_INVALID_NAME ? ERROR_MOD_NOT_FOUND : status;
  standin::ResolvedPath resolved;
  status = standin::resolvePath(parsed, true, resolved);
  if (status != ERROR_SUCCESS || !resolved.exists) return ERROR_MOD_NOT_FOUND;
  if (!S_ISREG(resolved.mode)) return ERROR_ACCESS_DENIED;
  // The loader reads the image like any other reader: the file's descriptor decides.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(file);
  host = resolved.host.string();
  return ERROR_SUCCESS;
}

// The folders a bare name is looked for in, in order.
std::vector<std::wstring> searchFolders(DWORD flags) {
  constexpr DWORD searchFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  DWORD policy = (flags & searchFlags) != 0 ? (flags & searchFlags) : standin::defaultDllDirectories();
  wchar_t image[32768];
  DWORD length = GetModuleFileNameW(nullptr, image, 32768);
  std::wstring applicationDir = length > 0 && length < 32768 ? parentOf(std::wstring(image, length)) : std::wstring();
  std::vector<std::wstring> folders;
  if (policy == 0) {
    if (!applicationDir.empty()) folders.push_back(applicationDir);
    folders.push_back(L"C:\\Windows\\System32");
    folders.push_back(L"C:\\Windows");
    folders.push_back(standin::currentDirectory());
    return folders;
  }
  if ((policy & LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0) policy |= LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  if ((policy & LOAD_LIBRARY_SEARCH_APPLICATION_DIR) != 0 && !applicationDir.empty()) folders.push_back(applicationDir);
  if ((policy & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0) folders.push_back(L"C:\\Windows\\System32");
  return folders;
}

bool unloadable(const std::wstring& name) {
  const auto setting = standin::machineSetting("unloadable-libraries");
  if (!setting) return false;
  const std::wstring file = name.substr(name.find_last_of(L"\\/") + 1);
  std::istringstream words(*setting);
  for (std::string word; words >> word;)
    if (standin::equalNoCase(standin::fromUtf8(word), file)) return true;
  return false;
}

bool withdrawn(void* module, const char* exportName) {
  const auto setting = standin::machineSetting("withdrawn-exports");
  if (!setting) return false;
  std::wstring library;
  {
    std::lock_guard guard(moduleLock);
    auto found = moduleNames().find(module);
    if (found == moduleNames().end()) return false;
    library = found->second;
  }
  std::istringstream words(*setting);
  for (std::string word; words >> word;) {
    const std::size_t bang = word.find('!');
    if (bang != std::string::npos && word.substr(bang + 1) == exportName &&
        standin::equalNoCase(standin::fromUtf8(word.substr(0, bang)), library))
      return true;
  }
  return false;
}

std::wstring withDefaultExtension(std::wstring name) {
  std::size_t slash = name.find_last_of(L"\\/");
  std::size_t dot = name.find_last_of(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) name += L".dll";
  return name;
}
}  // namespace

extern "C" HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  constexpr DWORD known = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                          LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                          LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (lpLibFileName == nullptr || *lpLibFileName == L'\0' || hFile != nullptr || (dwFlags & ~known) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::wstring name = withDefaultExtension(lpLibFileName);
  // A load that searches the library's own folder needs the library's full path.
  if ((dwFlags & LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) != 0 && !isFullyQualified(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (unloadable(name)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string host;
  DWORD status = ERROR_MOD_NOT_FOUND;
  if (hasSeparator(name)) {
    std::wstring full;
    status = standin::fullPathName(name, full);
    if (status == ERROR_SUCCESS) status = fileAt(full, host);
  } else {
    for (const std::wstring& folder : searchFolders(dwFlags)) {
      status = fileAt(folder + L"\\" + name, host);
      if (status != ERROR_MOD_NOT_FOUND && status != ERROR_PATH_NOT_FOUND && status != ERROR_FILE_NOT_FOUND) break;
    }
  }
  if (status != ERROR_SUCCESS) {
    SetLastError(status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND ? ERROR_MOD_NOT_FOUND : status);
    return nullptr;
  }
  void* module = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  std::lock_guard guard(moduleLock);
  ++loadedModules()[module];
  moduleNames()[module] = name.substr(name.find_last_of(L"\\/") + 1);
  SetLastError(ERROR_SUCCESS);
  return module;
}

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (hLibModule == executableModule()) return TRUE;
  std::unique_lock guard(moduleLock);
  auto found = loadedModules().find(hLibModule);
  if (found == loadedModules().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (--found->second == 0) {
    loadedModules().erase(found);
    moduleNames().erase(hLibModule);
  }
  guard.unlock();
  dlclose(hLibModule);
  return TRUE;
}

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return executableModule();
  // Named lookups of loaded libraries are not needed by the product.
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  void* module = hModule == nullptr ? executableModule() : hModule;
  {
    std::lock_guard guard(moduleLock);
    if (module != executableModule() && loadedModules().count(module) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  // Lookups by ordinal (a name pointer below 64K) have no ordinals to find here.
  if (lpProcName == nullptr || reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = withdrawn(module, lpProcName) ? nullptr : dlsym(module, lpProcName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<FARPROC>(symbol);
}
