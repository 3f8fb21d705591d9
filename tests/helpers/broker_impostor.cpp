// A process that is not the broker service but serves the broker's start pipe, with the
// broker's own pipe descriptor: it accepts connections and holds them until the client
// leaves, answering nothing.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <thread>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYG:SYD:P(A;;GA;;;SY)(A;;0x00100083;;;IU)",
                                                            SDDL_REVISION_1, &descriptor, nullptr))
    return 1;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Like the broker, it lets interactive users wait on it and read its image name.
  PSECURITY_DESCRIPTOR process = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;0x00101000;;;IU)", SDDL_REVISION_1,
                                                           &process, nullptr) &&
      GetSecurityDescriptorDacl(process, &present, &dacl, &defaulted) && present)
    SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
  for (;;) {
    HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\QuenfoldBroker.Start.v1", PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                                   &attributes);
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe);
      continue;
    }
    std::thread([pipe] {
      char byte = 0;
      DWORD got = 0;
      while (ReadFile(pipe, &byte, 1, &got, nullptr) && got == 1) {
      }
      CloseHandle(pipe);
    }).detach();
  }
}
