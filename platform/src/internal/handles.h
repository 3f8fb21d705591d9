// The per-process handle table. A HANDLE is an index into it (multiples of 4, freed
// values reused last-in first-out as Windows does) naming a typed kernel object.
#pragma once
#include <windows.h>

#include <memory>
#include <optional>

namespace standin {

enum class ObjectKind { Console, File, Directory, Pipe, Event, Process, Thread, Token, Job, Search, Service, Manager, RegistryKey, Other };

struct Object {
  virtual ~Object() = default;
  virtual ObjectKind kind() const = 0;
  // Synchronous I/O of ReadFile/WriteFile; answers a Win32 code.
  virtual DWORD read(void* buffer, DWORD size, DWORD& done, OVERLAPPED* overlapped);
  virtual DWORD write(const void* buffer, DWORD size, DWORD& done, OVERLAPPED* overlapped);
};

struct Entry {
  std::shared_ptr<Object> object;
  ACCESS_MASK access = 0;
  bool inherit = false;
};

HANDLE insertHandle(std::shared_ptr<Object> object, ACCESS_MASK access, bool inherit = false);
// Null when the handle names nothing; the last error is then ERROR_INVALID_HANDLE.
std::shared_ptr<Object> lookupHandle(HANDLE handle, ACCESS_MASK* access = nullptr);
template <class T>
std::shared_ptr<T> lookupAs(HANDLE handle, ACCESS_MASK* access = nullptr) {
  auto object = std::dynamic_pointer_cast<T>(lookupHandle(handle, access));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}
// The whole entry (object, access, inheritance); none when the handle names nothing.
std::optional<Entry> lookupEntry(HANDLE handle);
// Handles that another process placed in this one (DuplicateHandle into a process) have
// values from kImportedHandleBase up; the importer turns such a value into its entry on
// first use (none: no such handle). It runs under the table's lock and must not use it.
inline constexpr ULONG_PTR kImportedHandleBase = 0x40000000;
std::optional<Entry> importHandle(ULONG_PTR value);
// Removes the entry; false (ERROR_INVALID_HANDLE) when there is none.
bool removeHandle(HANDLE handle);
// Changes an entry's inheritance; false (ERROR_INVALID_HANDLE) when there is none.
bool setHandleInheritance(HANDLE handle, bool inherit);
std::size_t openHandleCount();

inline bool isPseudoHandle(HANDLE handle) {
  auto value = reinterpret_cast<LONG_PTR>(handle);
  return value < 0 && value >= -6;
}
}  // namespace standin
