// Share modes and delete dispositions across the processes of a machine.
//
// Each open handle records its share mode as open-file-description byte-range locks on
// the object's own descriptor, far beyond any data a file can hold: one byte saying
// "open", and per class (read, write, delete) one byte for "has this access" and one for
// "does not share it"; a named stream has its own run of bytes. One more byte past the
// object's run says that a process about to run the file as its image holds it. The locks
// belong to the handle's description, so a handle costs one host descriptor, and they
// vanish when the process dies, as its handles do. A reparse point opened as itself has no descriptor
// that takes locks: its handle keeps a lock file under M/machine/locks/ (named by the
// link's identity) as well. A new open records its bytes and then tests the bytes of the
// others: two conflicting opens at once may both see the other and step back, never both
// pass. One that meets another's bytes (or finds deletes pending on the machine) steps back
// and asks again while it holds the object's guard, a byte of the machine's guard file
// picked by the identity, where it tests before it records, as do deletes and the pending
// delete's rules. A pending delete is a marker file under
// M/machine/locks/: it outlives a crashed holder, and the next open that finds no other
// holder completes it.
#pragma once
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace standin {

// Runs a look at most once per object, as std::call_once would, but without the kernel
// wake-up call_once makes after every first run: nearly always one thread looks alone.
class LookOnce {
 public:
  template <class Look>
  void operator()(Look&& look) noexcept {
    for (;;) {
      int state = state_.load(std::memory_order_acquire);
      if (state == kDone) return;
      if (state == kNone && state_.compare_exchange_strong(state, kLooking, std::memory_order_acq_rel)) {
        look();
        state_.store(kDone, std::memory_order_release);
        return;
      }
      sched_yield();
    }
  }

 private:
  static constexpr int kNone = 0, kLooking = 1, kDone = 2;
  std::atomic<int> state_{kNone};
};

struct ObjectKey {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint32_t generation = 0;
  // An open reads the generation only when something asks for it (an identity, a pending
  // delete); until then it is not known.
  bool generationKnown = true;
  std::wstring stream;  // empty for the object itself
};

// Fills in the generation of a key read without it, from a descriptor of the object.
void completeIdentity(ObjectKey& key, int fd);

class ObjectLock {
 public:
  ~ObjectLock();
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

  // Registers one open on the handle's own descriptor `objectFd` (`link`: an O_PATH
  // descriptor of a reparse point, which records on a lock file instead). A pending
  // delete with other holders answers ERROR_ACCESS_DENIED; one whose holders are gone is
  // completed here (the object at hostPath removed) and answers ERROR_FILE_NOT_FOUND with
  // `completedDelete` set, so the caller looks again. A share conflict answers
  // ERROR_SHARING_VIOLATION.
  static DWORD acquire(const ObjectKey& key, int objectFd, bool link, ACCESS_MASK granted, DWORD share,
                       const std::string& hostPath, bool directory, std::unique_ptr<ObjectLock>& out,
                       bool& completedDelete);

  // The pending delete of an object looked at without a handle (`objectFd` a descriptor
  // opened for the look): ERROR_SUCCESS when none, ERROR_ACCESS_DENIED while a holder
  // keeps it, and for one whose holders are gone the delete is completed here and the
  // answer is ERROR_FILE_NOT_FOUND.
  static DWORD probeDeletePending(const ObjectKey& key, int objectFd, bool link, const std::string& hostPath,
                                  bool directory);

  // Sets or clears the pending delete of the object.
  void setDeletePending(bool pending);
  bool deletePending();
  // Whether a handle other than this one has the object open.
  bool openByOthers() const;
  // Called when the handle closes: a pending delete (or delete-on-close) is carried out
  // when no other handle remains. hostPath is where the object is now.
  void release(const std::function<std::string()>& hostPath, bool directory, bool deleteOnClose);

 private:
  ObjectLock(const ObjectKey& key, int fd, bool ownsFd, off_t base);
  const ObjectKey& key();
  ObjectKey key_;
  LookOnce identityOnce_;
  int fd_;       // the object's descriptor (borrowed) or the link's lock file (owned)
  bool ownsFd_;
  off_t base_;   // where this object's (or stream's) bytes start
  bool released_ = false;
};

// Whether any object of the machine may wait for its delete (false: none does).
bool anyDeletePending();
// Whether any handle of the machine has the object open (for replacing a target);
// `objectFd` is a descriptor of it opened for the question.
bool objectOpen(const ObjectKey& key, int objectFd, bool link);
// Held by a rename while it replaces a file, from before it asks objectOpen until its name
// has moved: an open of that file meanwhile waits for it, and one that then finds the file
// without a name looks the path up again. So an open meets either the file before it is
// replaced (and the replace is refused, the file being open) or its replacement, as on
// Windows, never the file after its name has gone.
class ReplaceHold {
 public:
  ReplaceHold(const ObjectKey& key, int fd);
  ~ReplaceHold();
  ReplaceHold(const ReplaceHold&) = delete;
  ReplaceHold& operator=(const ReplaceHold&) = delete;
  bool held() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Marks the open file description of `fd` as a process's image until the description
// closes: from its creation, before the kernel has mapped the file, the process keeps the
// file from deletion and replacement as a running image does.
bool holdImage(int fd);
// Whether a process of the host runs the file as its image, or holds it as the image it is
// about to run; `fd` is a descriptor of it and `info` its status.
bool runningImage(int fd, const struct stat& info);
// Whether any process holds an object strictly below the host directory open.
bool openBelow(const std::string& hostDirectory);

}  // namespace standin
