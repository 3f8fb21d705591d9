// The per-process handle table and CloseHandle.
#include "internal/handles.h"

#include <mutex>
#include <unordered_map>
#include <vector>

namespace standin {
namespace {
struct Table {
  std::mutex lock;
  std::unordered_map<ULONG_PTR, Entry> entries;
  std::vector<ULONG_PTR> freed;
  ULONG_PTR next = 4;
};

Table& table() {
  static auto* instance = new Table;  // outlives static destructors that still close handles
  return *instance;
}

// The entry of a value, imported on first use; called under the table's lock.
std::unordered_map<ULONG_PTR, Entry>::iterator findLocked(Table& t, ULONG_PTR value) {
  auto found = t.entries.find(value);
  if (found != t.entries.end() || value < kImportedHandleBase) return found;
  auto imported = importHandle(value);
  if (!imported) return t.entries.end();
  return t.entries.emplace(value, std::move(*imported)).first;
}
}  // namespace

DWORD Object::read(void*, DWORD, DWORD& done, OVERLAPPED*) {
  done = 0;
  return ERROR_INVALID_FUNCTION;
}

DWORD Object::write(const void*, DWORD, DWORD& done, OVERLAPPED*) {
  done = 0;
  return ERROR_INVALID_FUNCTION;
}

HANDLE insertHandle(std::shared_ptr<Object> object, ACCESS_MASK access, bool inherit) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  ULONG_PTR value;
  if (!t.freed.empty()) {
    value = t.freed.back();
    t.freed.pop_back();
  } else {
    value = t.next;
    t.next += 4;
  }
  t.entries[value] = Entry{std::move(object), access, inherit};
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> lookupHandle(HANDLE handle, ACCESS_MASK* access) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto found = findLocked(t, reinterpret_cast<ULONG_PTR>(handle));
  if (found == t.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (access != nullptr) *access = found->second.access;
  return found->second.object;
}

std::optional<Entry> lookupEntry(HANDLE handle) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto found = findLocked(t, reinterpret_cast<ULONG_PTR>(handle));
  if (found == t.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return found->second;
}

bool removeHandle(HANDLE handle) {
  std::shared_ptr<Object> released;  // destroyed outside the lock: closing may do I/O
  auto& t = table();
  {
    std::lock_guard guard(t.lock);
    auto found = findLocked(t, reinterpret_cast<ULONG_PTR>(handle));
    if (found == t.entries.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    released = std::move(found->second.object);
    t.entries.erase(found);
    if (reinterpret_cast<ULONG_PTR>(handle) < kImportedHandleBase) t.freed.push_back(reinterpret_cast<ULONG_PTR>(handle));
  }
  return true;
}

bool setHandleInheritance(HANDLE handle, bool inherit) {
  auto& t = table();
  std::lock_guard guard(t.lock);
  auto found = findLocked(t, reinterpret_cast<ULONG_PTR>(handle));
  if (found == t.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  found->second.inherit = inherit;
  return true;
}

std::size_t openHandleCount() {
  auto& t = table();
  std::lock_guard guard(t.lock);
  return t.entries.size();
}
}  // namespace standin

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (standin::isPseudoHandle(hObject)) return TRUE;
  return standin::removeHandle(hObject) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
  if ((dwMask & ~(HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE)) != 0 || standin::isPseudoHandle(hObject)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((dwMask & HANDLE_FLAG_PROTECT_FROM_CLOSE) != 0 && (dwFlags & HANDLE_FLAG_PROTECT_FROM_CLOSE) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // protection from closing is not modelled
    return FALSE;
  }
  if ((dwMask & HANDLE_FLAG_INHERIT) == 0) return standin::lookupEntry(hObject) ? TRUE : FALSE;
  return standin::setHandleInheritance(hObject, (dwFlags & HANDLE_FLAG_INHERIT) != 0) ? TRUE : FALSE;
}
