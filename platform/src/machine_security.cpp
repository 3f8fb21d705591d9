// The owners and DACLs a fresh Windows gives the folders of drive C:.
#include <filesystem>
#include <string>

#include "internal/access_check.h"
#include "internal/accounts.h"
#include "internal/machine_security.h"
#include "internal/object_security.h"
#include "internal/profiles.h"
#include "internal/unicode.h"

namespace standin {
namespace {

std::wstring expand(std::wstring sddl) {
  const std::wstring installer = sec::sidText(sec::serviceSid(L"TrustedInstaller"));
  for (auto at = sddl.find(L"TI"); at != std::wstring::npos; at = sddl.find(L"TI")) sddl.replace(at, 2, installer);
  return sddl;
}
}  // namespace

void secureFreshMachine(const std::filesystem::path& root) {
  const std::wstring system = L"O:TIG:TID:PAI(A;;FA;;;TI)(A;CIIO;GA;;;TI)(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)"
                              L"(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)"
                              L"(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
  const struct {
    const char* folder;
    std::wstring sddl;
  } folders[] = {
      {"", L"O:SYG:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)"},
      {"Program Files", system},
      {"Windows", system},
      {"Windows/System32", system},
      {"Windows/System32/WindowsPowerShell", system},
      {"Windows/System32/WindowsPowerShell/v1.0", system},
      {"Windows/System32/CatRoot", system},
      {"Windows/System32/CatRoot/{F750E6C3-38EE-11D1-85E5-00C04FC295EE}", system},
      {"ProgramData",
       L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)"},
      {"Users", L"O:SYG:SYD:PAI(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
                L"(A;OICI;0x1200a9;;;WD)"},
  };
  const auto drive = root / "c";
  std::error_code error;
  for (const auto& entry : folders) {
    auto path = drive / entry.folder;
    if (!std::filesystem::is_directory(path, error)) continue;
    sec::Descriptor descriptor;
    if (sec::parseSddl(expand(entry.sddl), descriptor) == ERROR_SUCCESS) writePathDescriptor(path, descriptor);
  }
  // The system's own files in System32: TrustedInstaller's, readable and runnable by all.
  for (const char* file : {"Windows/System32/icu.dll", "Windows/System32/wintrust.dll",
                           "Windows/System32/WindowsPowerShell/v1.0/powershell.exe"}) {
    sec::Descriptor descriptor;
    if (std::filesystem::is_regular_file(drive / file, error) &&
        sec::parseSddl(expand(L"O:TIG:TID:PAI(A;;FA;;;TI)(A;;0x1200a9;;;SY)(A;;0x1200a9;;;BA)(A;;0x1200a9;;;BU)"
                              L"(A;;0x1200a9;;;AC)"),
                       descriptor) == ERROR_SUCCESS)
      writePathDescriptor(drive / file, descriptor);
  }
  secureProfiles(drive);
}
}  // namespace standin
