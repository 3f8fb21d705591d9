#include "launcher/NativeHost/setupmaintenancebroker.h"

#include <aclapi.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "launcher/MachineUpdater/updaterunner.h"
#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupinstallationtree.h"
#include "launcher/NativeHost/setupmaintenanceinternal.h"
#include "src/client/launcherhandle.h"
#include "src/client/launchertext.h"

namespace QuenfoldSetupMaintenance {
namespace {

using Detail::fail;
using Detail::require;

constexpr DWORD kConfigMinimum = 64;
constexpr DWORD kConfigMaximum = 65536;
// The fixed part of QUERY_SERVICE_CONFIGW on x64; its strings follow it.
constexpr std::uintptr_t kConfigRecord = 64;

// The 32 bytes of a recorded digest; the text must be exactly 64 lower-case hexadecimal digits.
void appendDigest(std::vector<std::uint8_t>& input, const ObjectMap& objects, std::string_view path) {
  const auto entry = objects.find(path);
  require(entry != objects.end() && entry->second.digest.size() == 64, "Maintenance service tag inventory");
  const std::string& digest = entry->second.digest;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (char c : digest) require(nibble(c) >= 0, "Canonical maintenance service digest");
  for (std::size_t i = 0; i < digest.size(); i += 2)
    input.push_back(static_cast<std::uint8_t>(nibble(digest[i]) << 4 | nibble(digest[i + 1])));
}

}  // namespace

void ensureNoGames() {
  QuenfoldLauncher::Handle job{OpenJobObjectW(JOB_OBJECT_QUERY | READ_CONTROL, FALSE, kBrokerChildrenJob)};
  if (!job.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return;
    fail("Read broker lifetime for maintenance", code);
  }
  PSECURITY_DESCRIPTOR raw = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  const DWORD read = GetSecurityInfo(job.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &raw);
  const QuenfoldLauncher::LocalMemory descriptor{raw};
  require(read == ERROR_SUCCESS && QuenfoldBroker::Windows::brokerPrivateDescriptor(descriptor.get()),
          "Authenticated broker lifetime for maintenance");
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                 nullptr))
    fail("Read active game count", GetLastError());
  if (accounting.ActiveProcesses != 0) fail("Close the game before maintenance", ERROR_BUSY);
}

void quiesce(SC_HANDLE broker, HANDLE parent) {
  ensureNoGames();
  const DWORD state = Detail::status(broker).dwCurrentState;
  if (state == SERVICE_STOPPED) return;
  if (state != SERVICE_RUNNING) fail("Broker lifecycle is busy", ERROR_BUSY);
  const ULONGLONG deadline = GetTickCount64() + kBrokerQuiescenceWindow;
  SERVICE_STATUS answered{};
  if (!ControlService(broker, kBrokerQuiescenceControl, &answered))
    fail("Broker does not accept authenticated maintenance quiescence", GetLastError());
  for (;;) {
    if (Detail::status(broker).dwCurrentState == SERVICE_STOPPED) {
      ensureNoGames();
      return;
    }
    Detail::live(parent);
    if (GetTickCount64() >= deadline) fail("Broker maintenance quiescence is busy", ERROR_BUSY);
    Sleep(kBrokerQuiescencePoll);
  }
}

std::wstring serviceTag(const ObjectMap& objects) {
  const auto root = objects.find(std::string_view());
  require(root != objects.end(), "Maintenance service tag root");
  // The label is the one the first provisioning of the broker uses, copied at run time.
  std::vector<std::uint8_t> input(std::begin(QuenfoldSetupInstallation::kCorrelationLabel),
                                  std::end(QuenfoldSetupInstallation::kCorrelationLabel));
  const Detail::Identity& identity = root->second.identity;
  for (std::uint32_t value : {identity.volumeSerial, identity.fileIndexHigh, identity.fileIndexLow})
    for (int shift = 0; shift < 32; shift += 8) input.push_back(static_cast<std::uint8_t>(value >> shift));
  appendDigest(input, objects, "broker/QuenfoldBroker.exe");
  appendDigest(input, objects, "bootstrap/launcher/release-manifest.json");
  return QuenfoldSetupBroker::displayName(QuenfoldLauncher::widen(Detail::hash(input)));
}

void verifyServiceTag(SC_HANDLE broker, const ObjectMap& retained, const ObjectMap* replacement) {
  DWORD needed = 0;
  const BOOL sized = QueryServiceConfigW(broker, nullptr, 0, &needed);
  require(!sized && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed >= kConfigMinimum && needed <= kConfigMaximum,
          "Maintenance service tag configuration bound");
  std::vector<std::uint8_t> buffer(needed, 0);
  auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
  if (!QueryServiceConfigW(broker, config, needed, &needed)) fail("Read maintenance service tag", GetLastError());
  // The name must lie in the buffer past the fixed record, on a character boundary.
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto name = reinterpret_cast<std::uintptr_t>(config->lpDisplayName);
  require(config->lpDisplayName != nullptr && name >= start + kConfigRecord && name < start + buffer.size() &&
              (name - start) % sizeof(WCHAR) == 0,
          "Bounded maintenance service tag");
  const std::wstring expected = serviceTag(retained);
  const std::size_t n = expected.size();
  const std::size_t room = (start + buffer.size() - name) / sizeof(WCHAR);
  require(room > n && config->lpDisplayName[n] == L'\0', "Exact maintenance service tag length");
  const std::wstring_view actual(config->lpDisplayName, n);
  const bool matches = actual == expected || (replacement != nullptr && !replacement->empty() &&
                                              actual == serviceTag(*replacement));
  require(matches, "SCM correlation with retained authenticated product identity");
}

void startup(SC_HANDLE broker, DWORD startType, const wchar_t* displayName) {
  if (!ChangeServiceConfigW(broker, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, displayName))
    fail("Set authenticated maintenance service startup", GetLastError());
}

}  // namespace QuenfoldSetupMaintenance
