// What the purge's authority policies share. Each policy of the inventory walk pairs a pure
// descriptor test (descriptor and role in, verdict out) with an object check on the open
// handle; the walk calls the checks from its worker threads at once, so each test keeps its
// trusted principals per thread and takes no lock.
#pragma once

#include <windows.h>

#include <source_location>

#include "launcher/NativeHost/machinestorage.h"

namespace QuenfoldFullPurgeNative {

// The descriptor test of one authority policy; never throws.
template <class Authority>
QuenfoldMachineStorage::Verdict inspectDescriptor(PSECURITY_DESCRIPTOR descriptor, QuenfoldMachineStorage::ObjectRole role);

// Returns for Accepted; raises an AdmissionFailure (13) carrying any other verdict as its detail,
// at the caller's site.
void requireAccepted(QuenfoldMachineStorage::Verdict verdict, const char* check,
                     const std::source_location& location = std::source_location::current());

// The wrapped authority's checks, with files opened without data access (READ_CONTROL, DELETE
// and FILE_READ_ATTRIBUTES only), so that an inert inventory never reads a file's content.
template <class Authority>
struct InertScanAuthority : Authority {
  static constexpr bool dataAccess = false;
};

// The principals a purge descriptor test trusts, per thread: the machine storage principals
// and an Administrators SID of the test's own. Usable only when every SID was built.
class PurgeTrust : public QuenfoldMachineStorage::Trust {
 public:
  PurgeTrust();
  bool usable() const override { return machine.ready && administratorsBuilt; }
  bool administrator(PSID sid) const;

 protected:
  ~PurgeTrust() = default;
  QuenfoldMachineStorage::Principals machine;

 private:
  alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  bool administratorsBuilt = false;
};

// The calling thread's trust of type T, built on the thread's first use and kept (usable or
// not) until the thread ends.
template <class T>
const QuenfoldMachineStorage::Trust& threadTrust() {
  thread_local const T trust;
  return trust;
}

}  // namespace QuenfoldFullPurgeNative
