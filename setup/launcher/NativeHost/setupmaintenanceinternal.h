// The one set of file, handle and service helpers of the maintenance, inventory, purge and
// uninstall code. Every helper works on local, drive-absolute, lexically normal paths in the
// \\?\ form, on handles opened without following reparse points and proven to be the object
// the path names, and reads and writes in bounded pieces. Every failure is an
// AdmissionFailure carrying the call's Win32 code, or 13 for a false check.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinestorage.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldSetupMaintenance::Detail {

struct Identity {
  std::uint32_t volumeSerial = 0;
  std::uint32_t fileIndexHigh = 0;
  std::uint32_t fileIndexLow = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

inline constexpr std::size_t kPiece = 131072;

// Byte counts that add up to more than 64 bits stay at the most there can be.
inline std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::wstring native(const std::wstring& path);
std::wstring programFiles();
QuenfoldLauncher::Handle open(const std::wstring& path, bool directory, DWORD access, DWORD share);
bool absent(const std::wstring& path);
Identity identity(HANDLE handle);
std::uint64_t length(HANDLE handle);
std::vector<std::uint8_t> read(HANDLE handle, std::uint64_t limit);
void write(HANDLE handle, std::span<const std::uint8_t> bytes);
void copy(HANDLE source, HANDLE target);
std::string hash(HANDLE handle);
std::string hash(std::span<const std::uint8_t> bytes);
std::string hex(std::span<const std::uint8_t> bytes);
void rename(HANDLE handle, const std::wstring& target, bool replace);
void remove(HANDLE handle);
void streams(const std::wstring& path);
void role(const std::wstring& path, const std::wstring& role);
std::wstring imagePath();
std::wstring guid();
bool canonicalGuid(const std::wstring& text);
void live(HANDLE process);
void authority(HANDLE handle, QuenfoldMachineStorage::ObjectRole role);
SERVICE_STATUS_PROCESS status(SC_HANDLE service);

}  // namespace QuenfoldSetupMaintenance::Detail

namespace QuenfoldSetupMaintenance {
// The descriptor (SDDL) that createDirectory or createFile gives a new object at `path`.
std::wstring sealedDescriptor(const std::wstring& path, bool directory);
// A new sealed maintenance directory or file; neither ever opens an existing object.
void createDirectory(const std::wstring& path);
QuenfoldLauncher::Handle createFile(const std::wstring& path);

// How the installed product's maintenance creates new objects; copying and staging take it as
// a policy, so that other roots can create theirs with their own descriptors.
struct ProductionCreation {
  static void directory(const std::wstring& path) { createDirectory(path); }
  static QuenfoldLauncher::Handle file(const std::wstring& path) { return createFile(path); }
};
}  // namespace QuenfoldSetupMaintenance
