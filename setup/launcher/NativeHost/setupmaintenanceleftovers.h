// What an interrupted run leaves behind that no later run would reuse: a transaction stages the
// whole replacement in QuenfoldMaintenance-new-<id> before it saves the journal that names that
// id, a journal is written to a <GUID>.tmp in the maintenance root before it takes the journal's
// name, an anchor is copied into a GUID-named folder under versions before it takes its digest's
// name, and an uninstall entry is written under a Quenfold.Machine.pending-<GUID> key before it
// takes the entry's name. A run killed in the middle of any of these leaves the object behind,
// and nothing else ever removes it: not the next run (it draws a new id), not the purge (none of
// its roots). A run with no journal pending removes them, under the operation lock, where it
// first writes: a run refused before that changes nothing.
//
// Only the exact forms this system creates are taken: the name with a canonical upper-case
// GUID, owner SYSTEM and exactly the descriptor the creating step gives. A folder is inventoried
// whole first (every object passing the walk's owner and DACL test) and then erased children
// first, each object proven by its identity, as the retired product's cleanup erases it.
// Anything else with such a name is left alone and named in the progress trace, never deleted.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace QuenfoldSetupMaintenance {

// The progress trace's phase names of a leftover left alone, one per kind; the "error" record
// in that phase carries the code of the refusal (13 for a foreign form).
inline constexpr const wchar_t* kKeptStagingRoot = L"leftover-kept-staging";
inline constexpr const wchar_t* kKeptAnchorCopy = L"leftover-kept-anchor-copy";
inline constexpr const wchar_t* kKeptJournalTemporary = L"leftover-kept-journal-temporary";
inline constexpr const wchar_t* kKeptPendingRegistration = L"leftover-kept-registration";

// Staging roots under Program Files, the journal's temporaries in the maintenance root and the
// anchor's temporary copies under its versions folder, then the pending uninstall keys. While
// no entry is registered, a complete pending key is what Windows lists as the product, so it
// stays until registerAnchor replaces it. Never call it while a journal is pending: that
// journal's staging root is not a leftover. A long erase stops once `parent` has ended.
void removeLeftovers(const std::wstring& programFiles, const std::wstring& maintenanceRoot,
                     std::span<const std::string_view> pins, HANDLE parent);

// The bytes removeLeftovers would free if it ran now: the files of every staging root and anchor
// copy it would erase and the journal temporaries it would remove. It only reads (the same
// walk, nothing erased), so a space check before the first write can count them as free; a
// leftover it cannot prove whole counts nothing, as the cleanup keeps it.
std::uint64_t leftoverBytes(const std::wstring& programFiles, const std::wstring& maintenanceRoot);

// Pending uninstall keys of the exact form registerAnchor writes, complete or not.
void removePendingRegistrations();

}  // namespace QuenfoldSetupMaintenance
