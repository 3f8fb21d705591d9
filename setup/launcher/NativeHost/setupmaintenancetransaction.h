// The machine maintenance transaction: the one entry that installs, upgrades or repairs the
// product under <Program Files>\Quenfold, run by the maintenance worker service as LocalSystem.
// A run finds the machine as it is (no product, a custody-only root, an installed product
// equal to or other than this Setup's embedded installation, or the journal of an interrupted
// run) and drives it to the installed end state. Every step that a later run must be able to
// finish or undo is written to the journal first; a run that finds a journal continues it, with
// the very Setup package that started it only. The run names its current phase, and a failure
// is reported once, as an event naming that phase, before it reaches the worker.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/NativeHost/setuparchive.h"
#include "launcher/NativeHost/setupmaintenance.h"
#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherrelease.h"

namespace QuenfoldSetupMaintenance {

using Pins = std::span<const std::string_view>;

// The phases of a run by index; the failure event names the phase current at the failure.
enum class Phase : std::uint32_t {
  Initialize = 0,
  Scan = 1,
  Admit = 2,
  ServiceProfile = 3,
  ServiceTag = 4,
  Quiesce = 5,
  Stage = 6,
  Journal = 7,
  Commit = 8,
  Registration = 9,
  Cleanup = 10,
  Resources = 11,
  Leftovers = 12,
};

struct PhaseNames {
  const wchar_t* trace;    // the progress trace's phase
  const wchar_t* failure;  // the failure event's stage
};

inline constexpr std::array<PhaseNames, 13> kPhases = {{
    {L"initialize", L"maintenance-initialize"},
    {L"scan", L"maintenance-scan"},
    {L"admit", L"maintenance-admit"},
    {L"service-profile", L"maintenance-profile"},
    {L"service-tag", L"maintenance-tag"},
    {L"quiesce", L"maintenance-quiesce"},
    {L"stage", L"maintenance-stage"},
    {L"journal", L"maintenance-journal"},
    {L"commit", L"maintenance-commit"},
    {L"registration", L"maintenance-registration"},
    {L"cleanup", L"maintenance-cleanup"},
    {L"resources", L"maintenance-resources"},
    // What killed runs left: apart from "cleanup", whose stage the retired product's erase
    // reports, so that a failure names which of the two it was.
    {L"leftover-cleanup", L"maintenance-leftovers"},
}};

inline constexpr std::string_view kInstallationPrefix = "installation/";
inline constexpr const wchar_t* kProductFolder = L"Quenfold";
inline constexpr const wchar_t* kMaintenanceFolder = L"QuenfoldMaintenance";
inline constexpr const wchar_t* kStagingPrefix = L"QuenfoldMaintenance-new-";
inline constexpr const wchar_t* kBackupPrefix = L"QuenfoldMaintenance-old-";
// What a staged replacement needs on its volume beyond the sizes of its two copies.
inline constexpr std::uint64_t kStagingReserve = 67108864;  // 64 MiB
inline constexpr std::uint64_t kStagingLimit = 68719476736;  // 64 GiB
// DELETE, READ_CONTROL, WRITE_DAC, WRITE_OWNER, user-defined control, start, query status,
// change and query configuration: what the body does to the broker and nothing more.
inline constexpr DWORD kBrokerAccess = 0xF0117;

// Stores the index in the run's phase variable and names the phase in the progress trace.
std::uint32_t* enterPhase(std::uint32_t* phase, Phase index) noexcept;

// Event 1001 for the phase and the code (13 in place of 0); an unknown phase reports nothing.
void failureEvent(std::uint32_t phase, std::uint32_t code) noexcept;

// The SHA-256 over the names and content digests of the embedded "installation/" files, which
// binds an interrupted run to the Setup that started it.
std::string packageDigest(const QuenfoldSetupArchive::Archive& archive);

// Free bytes a staged replacement needs: the reserve, the product's object sizes (bounded) and
// the embedded installation's sizes.
std::uint64_t stagingNeed(const ObjectMap& objects, const QuenfoldSetupArchive::Archive& archive);
// Refuses when the free bytes of the staging volume fall short of the need.
void requireStagingSpace(std::uint64_t need, std::uint64_t freeBytes);

Result execute(Mode mode, const QuenfoldSetupArchive::Archive& archive, const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
               const QuenfoldLauncher::ReleasePolicy& setupPolicy, Pins publisherPins, HANDLE parent,
               const std::function<void()>& afterInstall);

namespace Detail {
// execute with the Setup image that the run anchors, read when the anchor is persisted, so
// that a failure to read it is reported as the run's failure; execute passes its own image.
Result executeWith(const std::function<std::wstring()>& setupImage, Mode mode, const QuenfoldSetupArchive::Archive& archive,
                   const QuenfoldLauncher::ReleasePolicy& launcherPolicy,
                   const QuenfoldLauncher::ReleasePolicy& setupPolicy, Pins publisherPins, HANDLE parent,
                   const std::function<void()>& afterInstall);
}  // namespace Detail

}  // namespace QuenfoldSetupMaintenance
