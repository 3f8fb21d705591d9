// The inert inventory of the setup cache: the walk under InertScanAuthority<CacheAuthority>
// opens files without data access, and each file's digest is the digest of its NTFS version
// (inventory kind "ntfs-usn-v1") instead of its content, bound to one change journal.
#pragma once

#include <windows.h>

#include <string>

#include "launcher/NativeHost/setupmaintenancetree.h"
#include "launcher/NativeHost/uninstall/purge_file_version.h"

namespace QuenfoldFullPurgeNative {

// A version as the compact JSON array [serial,indexHigh,indexLow,attributes,size,journalId,usn]
// of decimal integers, and the version digest: the SHA-256 of that text in lower-case hex.
std::string versionText(const PurgeFileVersion::Version& version);
std::string versionDigestOf(const PurgeFileVersion::Version& version);

// The walk's visitor: a file's digest is the version digest of its captured version; `hashed`
// becomes false. Directories carry no version. Safe for concurrent calls.
void versionDigest(PurgeFileVersion::RootCapture& capture, HANDLE file, QuenfoldSetupMaintenance::Object& object);

// The versioned inventory of `root`; the journal must cover the whole walk.
QuenfoldSetupMaintenance::Tree scanVersioned(const std::wstring& root, bool deleteAccess);

// Every file of a sealed inventory carries the digest kind of its root: version digests in a
// versioned root, content digests in any other. Directories are not examined.
void requireEvidenceKind(const QuenfoldSetupMaintenance::ObjectMap& objects, bool versioned);

}  // namespace QuenfoldFullPurgeNative
