// The body shared by the two world services, QuenfoldWorldLocal (unit setupworld) and
// QuenfoldWorldLocalTls (unit setuptls). Each is created or updated DISABLED, under its own
// virtual account with a restricted service SID and SeChangeNotifyPrivilege only, sealed so
// that only LocalSystem may change it, and bound to one verified world release by the SHA-256
// of the world manifest in its display name. Nothing here starts, stops or pauses a service:
// "stopped" is a requirement that is tested.
//
// A twin differs only in the values of its `Twin`. Every refusal is an AdmissionFailure whose
// site names the twin's own unit (`Twin::unit`) and the line of the check in setupworldservice.cpp;
// the TLS twin's extra release rule is a site of setuptls.cpp itself.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <string_view>

#include "src/client/launcherrelease.h"

namespace QuenfoldSetupWorldService {

// The folder of the signed local world below the installation root, as release paths name it.
inline constexpr std::string_view kWorldFolder = "worlds/drune-local-test/";

struct Twin {
  const char* unit;              // the source file named by the twin's failures
  const wchar_t* serviceName;    // also the virtual account's name below NT SERVICE
  const wchar_t* account;        // the start name, compared exactly
  const wchar_t* accountSid;     // the per-service SID of that account
  const wchar_t* executable;     // relative to the installation root, forward slashes kept
  const wchar_t* closing;        // what follows the executable on the command line
  const wchar_t* tagPrefix;      // the display name is the prefix, the digest and "]"
  // The twin's own rule on a verified world release, run before its executable is pinned.
  void (*releaseRule)(const QuenfoldLauncher::VerifiedRelease& release);
};

void ensureStopped(const Twin& twin, const std::wstring& root, const QuenfoldLauncher::ReleasePolicy& policy,
                   std::span<const std::string_view> pins, std::string_view previousDigest);
void requireStopped(const Twin& twin);
void verifyRemoval(const Twin& twin, std::string_view oldDigest);
void removeStopped(const Twin& twin, std::string_view oldDigest);

}  // namespace QuenfoldSetupWorldService
