#include "support/service_entry.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <cwchar>
#include <fstream>

#include "launcher/NativeHost/setupstorage.h"

namespace quenfold::testing {
namespace {

std::vector<BYTE> query2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(QueryServiceConfig2W(service, level, buffer.data(), needed, &needed)) << GetLastError();
  return buffer;
}

std::wstring sddlText(PSECURITY_DESCRIPTOR descriptor) {
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring out = text != nullptr ? text : L"";
  LocalFree(text);
  return out;
}

}  // namespace

EntryState stateOf(SC_HANDLE service) {
  EntryState out;
  DWORD needed = 0;
  QueryServiceObjectSecurity(service, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<BYTE> descriptor(needed);
  EXPECT_TRUE(QueryServiceObjectSecurity(service, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         descriptor.data(), needed, &needed));
  out.sddl = sddlText(descriptor.data());
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  EXPECT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
  out.type = config->dwServiceType;
  out.start = config->dwStartType;
  out.errorControl = config->dwErrorControl;
  out.tagId = config->dwTagId;
  out.command = config->lpBinaryPathName;
  out.group = config->lpLoadOrderGroup;
  out.dependencies = config->lpDependencies;
  out.account = config->lpServiceStartName;
  out.display = config->lpDisplayName;
  out.sidType = reinterpret_cast<SERVICE_SID_INFO*>(query2(service, SERVICE_CONFIG_SERVICE_SID_INFO).data())->dwServiceSidType;
  const auto privileges = query2(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO);
  for (const wchar_t* p = reinterpret_cast<const SERVICE_REQUIRED_PRIVILEGES_INFOW*>(privileges.data())->pmszRequiredPrivileges;
       p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1)
    out.privileges.emplace_back(p);
  return out;
}

std::wstring normalSddl(const wchar_t* sddl) {
  const QuenfoldSetupStorage::Descriptor descriptor(sddl);
  return sddlText(descriptor.get());
}

std::vector<wchar_t> multiString(const std::vector<std::wstring>& names, bool closing) {
  std::vector<wchar_t> out;
  for (const auto& name : names) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(L'\0');
  }
  if (closing) out.push_back(L'\0');
  return out;
}

void restartBroker(const std::filesystem::path& machine, const std::string& fault) {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  const SC_HANDLE broker = OpenServiceW(manager, L"QuenfoldBroker", SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  EXPECT_NE(broker, nullptr) << GetLastError();
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  EXPECT_TRUE(QueryServiceStatusEx(broker, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status, &needed));
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
  EXPECT_NE(process, nullptr) << GetLastError();
  SERVICE_STATUS stopping{};
  EXPECT_TRUE(ControlService(broker, SERVICE_CONTROL_STOP, &stopping)) << GetLastError();
  // The broker reports STOPPED before its process ends.
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(process);
  std::filesystem::create_directories(machine / "machine" / "broker");
  std::ofstream(machine / "machine" / "broker" / "faults") << fault;
  EXPECT_TRUE(StartServiceW(broker, 0, nullptr)) << GetLastError();
  CloseServiceHandle(broker);
  CloseServiceHandle(manager);
}

}  // namespace quenfold::testing
