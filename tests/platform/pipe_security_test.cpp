// The descriptor of a named pipe decides who may open it.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "internal/pipes.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using quenfold::testing::assumeIdentity;
using PipeSecurity = quenfold::testing::MachineTest;

std::wstring logonSidOfThisProcess() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenLogonSid, nullptr, 0, &size);
  std::string buffer(size, '\0');
  EXPECT_TRUE(GetTokenInformation(token, TokenLogonSid, buffer.data(), size, &size));
  CloseHandle(token);
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_GROUPS*>(buffer.data())->Groups[0].Sid, &text));
  std::wstring out = text;
  LocalFree(text);
  return out;
}

DWORD openError(const std::wstring& name, DWORD access) {
  HANDLE h = standin::openPipeClient(name, access, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(h);
  return ERROR_SUCCESS;
}

TEST_F(PipeSecurity, OnlyAdministratorsAndTheLogonSessionGetIn) {
  const std::wstring sddl = L"D:P(D;;GA;;;AN)(D;;GA;;;NU)(A;;0x00100183;;;BA)(A;;0x00100183;;;" + logonSidOfThisProcess() + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  // One single-instance pipe per client: a connected client holds its only instance.
  std::vector<HANDLE> servers;
  for (int i = 0; i < 4; ++i) {
    std::wstring name = L"\\\\.\\pipe\\quenfold-secured-" + std::to_wstring(i);
    servers.push_back(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, &attributes));
    ASSERT_NE(servers.back(), INVALID_HANDLE_VALUE);
  }
  // Nobody, not even the creator, may add an instance: the DACL grants FILE_CREATE_PIPE_INSTANCE to no one.
  EXPECT_EQ(CreateNamedPipeW(L"\\\\.\\pipe\\quenfold-secured-0", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                             2, 4096, 4096, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  LocalFree(sd);
  struct Case {
    const char* identity;
    DWORD access;
    DWORD error;
  };
  const Case cases[] = {
      {"standard-user", 0x00100183, ERROR_ACCESS_DENIED},      // another logon, no administrator
      {"system", 0x00100183, ERROR_SUCCESS},                   // an administrator
      {"player", GENERIC_READ | GENERIC_WRITE, ERROR_ACCESS_DENIED},  // more than the DACL grants
      {"player", 0x00100183, ERROR_SUCCESS},                   // the same logon session, not elevated
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    assumeIdentity(cases[i].identity);
    EXPECT_EQ(openError(L"quenfold-secured-" + std::to_wstring(i), cases[i].access), cases[i].error) << cases[i].identity;
  }
  for (HANDLE server : servers) CloseHandle(server);
}
std::wstring sddlOf(HANDLE end) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD error = GetSecurityInfo(end, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &sd);
  if (error != ERROR_SUCCESS) return L"GetSecurityInfo failed " + std::to_wstring(error);
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring out = text != nullptr ? text : L"";
  LocalFree(text);
  LocalFree(sd);
  return out;
}

HANDLE addInstance(const wchar_t* name) {
  return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

// Adding an instance to an existing pipe needs FILE_CREATE_PIPE_INSTANCE from that pipe's
// DACL; either end reads the pipe's descriptor, and an end opened with WRITE_DAC changes it.
TEST_F(PipeSecurity, NewInstancesNeedCreatePipeInstanceFromTheExistingPipe) {
  const wchar_t* name = L"\\\\.\\pipe\\quenfold-system-owned";
  assumeIdentity("system");
  HANDLE first = addInstance(name);
  ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
  const std::wstring byDefault = L"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;WD)(A;;FR;;;AN)";
  EXPECT_EQ(sddlOf(first), byDefault);

  assumeIdentity("player");
  EXPECT_EQ(addInstance(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  assumeIdentity("elevated-player");
  HANDLE byAdministrator = addInstance(name);
  EXPECT_NE(byAdministrator, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(byAdministrator);

  assumeIdentity("system");
  HANDLE client = CreateFileW(name, GENERIC_READ | WRITE_DAC, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(sddlOf(client), byDefault);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;SY)(A;;0x12008d;;;BU)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_EQ(SetSecurityInfo(first, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(SetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
  EXPECT_EQ(sddlOf(first), L"O:SYD:AI(A;;FA;;;SY)(A;;0x12008d;;;BU)");

  assumeIdentity("player");
  HANDLE byPlayer = addInstance(name);
  EXPECT_NE(byPlayer, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(byPlayer);
  CloseHandle(client);
  CloseHandle(first);
}
}  // namespace
