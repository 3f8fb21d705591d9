// Share modes and delete dispositions across the processes of a machine.
//
// Every file system object has a lock file under M/machine/locks/, named by its identity
// (device, inode, generation; a named stream adds its name), so a rename keeps its
// state. Each open handle holds open-file-description byte-range locks on it: one byte
// saying "open", and per class (read, write, delete) one byte for "has this access" and
// one for "does not share it". A new open tests the bytes of the others under a guard
// byte, so that two opens never pass the test at once. The locks belong to the
// description, so they vanish when the process dies, as its handles do. A pending delete
// is the first byte of the file's content: it outlives a crashed holder, and the next
// open that finds no other holder completes it.
#pragma once
#include <sys/types.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace standin {

struct ObjectKey {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint32_t generation = 0;
  std::wstring stream;  // empty for the object itself
};

class ObjectLock {
 public:
  ~ObjectLock();
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

  // Registers one open. A pending delete with other holders answers ERROR_ACCESS_DENIED;
  // one whose holders are gone is completed here (the object at hostPath removed) and
  // answers ERROR_FILE_NOT_FOUND with `completedDelete` set, so the caller looks again.
  // A share conflict answers ERROR_SHARING_VIOLATION.
  static DWORD acquire(const ObjectKey& key, ACCESS_MASK granted, DWORD share, const std::string& hostPath,
                       bool directory, std::unique_ptr<ObjectLock>& out, bool& completedDelete);

  // The pending delete of an object looked at without opening it: ERROR_SUCCESS when
  // none, ERROR_ACCESS_DENIED while a holder keeps it, and for one whose holders are
  // gone the delete is completed here and the answer is ERROR_FILE_NOT_FOUND.
  static DWORD probeDeletePending(const ObjectKey& key, const std::string& hostPath, bool directory);

  // Sets or clears the pending delete of the object.
  void setDeletePending(bool pending);
  bool deletePending() const;
  // Whether a handle other than this one has the object open.
  bool openByOthers() const;
  // Called when the handle closes: a pending delete (or delete-on-close) is carried out
  // when no other handle remains. hostPath is where the object is now.
  void release(const std::function<std::string()>& hostPath, bool directory, bool deleteOnClose);

 private:
  ObjectLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  bool released_ = false;
};

// Whether any handle of the machine has the object open (for replacing a target).
bool objectOpen(const ObjectKey& key);
// Whether a process runs the file as its image.
bool runningImage(dev_t device, ino_t inode);
// Whether any process holds an object strictly below the host directory open.
bool openBelow(const std::string& hostDirectory);
// The lock file of an identity (exposed for tests and the benchmark's cleanup).
std::string lockPathOf(const ObjectKey& key);

}  // namespace standin
