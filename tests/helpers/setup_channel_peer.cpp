// The staging side of the Setup channel for the channel tests: connects to the pipe of
// the test process (its parent), receives the hello frame and then plays a scenario.
//   setup_channel_peer <scenario> <nonce hex> <parent pid> <report file>
// Scenarios named "...-other-cache" answer one frame with another cache identity.
// A failure writes "<code> <message>" to the report file and exits with the code;
// "two-frames" writes "queued" there once both its frames are in the pipe.
#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <string>
#include <system_error>

#include "launcher/NativeHost/setupchannel.h"
#include "internal/unicode.h"

namespace {
using namespace QuenfoldSetupBootstrap;
using QuenfoldLauncher::Handle;

Nonce nonceOf(const std::wstring& text) {
  Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size() && 2 * i + 1 < text.size(); ++i)
    nonce[i] = static_cast<std::uint8_t>(std::stoi(std::wstring(text.substr(2 * i, 2)), nullptr, 16));
  return nonce;
}

constexpr CacheIdentity kCache = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void writeRaw(HANDLE pipe, const std::string& bytes) {
  OVERLAPPED overlapped{};
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = event.get();
  DWORD done = 0;
  if (!WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped) &&
      GetLastError() == ERROR_IO_PENDING)
    GetOverlappedResult(pipe, &overlapped, &done, TRUE);
}

std::string frameBytes(std::uint32_t type, const Nonce& nonce, const CacheIdentity& cache, std::int32_t code = 0) {
  Frame frame;
  frame.type = type;
  frame.mode = 1;
  frame.nonce = nonce;
  frame.cacheIdentity = cache;
  frame.code = code;
  auto bytes = encode(frame);
  return std::string(bytes.begin(), bytes.end());
}

int play(const std::wstring& scenario, const Nonce& nonce, DWORD parentPid, const std::string& report) {
  Handle pipe(CreateFileW(pipeName(nonce, 1).c_str(), 0x00100183, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe.valid()) fail("Connect to original Setup", GetLastError());
  DWORD mode = PIPE_READMODE_MESSAGE;
  require(SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr) != FALSE, "Setup message mode");
  Handle parent(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentPid));
  require(parent.valid(), "Retain original Setup process");
  const std::uint64_t deadline = GetTickCount64() + kConnectWindow;
  requirePeerProcess(pipe.get(), parent.get(), false);
  Channel::receive(pipe.get(), kHello, nonce, parent.get(), deadline, nullptr, 1);
  if (scenario == L"exit-after-hello") return 0;
  if (scenario == L"silent") {
    Sleep(INFINITE);
  }
  const HANDLE raw = pipe.get();
  if (scenario == L"two-frames") {
    writeRaw(raw, frameBytes(kReady, nonce, kCache));
    writeRaw(raw, frameBytes(kReady, nonce, kCache));
    std::ofstream(report) << "queued";  // both frames wait in the pipe now
    Sleep(INFINITE);
  }
  if (scenario == L"long-65" || scenario == L"long-100") {
    std::string bytes = frameBytes(kReady, nonce, kCache);
    bytes.resize(scenario == L"long-65" ? 65 : 100, '\0');
    writeRaw(raw, bytes);
    Sleep(INFINITE);
  }
  if (scenario == L"other-nonce") {
    Nonce other = nonce;
    other[0] ^= 0xFF;
    writeRaw(raw, frameBytes(kReady, other, kCache));
    Sleep(INFINITE);
  }
  if (scenario == L"early-failure") {
    writeRaw(raw, frameBytes(kFailure, nonce, kCache, 5));
    Sleep(INFINITE);
  }
  CacheIdentity otherCache = kCache;
  otherCache[0] ^= 0xFF;
  if (scenario == L"confirm-other-cache") {
    writeRaw(raw, frameBytes(kReady, nonce, kCache));
    Channel::receive(raw, kAcknowledgement, nonce, parent.get(), deadline, nullptr, 1);
    writeRaw(raw, frameBytes(kStageConfirmation, nonce, otherCache));
    Sleep(INFINITE);
  }
  Channel channel(std::move(pipe), std::move(parent), Handle{}, nonce, false, deadline, 1);
  channel.publishAndWaitAck(kCache);
  channel.waitProvision();
  if (scenario == L"provisioned-other-cache" || scenario == L"failure-other-cache") {
    writeRaw(raw, scenario == L"provisioned-other-cache" ? frameBytes(kProvisioned, nonce, otherCache)
                                                        : frameBytes(kFailure, nonce, otherCache, 5));
    Sleep(INFINITE);
  }
  if (scenario.rfind(L"fail-", 0) == 0) {
    channel.reportFailure(std::stoi(scenario.substr(5)));
    return channel.state() == 5 ? 0 : 99;
  }
  channel.completeProvision();
  if (scenario == L"linger") Sleep(INFINITE);
  if (scenario == L"exit-1") return 1;
  return channel.state() == 4 ? 0 : 99;
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 5) return 64;
  const std::string report = standin::toUtf8(argv[4]);
  try {
    return play(argv[1], nonceOf(argv[2]), static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)), report);
  } catch (const std::system_error& failure) {
    std::ofstream(report) << failure.code().value() << ' ' << failure.what();
    return failure.code().value();
  }
}
