// Objects a wait can watch. Each has a host descriptor that becomes readable when the
// object may be signalled; `acquire` then says whether it is, and takes the signal of an
// auto-reset event.
#pragma once
#include <mutex>
#include <vector>

#include "internal/handles.h"

namespace standin {

struct Waitable : Object {
  virtual int pollDescriptor() const = 0;
  virtual bool acquire() = 0;
};

// An event over an eventfd that holds 1 exactly while the event is signalled.
class Event final : public Waitable {
 public:
  Event(bool manualReset, bool initialState);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ObjectKind kind() const override { return ObjectKind::Event; }
  int pollDescriptor() const override { return fd_; }
  bool acquire() override;
  void set();
  void reset();
  bool valid() const { return fd_ >= 0; }

 private:
  std::mutex lock_;
  int fd_;
  bool manual_;
  bool signalled_ = false;
};

// Resolves a handle for waiting: it must name a waitable object and carry SYNCHRONIZE.
// Null with the last error set otherwise.
std::shared_ptr<Waitable> lookupWaitable(HANDLE handle);

// Waits until one of the objects is signalled (the lowest index wins) or the machine-clock
// timeout passes. Answers the index, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD waitForAny(const std::vector<std::shared_ptr<Waitable>>& objects, DWORD timeoutMs);

}  // namespace standin
