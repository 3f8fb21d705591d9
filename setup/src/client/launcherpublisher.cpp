#include "src/client/launcherpublisher.h"

#include <softpub.h>

#include <stdexcept>

namespace QuenfoldLauncher {
namespace {
constexpr std::string_view kHexDigits = "0123456789ABCDEF";
// WTD_DISABLE_MD2_MD4: not every SDK's wintrust.h names it.
constexpr DWORD kDisableMd2Md4 = 0x00002000;

bool wellFormedPin(std::string_view pin) {
  if (pin.size() != 64) return false;
  for (char c : pin)
    if (kHexDigits.find(c) == std::string_view::npos) return false;
  return true;
}

// Moves the trace into the publisher phase, charging the time since its last change to the
// phase it leaves. Leaves the thread's last error as it found it.
void enterPublisherPhase(PublisherTrace& trace) {
  const DWORD lastError = GetLastError();
  const std::uint64_t now = GetTickCount64();
  if (trace.phase >= 0 && trace.phase < 6) trace.elapsed[trace.phase] += now >= trace.lastTick ? now - trace.lastTick : 0;
  trace.lastTick = now;
  trace.phase = 3;
  SetLastError(lastError);
}

[[noreturn]] void refuse(const char* text) { throw std::runtime_error(text); }
}  // namespace

void TrustState::close() noexcept {
  if (closed_) return;
  closed_ = true;
  if (data_.hWVTStateData == nullptr) return;
  data_.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action_, &data_);
}

std::string certificateHash(PCCERT_CONTEXT certificate) {
  BYTE digest[32] = {};
  DWORD size = sizeof digest;
  if (!CertGetCertificateContextProperty(certificate, CERT_SHA256_HASH_PROP_ID, digest, &size) || size != sizeof digest)
    refuse("Cannot inspect launcher publisher.");
  std::string text;
  text.reserve(64);
  for (BYTE b : digest) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0xF]);
  }
  return text;
}

Handle verifyPublisher(const std::wstring& path, std::span<const std::string_view> pins, PublisherTrace* trace) {
  if (trace != nullptr) enterPublisherPhase(*trace);
  if (pins.empty()) refuse("Launcher publisher policy is not configured.");
  for (std::string_view pin : pins)
    if (!wellFormedPin(pin)) refuse("Invalid launcher publisher policy.");

  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr)};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
    const DWORD error = GetLastError();
    if (trace != nullptr) {
      trace->errorDomain = 1;
      trace->errorCode = static_cast<std::int32_t>(error);
    }
    refuse("Cannot pin launcher executable.");
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 || info.nNumberOfLinks != 1)
    refuse("Cannot pin launcher executable.");

  // Only the signature embedded in the pinned bytes counts: the file choice reads through the
  // handle, and no catalog is consulted.
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO subject{};
  subject.cbStruct = sizeof subject;
  subject.pcwszFilePath = path.c_str();
  subject.hFile = file.get();
  subject.pgKnownSubject = nullptr;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &subject;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | kDisableMd2Md4;
  data.dwUIContext = 0;
  const LONG result = WinVerifyTrust(nullptr, &action, &data);
  TrustState state(data, action);
  if (result != 0) {
    if (trace != nullptr) {
      trace->errorDomain = 2;
      trace->errorCode = result;
    }
    refuse("Launcher code signature is not trusted.");
  }

  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
  if (provider == nullptr) refuse("Launcher signing evidence is incomplete.");
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr || signer->dwError != 0 || signer->csCertChain < 1 || signer->pasCertChain == nullptr)
    refuse("Launcher signing evidence is incomplete.");
  if (signer->csCounterSigners < 1 || signer->pasCounterSigners == nullptr ||
      signer->pasCounterSigners[0].dwError != 0 || signer->pasCounterSigners[0].csCertChain < 1)
    refuse("Launcher signing evidence is incomplete.");

  const std::string publisher = certificateHash(signer->pasCertChain[0].pCert);
  bool authorized = false;
  for (std::string_view pin : pins)
    authorized |= pin.size() == publisher.size() && pin == publisher;
  if (!authorized) refuse("Launcher publisher is not authorized.");

  state.close();
  return file;
}

}  // namespace QuenfoldLauncher
