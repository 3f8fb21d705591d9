// Machine storage authority: whether an object's owner and DACL leave it changeable only by
// the machine itself. Everything the host installs or trusts under Program Files is tested
// here before it is relied on. The test answers a small numbered verdict instead of throwing,
// so that each caller raises its own failure (and reports can carry the number).
#pragma once

#include <windows.h>

#include <cstdint>

namespace QuenfoldMachineStorage {

enum class ObjectRole : std::uint32_t {
  // Folders administrators and the installer service legitimately control: Program Files and
  // the ancestors of sealed trees, the product's top folders, staging before sealing.
  Administered = 0,
  // A directory sealed by the host (machine cache and installed product directories).
  SealedDirectory = 1,
  // A file sealed by the host.
  SealedFile = 2,
};

// 0 accepts; every other value refuses. The numbers are fixed: reports show them.
using Verdict = std::int32_t;
inline constexpr Verdict Accepted = 0;
inline constexpr Verdict Malformed = 1;
inline constexpr Verdict UntrustedOwner = 2;
inline constexpr Verdict BadDacl = 3;
inline constexpr Verdict ForbiddenAce = 4;
inline constexpr Verdict UntrustedWriter = 5;
inline constexpr Verdict Unreadable = 6;

// The principals trusted to own and modify machine objects. Built once per thread by the
// tests below; `ready` is false unless all four SIDs exist.
struct Principals {
  Principals();
  ~Principals();
  Principals(const Principals&) = delete;
  Principals& operator=(const Principals&) = delete;

  // LocalSystem or QuenfoldBroker in every role; BUILTIN\Administrators or TrustedInstaller
  // only for Administered. False when not ready or for a null or invalid SID.
  bool contains(PSID sid, ObjectRole role) const;

  alignas(DWORD) BYTE localSystem[SECURITY_MAX_SID_SIZE] = {};
  alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
  PSID trustedInstaller = nullptr;  // from LocalAlloc, freed with LocalFree
  PSID broker = nullptr;            // from LocalAlloc, freed with LocalFree
  bool ready = false;
};

// Never throws; reads the descriptor only.
Verdict inspectDescriptor(PSECURITY_DESCRIPTOR descriptor, ObjectRole role);
// Never throws; the handle must be an open disk file or directory with READ_CONTROL.
Verdict inspectObject(HANDLE object, ObjectRole role);

// Whom a descriptor test trusts. The machine storage test above and the purge's tests of its
// other machine roots walk a descriptor the same way and differ only here.
class Trust {
 public:
  // False answers Malformed for every descriptor.
  virtual bool usable() const = 0;
  virtual bool owner(PSID sid, ObjectRole role) const = 0;
  // May hold a right of the role's write class.
  virtual bool writer(PSID sid, ObjectRole role) const = 0;

 protected:
  ~Trust() = default;
};
// The trust of the calling thread, built on its first use in the thread.
using TrustSource = const Trust& (*)();

// The same tests with another trust.
Verdict inspectDescriptor(PSECURITY_DESCRIPTOR descriptor, ObjectRole role, TrustSource trust);
Verdict inspectObject(HANDLE object, ObjectRole role, TrustSource trust);

}  // namespace QuenfoldMachineStorage
