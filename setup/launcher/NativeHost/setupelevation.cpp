#include "launcher/NativeHost/setupelevation.h"

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "src/client/launcheridentity.h"
#include "src/client/launcherpublisher.h"

namespace QuenfoldSetupBootstrap {
namespace {
using QuenfoldLauncher::Handle;

// SYNCHRONIZE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES | FILE_WRITE_DATA | FILE_READ_DATA:
// all a peer needs, and nothing that would let it create another instance.
constexpr DWORD kPipeAccess = 0x00100183;
constexpr DWORD kPeerProcessAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

bool allZero(const Nonce& nonce) {
  return std::all_of(nonce.begin(), nonce.end(), [](std::uint8_t b) { return b == 0; });
}

Frame hello(const Nonce& nonce, std::int32_t mode) {
  Frame frame;
  frame.type = kHello;
  frame.mode = mode;
  frame.nonce = nonce;
  return frame;
}

// A token value that must be exactly one DWORD; anything else is not an identity we know.
DWORD exactValue(HANDLE token, TOKEN_INFORMATION_CLASS information) {
  DWORD value = 0;
  DWORD length = 0;
  if (!GetTokenInformation(token, information, &value, sizeof value, &length) || length != sizeof value)
    throw QuenfoldLauncherIdentity::Rejected();
  return value;
}
}  // namespace

ProvisionAttempt::~ProvisionAttempt() {
  if (channel) channel->close();
  stagingProcess.reset();
  lease.reset();
  channel.reset();
}

Apartment::Apartment() {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (result == S_OK || result == S_FALSE) {
    balance_ = true;
  } else if (result != RPC_E_CHANGED_MODE) {
    fail("Setup shell apartment", ERROR_INVALID_DATA);
  }
}

Apartment::~Apartment() {
  if (balance_) CoUninitialize();
}

std::wstring logonSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) fail("Setup logon token", ERROR_INVALID_DATA);
  const Handle token{raw};
  DWORD length = 0;
  const BOOL probe = GetTokenInformation(token.get(), TokenLogonSid, nullptr, 0, &length);
  const DWORD probeError = GetLastError();
  require(!probe && probeError == ERROR_INSUFFICIENT_BUFFER && length >= sizeof(TOKEN_GROUPS) && length <= 65536,
          "Setup logon SID length");
  // Aligned for the TOKEN_GROUPS record at its start.
  std::vector<std::uint64_t> storage((length + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  auto* base = reinterpret_cast<std::uint8_t*>(storage.data());
  DWORD returned = 0;
  require(GetTokenInformation(token.get(), TokenLogonSid, base, length, &returned) != FALSE && returned == length,
          "Setup logon SID");
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(base);
  require(groups->GroupCount == 1 && (groups->Groups[0].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID,
          "Unique Setup logon SID");
  const auto* sid = static_cast<const std::uint8_t*>(groups->Groups[0].Sid);
  require(sid >= base + sizeof(TOKEN_GROUPS) && sid + 8 <= base + length, "Bounded Setup logon SID");
  const std::size_t sidLength = 8 + 4 * static_cast<std::size_t>(sid[1]);
  require(static_cast<std::size_t>(base + length - sid) >= sidLength && IsValidSid(groups->Groups[0].Sid) != FALSE,
          "Valid Setup logon SID");
  LPWSTR text = nullptr;
  require(ConvertSidToStringSidW(groups->Groups[0].Sid, &text) != FALSE && text != nullptr, "Format Setup logon SID");
  const QuenfoldLauncher::LocalMemory owned{text};
  return text;
}

Handle createPipe(const Nonce& nonce, std::int32_t mode) {
  const std::wstring sddl =
      L"D:P(D;;GA;;;AN)(D;;GA;;;NU)(A;;0x00100183;;;BA)(A;;0x00100183;;;" + logonSid() + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  require(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr) !=
                  FALSE &&
              descriptor != nullptr,
          "Setup channel descriptor");
  const QuenfoldLauncher::LocalMemory owned{descriptor};
  const std::wstring name = pipeName(nonce, mode);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  Handle pipe{CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0,
                               &attributes)};
  require(pipe.valid(), "Create Setup channel");
  return pipe;
}

Handle connectPipe(const Nonce& nonce, std::int32_t mode) {
  const std::wstring name = pipeName(nonce, mode);
  Handle pipe{CreateFileW(name.c_str(), kPipeAccess, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr)};
  require(pipe.valid(), "Connect to original Setup");
  DWORD readMode = PIPE_READMODE_MESSAGE;
  require(SetNamedPipeHandleState(pipe.get(), &readMode, nullptr, nullptr) != FALSE, "Setup message mode");
  return pipe;
}

void requireStagingIdentity() {
  HANDLE rawThreadToken = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &rawThreadToken)) {
    CloseHandle(rawThreadToken);
    fail("Setup impersonation refused", ERROR_INVALID_DATA);
  }
  require(GetLastError() == ERROR_NO_TOKEN, "Inspect Setup thread identity");
  HANDLE raw = nullptr;
  require(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw) != FALSE, "Setup staging token");
  const Handle token{raw};
  DWORD session = 0;
  require(ProcessIdToSessionId(GetCurrentProcessId(), &session) != FALSE && session != 0,
          "Interactive Setup staging session");
  const DWORD type = exactValue(token.get(), TokenType);
  const DWORD elevated = exactValue(token.get(), TokenElevation);
  const DWORD tokenSession = exactValue(token.get(), TokenSessionId);
  const bool proper = type == TokenPrimary && elevated != 0 && tokenSession == session &&
                      QuenfoldLauncherIdentity::tokenValue(token.get(), TokenUIAccess) == 0 &&
                      QuenfoldLauncherIdentity::tokenValue(token.get(), TokenIsAppContainer) == 0;
  require(proper, "Elevated Setup staging identity");
}

