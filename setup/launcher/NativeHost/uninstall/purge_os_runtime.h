// The system's own Windows PowerShell, held while it is proven and started: the executable at
// its one fixed System32 place, every folder above it held and administered, the file itself
// held without write or delete sharing, physical, with no other stream, and signed by
// Microsoft, either itself or through a catalog the machine has installed. Nothing else runs
// the retirement script, which outlives the controller with the rights of an administrator.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>
#include <vector>

#include "src/client/launcherhandle.h"

namespace QuenfoldIntegratedPurgeOs {

// The executable held for verification and start. Destroying it closes the held folders and
// the file handle (when owned).
struct Runtime {
  Runtime() = default;
  Runtime(Runtime&& other) noexcept;
  Runtime& operator=(Runtime&& other) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  std::wstring path;
  HANDLE file = nullptr;
  bool ownsFile = false;
  // From the executable's folder up to the volume root.
  std::vector<QuenfoldLauncher::Handle> ancestors;
  DWORD links = 0;
};

// `<System32>\WindowsPowerShell\v1.0\powershell.exe`, proven; every refusal is an AdmissionFailure.
Runtime powershell();

// Raises unless the file the handle holds is signed by Microsoft, itself or through an
// installed catalog. The handle needs GENERIC_READ.
void requireMicrosoftSignature(const std::wstring& path, HANDLE file);

// WinVerifyTrust on `data`, whose subject (file or catalog) the caller has set: true only for a
// verified signature whose first signer has no error, a certificate chain, and a signer
// certificate of organisation "Microsoft Corporation". The verification state is closed again.
bool microsoftSigner(WINTRUST_DATA& data);

}  // namespace QuenfoldIntegratedPurgeOs
