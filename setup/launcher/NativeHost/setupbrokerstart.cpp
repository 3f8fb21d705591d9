// Starting the provisioned broker, and the checks maintenance and purge run on the installed
// entry. None of them repairs anything: a deviation is a failure.
#include <windows.h>
#include <winsvc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "launcher/NativeHost/hostfailures.h"
#include "launcher/NativeHost/machinewriter.h"
#include "launcher/NativeHost/setupbroker.h"
#include "launcher/NativeHost/setupbrokerinternal.h"

namespace QuenfoldSetupBroker {
namespace {

constexpr ULONGLONG kStartDeadline = 2100000;
constexpr DWORD kPollInterval = 100;

// The outcome of a wait on the cancellation handle; returns only for a timeout.
void continueUnlessCancelled(DWORD outcome) {
  if (outcome == WAIT_FAILED) failCall("Read broker provisioning cancellation");
  if (outcome == WAIT_OBJECT_0) failWin32("Broker provisioning cancelled", ERROR_CANCELLED);
  if (outcome != WAIT_TIMEOUT) failWin32("Invalid broker provisioning cancellation object", ERROR_INVALID_DATA);
}

// Cancellation first, then the deadline: a pass never reads the status of a cancelled start.
void probe(HANDLE cancellation, ULONGLONG deadline) {
  if (cancellation != nullptr) continueUnlessCancelled(WaitForSingleObject(cancellation, 0));
  if (GetTickCount64() >= deadline) failWin32("Broker provisioning deadline", ERROR_TIMEOUT);
}

SERVICE_STATUS_PROCESS status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS out{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&out), sizeof out, &needed))
    failCall("Read fixed broker status");
  return out;
}

}  // namespace

void start(const Service& service, HANDLE cancellation) {
  requireInstaller();
  const SC_HANDLE handle = service.service.get();
  readBack(handle, service.brokerPath, kCompleteStartType);
  const ULONGLONG deadline = GetTickCount64() + kStartDeadline;
  probe(cancellation, deadline);
  const DWORD initial = status(handle).dwCurrentState;
  if (initial == SERVICE_STOPPED) {
    if (!StartServiceW(handle, 0, nullptr)) {
      const DWORD code = GetLastError();
      if (code != ERROR_SERVICE_ALREADY_RUNNING) failWin32("Start fixed authenticated broker", code);
    }
  } else if (initial != SERVICE_START_PENDING && initial != SERVICE_RUNNING) {
    refuse("Broker must finish its previous lifecycle operation");
  }
  for (;;) {
    probe(cancellation, deadline);
    const SERVICE_STATUS_PROCESS now = status(handle);
    if (now.dwCurrentState == SERVICE_RUNNING) {
      require(now.dwProcessId != 0, "Broker running process identity");
      readBack(handle, service.brokerPath, kCompleteStartType);
      return;
    }
    if (now.dwCurrentState == SERVICE_STOPPED) failWin32("Broker failed its authenticated startup", now.dwWin32ExitCode);
    require(now.dwCurrentState == SERVICE_START_PENDING, "Unexpected broker startup transition");
    if (cancellation != nullptr)
      continueUnlessCancelled(WaitForSingleObject(cancellation, kPollInterval));
    else
      Sleep(kPollInterval);
  }
}

void requireMaintained(SC_HANDLE service, bool allowDisabled) {
  QuenfoldMachineWriter::requireCurrent();
  DWORD needed = 0;
  if (QueryServiceConfigW(service, nullptr, 0, &needed)) refuse("Maintenance SCM configuration bound");
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) failCall("Maintenance SCM configuration bound");
  require(needed >= 64 && needed <= 65536, "Maintenance SCM configuration bound");
  std::vector<std::uint8_t> config(needed, 0);
  if (!QueryServiceConfigW(service, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(config.data()), needed, &needed))
    failCall("Maintenance SCM configuration");
  DWORD startType = 0;
  std::memcpy(&startType, config.data() + offsetof(QUERY_SERVICE_CONFIGW, dwStartType), sizeof startType);
  require(startType == SERVICE_AUTO_START || (allowDisabled && startType == SERVICE_DISABLED),
          "Maintenance SCM startup profile");
  // The image path is computed afresh, never taken from a record.
  readBack(service, brokerImage(folder()), startType);
}

void migrate(SC_HANDLE service) {
  QuenfoldMachineWriter::requireCurrent();
  requireMaintained(service, true);
  seal(service, kFinalProfileSddl);
  requireMaintained(service, true);
  const Snapshot after = snapshot(service);
  auto* descriptor = const_cast<std::uint8_t*>(after.descriptor.data());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  require(protectedDescriptor(descriptor) && GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
              present && dacl != nullptr,
          "Migrated broker authority read-back");
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) failCall("Migrated broker authority read-back");
  alignas(DWORD) BYTE users[SECURITY_MAX_SID_SIZE] = {};
  DWORD usersSize = sizeof users;
  if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &usersSize)) failCall("Migrated broker authority read-back");
  // Among the grants to Users the last one decides.
  bool startAllowed = false;
  for (DWORD index = 0; index < size.AceCount; ++index) {
    void* raw = nullptr;
    if (!GetAce(dacl, index, &raw)) failCall("Read migrated broker ACE");
    auto* header = static_cast<PACE_HEADER>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* entry = static_cast<PACCESS_ALLOWED_ACE>(raw);
    if (!EqualSid(reinterpret_cast<PSID>(&entry->SidStart), users)) continue;
    startAllowed = (mapServiceMask(entry->Mask) & SERVICE_START) != 0;
  }
  require(startAllowed, "Migrated broker must permit authenticated start requests");
}

}  // namespace QuenfoldSetupBroker