Handle requireSamePeerImage(HANDLE peer, HANDLE ownImage, Pins pins) {
  std::vector<wchar_t> buffer(32768, L'\0');
  DWORD length = static_cast<DWORD>(buffer.size());
  require(QueryFullProcessImageNameW(peer, 0, buffer.data(), &length) != FALSE && length >= 1 && length <= 32767,
          "Setup peer image path");
  Handle image = QuenfoldLauncher::verifyPublisher(std::wstring(buffer.data(), length), pins);
  BY_HANDLE_FILE_INFORMATION own{}, other{};
  const bool same = GetFileInformationByHandle(ownImage, &own) != FALSE &&
                    GetFileInformationByHandle(image.get(), &other) != FALSE &&
                    own.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
                    own.nFileIndexHigh == other.nFileIndexHigh && own.nFileIndexLow == other.nFileIndexLow &&
                    own.nNumberOfLinks == 1 && other.nNumberOfLinks == 1 && WaitForSingleObject(peer, 0) == WAIT_TIMEOUT;
  require(same, "Setup peer must be the same signed file");
  return image;
}

Channel elevateAndConnect(const std::wstring& image, HANDLE ownImage, Pins pins, std::int32_t mode,
                          ProvisionAttempt& attempt, HANDLE cancel) {
  pollCancel(cancel);
  require(!attempt.stagingProcess.valid() && !attempt.channel, "Fresh Setup attempt required");
  QuenfoldLauncherIdentity::requireInteractiveUser();
  Nonce nonce{};
  require(BCRYPT_SUCCESS(BCryptGenRandom(nullptr, nonce.data(), static_cast<ULONG>(nonce.size()),
                                         BCRYPT_USE_SYSTEM_PREFERRED_RNG)) &&
              !allZero(nonce),
          "Setup channel randomness");
  Handle pipe = createPipe(nonce, mode);
  require(mode == 1 || mode == 2, "Invalid Setup operation mode");
  const std::wstring parameters = std::wstring(L"--stage-runtime ") + (mode == 1 ? L"install" : L"uninstall") + L" " +
                                  std::to_wstring(GetCurrentProcessId()) + L" " + hex(nonce);

  const Apartment apartment;
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  execute.lpVerb = L"runas";
  execute.lpFile = image.c_str();
  execute.lpParameters = parameters.c_str();
  execute.nShow = SW_HIDE;
  const BOOL started = ShellExecuteExW(&execute);
  const DWORD error = GetLastError();
  attempt.stagingProcess.reset(execute.hProcess);
  if (!started && error == ERROR_CANCELLED) throw Cancelled();
  if (!started || !attempt.stagingProcess.valid()) fail("Start authenticated Setup staging", error);

  pollCancel(cancel);
  HANDLE duplicate = nullptr;
  require(DuplicateHandle(GetCurrentProcess(), attempt.stagingProcess.get(), GetCurrentProcess(), &duplicate,
                          kPeerProcessAccess, FALSE, 0) != FALSE,
          "Retain exact staging process");
  Handle staging{duplicate};
  // Taken once the elevated process exists: the time the player spends at the prompt is not counted.
  const std::uint64_t deadline = GetTickCount64() + kConnectWindow;
  {
    Io io(pipe.get());
    if (!ConnectNamedPipe(pipe.get(), &io.overlapped)) {
      const DWORD connectError = GetLastError();
      if (connectError == ERROR_IO_PENDING) {
        io.pending = true;
        awaitIo(pipe.get(), io, staging.get(), deadline, cancel);
      } else if (connectError != ERROR_PIPE_CONNECTED) {
        fail("Setup I/O rejected", connectError);
      }
    }
  }
  requirePeerProcess(pipe.get(), staging.get(), true);
  Handle peerImage = requireSamePeerImage(staging.get(), ownImage, pins);
  requirePeerProcess(pipe.get(), staging.get(), true);
  Channel::send(pipe.get(), hello(nonce, mode), staging.get(), deadline, cancel);
  return Channel(std::move(pipe), std::move(staging), std::move(peerImage), nonce, true, deadline, mode);
}

Channel stagingConnect(const Invocation& invocation, HANDLE ownImage, Pins pins) {
  require(invocation.staged && invocation.parentPid != 0 && invocation.parentPid != GetCurrentProcessId(),
          "Setup staging invocation");
  requireStagingIdentity();
  Handle parent{OpenProcess(kPeerProcessAccess, FALSE, invocation.parentPid)};
  require(parent.valid(), "Retain original Setup process");
  const std::uint64_t deadline = GetTickCount64() + kConnectWindow;
  Handle pipe = connectPipe(invocation.nonce, invocation.mode);
  requirePeerProcess(pipe.get(), parent.get(), false);
  Handle parentImage = requireSamePeerImage(parent.get(), ownImage, pins);
  requirePeerProcess(pipe.get(), parent.get(), false);
  Channel::receive(pipe.get(), kHello, invocation.nonce, parent.get(), deadline, nullptr, invocation.mode);
  DWORD available = 0;
  require(PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr) != FALSE && available == 0,
          "Unexpected Setup message");
  return Channel(std::move(pipe), std::move(parent), std::move(parentImage), invocation.nonce, false, deadline,
                 invocation.mode);
}

}  // namespace QuenfoldSetupBootstrap
