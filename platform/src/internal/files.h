// File and directory handles: what CreateFileW returns. Other families (security,
// images, trust) read the object behind a handle through FileObject: its descriptor,
// its identity and where it is now.
#pragma once
#include <sys/stat.h>
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "internal/handles.h"
#include "internal/object_security.h"
#include "internal/sharing.h"

namespace standin {

// The name a new file has while CreateFileW makes it: ":" keeps every Windows caller from
// spelling it, and folder listings leave it out.
inline constexpr const char* kUnbornPrefix = ":unborn-";

// The generic mapping of files and directories.
inline constexpr GenericMapping kFileMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                             FILE_ALL_ACCESS};

struct FileObject : Object {
  int fd = -1;                  // O_PATH for a reparse point opened as itself
  bool directory = false;
  bool reparsePoint = false;    // the symbolic link itself was opened
  bool deleteOnClose = false;
  ACCESS_MASK granted = 0;
  ObjectKey key;                // its generation read on first use: see identity()
  std::unique_ptr<ObjectLock> lock;
  // A named stream: its extended attribute and contents, written through on every write.
  std::string streamAttribute;
  std::string streamData;
  std::uint64_t streamPosition = 0;
  // The host file whose bytes replace this new file's when its last handle closes (see
  // file_swaps.h); empty for every other object.
  std::string swapSource;

  ~FileObject() override;
  ObjectKind kind() const override { return directory ? ObjectKind::Directory : ObjectKind::File; }
  DWORD read(void* buffer, DWORD size, DWORD& done, OVERLAPPED* overlapped) override;
  DWORD write(const void* buffer, DWORD size, DWORD& done, OVERLAPPED* overlapped) override;
  // The host path the object has now (it follows renames); empty once it is deleted.
  std::string hostPath() const;
  bool isStream() const { return !streamAttribute.empty(); }
  // The object's full identity (device, inode and generation).
  const ObjectKey& identity();

 private:
  LookOnce identityOnce_;
};

struct WindowsPath;

// The exact spelling on drive C: without any link on the way, opened in one call with
// `flags` (never following a link); -1 with errno set otherwise, and the caller takes the
// case-insensitive walk. `host` is the host path the spelling names.
int openExactly(const WindowsPath& path, int flags, std::string& host);

// The file object a handle names; null with ERROR_INVALID_HANDLE otherwise.
std::shared_ptr<FileObject> lookupFile(HANDLE handle);

// Identity of an open object: device, inode and the inode's generation (left to be read
// on first use unless `withGeneration`).
ObjectKey identityOf(int fd, const struct stat& info, bool withGeneration = true);
DWORD volumeSerialOf(dev_t device);
FILETIME fileTimeOf(const struct timespec& time);

// The attributes a file system object keeps besides what its kind implies: only
// FILE_ATTRIBUTE_READONLY is modelled. They live in the object's extended attribute,
// so hard links share them and renames keep them.
inline constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY;
// `fd`, when not -1, is a descriptor of the object that reads its attributes.
DWORD keptAttributes(const std::string& hostPath, int fd = -1);
DWORD keepAttributes(const std::string& hostPath, DWORD attributes);

// The pending delete of the object at a host path (its last part not followed), as
// ObjectLock::probeDeletePending answers it.
DWORD probeDeletePendingAt(const std::string& hostPath);
// Whether a new name may be made in a host folder: not while the folder waits for its
// delete (ERROR_ACCESS_DENIED), nor once it is gone (ERROR_PATH_NOT_FOUND).
DWORD folderTakesNewNames(const std::string& hostFolder);

// The extended attribute that holds a named stream ("user.standin.stream." + name).
std::string streamAttributeOf(const std::wstring& name);

}  // namespace standin
