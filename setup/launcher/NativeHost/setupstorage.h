// Protected storage under Program Files: every object the host writes there is born with a
// staging descriptor that only the elevated writer can change, then sealed: owned by
// LocalSystem with a protected DACL under which only LocalSystem and the broker service may
// modify it. Every failed check here is a release predicate failure naming this unit.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "src/client/launcherhandle.h"

namespace QuenfoldSetupStorage {

// One self-relative descriptor converted from SDDL, freed with LocalFree.
class Descriptor {
 public:
  explicit Descriptor(const wchar_t* sddl);
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// SeRestorePrivilege enabled on the process token for one writing step (making LocalSystem
// the owner needs it). restore() puts the previous state back and checks it; the destructor
// puts it back unchecked when a failure leaves the step.
class RestorePrivilege {
 public:
  RestorePrivilege();
  ~RestorePrivilege();
  RestorePrivilege(const RestorePrivilege&) = delete;
  RestorePrivilege& operator=(const RestorePrivilege&) = delete;
  void restore();
  static QuenfoldLauncher::Handle openToken();

 private:
  QuenfoldLauncher::Handle token_;
  TOKEN_PRIVILEGES previous_{};
  bool adjusted_ = false;
};

inline constexpr const wchar_t* kStagingDirectorySddl = L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
inline constexpr const wchar_t* kStagingFileSddl = L"O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)";
// The per-service SIDs of the broker and the two world services.
inline constexpr const wchar_t* kBrokerServiceSid = L"S-1-5-80-988563179-29107114-3867687446-968027073-942504502";
inline constexpr const wchar_t* kWorldLocalServiceSid = L"S-1-5-80-2017557479-2725804163-332924617-2952786053-2488931186";
inline constexpr const wchar_t* kWorldLocalTlsServiceSid =
    L"S-1-5-80-3219352025-3625371250-3011844547-3257680587-3886131026";
std::wstring sealedSddl();

std::wstring machineCacheBase();
std::wstring addWorldAccess(std::wstring sddl, const std::wstring& path, bool directory);
void createStagingDirectory(const std::wstring& path, bool mustBeNew);
QuenfoldLauncher::Handle createStagingFile(const std::wstring& path);
void sealObject(const std::wstring& path, bool directory);
// Ordinal, case-insensitive equality of the strings as they stand.
bool equalPath(std::wstring_view a, std::wstring_view b);
// The path equals the base or lies below it (each ancestor compared with equalPath).
bool within(const std::wstring& path, const std::wstring& base);

}  // namespace QuenfoldSetupStorage
