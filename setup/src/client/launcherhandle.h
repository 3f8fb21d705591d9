// Scoped owners of what Windows hands out: each takes the raw value on the line that
// receives it and releases it exactly once, on every exit path. Move-only.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <winsvc.h>

#include <utility>

namespace QuenfoldLauncher {

// Owner of one raw value of type T; Release frees it, Valid says whether there is one to free.
template <class T, class Traits>
class UniqueResource {
 public:
  UniqueResource() noexcept = default;
  explicit UniqueResource(T value) noexcept : value_(value) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(std::exchange(other.value_, Traits::empty())) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, Traits::empty());
    }
    return *this;
  }
  ~UniqueResource() { reset(); }

  T get() const noexcept { return value_; }
  bool valid() const noexcept { return Traits::valid(value_); }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without releasing.
  T release() noexcept { return std::exchange(value_, Traits::empty()); }
  void reset(T value = Traits::empty()) noexcept {
    if (Traits::valid(value_)) Traits::close(value_);
    value_ = value;
  }

 private:
  T value_ = Traits::empty();
};

struct KernelHandleTraits {
  static HANDLE empty() noexcept { return nullptr; }
  static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};

struct FindHandleTraits {
  static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) noexcept { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void close(HANDLE h) noexcept { FindClose(h); }
};

struct ServiceHandleTraits {
  static SC_HANDLE empty() noexcept { return nullptr; }
  static bool valid(SC_HANDLE h) noexcept { return h != nullptr; }
  static void close(SC_HANDLE h) noexcept { CloseServiceHandle(h); }
};

struct LocalMemoryTraits {
  static void* empty() noexcept { return nullptr; }
  static bool valid(void* p) noexcept { return p != nullptr; }
  static void close(void* p) noexcept { LocalFree(p); }
};

struct TaskMemoryTraits {
  static PWSTR empty() noexcept { return nullptr; }
  static bool valid(PWSTR p) noexcept { return p != nullptr; }
  static void close(PWSTR p) noexcept { CoTaskMemFree(p); }
};

// A kernel handle: file, directory, process, thread, token, pipe, event, job.
using Handle = UniqueResource<HANDLE, KernelHandleTraits>;
// A search of FindFirstFileW or FindFirstStreamW.
using FindHandle = UniqueResource<HANDLE, FindHandleTraits>;
// An SCM manager or service handle.
using ServiceHandle = UniqueResource<SC_HANDLE, ServiceHandleTraits>;
// Memory the system allocated for us: string SIDs, SDDL text, descriptors.
using LocalMemory = UniqueResource<void*, LocalMemoryTraits>;
// A known-folder path of SHGetKnownFolderPath.
using TaskMemory = UniqueResource<PWSTR, TaskMemoryTraits>;

}  // namespace QuenfoldLauncher
