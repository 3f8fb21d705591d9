// Staging the replacement: before an upgrade or repair commits, the whole product it will
// become is built in a new staging root beside the installed one. What survives of the
// installed product is copied from the retained tree (every object still held open), each
// source proven by its identity to be the inventoried object; the broker's reservation
// records are cloned with their exact descriptors; the embedded installation is written from
// the payload in its fixed forms only. Nothing under the product root changes here, and a
// staging root left by a failed run is never reused.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupcomponents.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/setupmaintenancewalk.h"
#include "launcher/NativeHost/setupreservationcustody.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldSetupMaintenance {

inline constexpr unsigned kCopyWorkers = 4;

namespace Detail {

// How staging creates objects and takes the staged inventory, without the policies' types.
struct StagingPolicy {
  void (*directory)(const std::wstring&) = nullptr;
  QuenfoldLauncher::Handle (*file)(const std::wstring&) = nullptr;
  Tree (*scan)(const std::wstring&, bool) = nullptr;
  CloneReservation clone = nullptr;
};

template <class Authority, class Creation>
StagingPolicy stagingPolicy() {
  return StagingPolicy{&Creation::directory, &Creation::file, &QuenfoldSetupMaintenance::scan<Authority>,
                       reservationClone<Creation>()};
}

// Whether copyExisting carries the retained object of this inventory key into the staging
// root; `launcherState` says whether the retained inventory holds "launcher/current.json".
bool carried(std::string_view key, bool launcherState) noexcept;
// Whether an embedded installation path, ASCII lower-cased, is one of the fixed forms.
bool embeddedForm(std::string_view lowerPath) noexcept;

void copyExisting(const Tree& retained, const std::wstring& staging, HANDLE parent, const StagingPolicy& policy);
Tree stage(const Tree& retained, const std::wstring& staging, const QuenfoldSetupArchive::Archive& archive, HANDLE parent,
           QuenfoldSetupComponents::Scope scope, const StagingPolicy& policy);

}  // namespace Detail

// Carries the surviving objects of the retained tree into the staging root on up to four
// copy threads, then clones the reservations. `parent` (or null) is the process that asked
// for the work; its end stops the copy.
template <class Creation>
void copyExisting(const Tree& retained, const std::wstring& staging, HANDLE parent) {
  Detail::copyExisting(retained, staging, parent, Detail::stagingPolicy<ProductionAuthority, Creation>());
}

// Builds the new staging root and returns its inventory, every object held open without
// delete access.
template <class Authority, class Creation>
Tree stage(const Tree& retained, const std::wstring& staging, const QuenfoldSetupArchive::Archive& archive, HANDLE parent,
           QuenfoldSetupComponents::Scope scope) {
  return Detail::stage(retained, staging, archive, parent, scope, Detail::stagingPolicy<Authority, Creation>());
}

}  // namespace QuenfoldSetupMaintenance
