// The machine's trust store and what tests may observe of the trust family.
//
// Trust store: M/machine/trust/roots/*.pem (trusted root certificates) and
// M/machine/trust/crls/*.pem (revocation lists as the revocation servers publish them).
// The machine setting "revocationOffline" (any value but "0" or empty) makes those servers
// unreachable: every revocation check then fails as offline.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

namespace standin::trust {
// Installs the trusted roots and revocation lists of a PKI directory (root.cert.pem and every
// *.crl.pem) into the machine at `machineRoot`. False with a reason on failure.
bool installTrustStore(const std::filesystem::path& machineRoot, const std::filesystem::path& pkiDirectory,
                       std::string& error);

// The whole content of the open file a handle names, read without moving its file pointer
// (the handle needs FILE_READ_DATA). Answers a Win32 code.
DWORD readImage(HANDLE file, std::vector<unsigned char>& content);
// How many leading bytes of an image its signature covers: all of them when it has no
// signature block.
std::size_t signedLength(const std::vector<unsigned char>& image);

// The member hashes a catalog file's bytes list; none when they are not a catalog. The
// signature is not verified here (WinVerifyTrust's catalog choice does that).
std::optional<std::vector<std::array<unsigned char, 32>>> catalogMembers(const std::vector<unsigned char>& catalog);

// Where the machine's installed catalogs are.
inline constexpr const wchar_t* kCatalogFolder = L"C:\\Windows\\System32\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";

// Verification states of this process that WTD_STATEACTION_VERIFY opened and no
// WTD_STATEACTION_CLOSE has released yet.
std::size_t openStates();
// WTD_STATEACTION_CLOSE calls that named no open state (a double close, a forged handle).
std::size_t strayCloses();
}  // namespace standin::trust
