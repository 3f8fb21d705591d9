// A service entry as seen from outside, read through a handle of the test: its descriptor (as
// SDDL), its configuration, its service SID type and its required privileges.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quenfold::testing {

struct EntryState {
  std::wstring sddl;
  DWORD type = 0, start = 0, errorControl = 0, tagId = 0;
  std::wstring command, group, dependencies, account, display;
  DWORD sidType = 0;
  std::vector<std::wstring> privileges;
  friend bool operator==(const EntryState&, const EntryState&) = default;
};

// Needs READ_CONTROL and SERVICE_QUERY_CONFIG.
EntryState stateOf(SC_HANDLE service);
// The SDDL text of owner and DACL as the converter writes them back.
std::wstring normalSddl(const wchar_t* sddl);
// A multi-string of the names, with the closing empty string unless `closing` is false.
std::vector<wchar_t> multiString(const std::vector<std::wstring>& names, bool closing = true);

// Stops the running broker stand-in, waits for its process to end and starts it again with
// `fault` as its fault mode (M/machine/broker/faults, read at its start); StartServiceW returns
// once the broker's dispatcher took the start. Run as LocalSystem.
void restartBroker(const std::filesystem::path& machine, const std::string& fault);

}  // namespace quenfold::testing
