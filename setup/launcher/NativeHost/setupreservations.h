// The broker's identity-provisioning records below the product root. The host never reads
// them; it only recognises the two reservation folders, admits nothing in them but the few
// record files the broker writes, and proves that each carries exactly the descriptor the
// broker gave it, so that maintenance can carry them over byte for byte.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "launcher/NativeHost/setupmaintenancetree.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldSetupMaintenance {
// The path (relative to the product root, already folded to lower case) is a reservation
// folder or lies below one.
bool underReservation(std::string_view path) noexcept;

// Some object of the inventory is a reservation object.
bool hasReservations(const ObjectMap& objects) noexcept;
// The inventory holds reservation objects, the root and "broker" folders, and nothing else
// but public reservation objects: what an uninstall keeps of a product.
bool reservationSkeleton(const ObjectMap& objects) noexcept;
// Fails unless the current inventory holds exactly the old inventory's reservation objects,
// at most 12 of them, each public and with the same kind, size and content digest.
void sameReservations(const ObjectMap& old, const ObjectMap& now);
}  // namespace QuenfoldSetupMaintenance

namespace QuenfoldSetupReservations {

inline constexpr std::string_view kRoots[] = {"broker/identity-provision-v1", "broker/identity-provision-v2"};
inline constexpr std::string_view kRecords[] = {"attempt.txt", "failure.json", "broker.csr.der", "broker-spki.der",
                                                "broker-provision-receipt.json"};
inline constexpr std::uint64_t kRecordLimit = 65536;
inline constexpr std::size_t kObjectLimit = 12;  // roots and records of both generations

// A reservation folder as a directory of size 0, or a record file of at most 64 KiB directly
// inside one. The path is folded by the caller.
bool publicObject(std::string_view path, bool directory, std::uint64_t size) noexcept;
// The object's self-relative descriptor with owner, group and DACL.
std::vector<std::uint8_t> security(HANDLE object);
// Owner LocalSystem and a protected DACL of exactly two allow ACEs: LocalSystem with all file
// rights and the broker's service SID with read (and traverse on a folder), inheritable by
// files and folders on a folder and not inheritable on a record.
bool exactAuthority(std::span<const std::uint8_t> descriptor, bool directory) noexcept;
void inspect(HANDLE object, bool directory);

// Equal for custody: equal owners, equal groups, the same DACL protection and byte-identical
// present, non-null DACLs. Anything unreadable is unequal.
bool sameSecurity(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
// A new copy of one reservation object at `target` (which must not exist) carrying the
// source's exact owner, group and DACL; a record's bytes are copied. Returns the copy open.
QuenfoldLauncher::Handle clone(HANDLE source, const std::wstring& target, bool directory);

}  // namespace QuenfoldSetupReservations
