// The service database of the machine: one JSON record per service under
// M/machine/services/records/, written by replacement under the database lock, beside the
// manager's descriptor. Every service handle of every process holds a shared lock on its
// service's handle file, so "no handle is left" is a lock test that also counts handles of
// processes that died. A service marked for delete is removed once no handle is left and
// its process is gone; every look-up removes such leftovers first.
#pragma once
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/process_table.h"

namespace standin::scm {

struct ServiceStatus {
  DWORD state = SERVICE_STOPPED;
  DWORD accepted = 0;
  DWORD win32ExitCode = ERROR_SERVICE_NEVER_STARTED;
  DWORD specificExitCode = 0;
  DWORD checkPoint = 0;
  DWORD waitHint = 0;
  ProcessKey process;  // the service's process while it runs (pid 0 otherwise)
  ProcessKey monitor;  // the monitor process of the current run
  // The run's dispatcher took the start. Kept after the run has ended, until the next start,
  // so that a starter who looks only then still learns that its start was taken.
  bool dispatcher = false;
};

struct FailureAction {
  DWORD type = 0;
  DWORD delay = 0;
};

struct ServiceRecord {
  std::uint64_t id = 0;  // this incarnation of the name
  std::wstring name;
  std::wstring displayName;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::wstring binaryPath;
  std::wstring loadOrderGroup;
  DWORD tagId = 0;
  std::vector<std::wstring> dependencies;
  std::wstring account;
  std::string descriptor;  // self-relative bytes
  std::optional<std::wstring> description;
  DWORD resetPeriod = 0;
  std::optional<std::wstring> rebootMessage;
  std::optional<std::wstring> command;
  std::vector<FailureAction> actions;
  bool failureActionsOnNonCrash = false;
  DWORD sidType = SERVICE_SID_TYPE_NONE;
  std::vector<std::wstring> requiredPrivileges;
  DWORD preshutdownTimeout = 10000;
  bool delayedAutoStart = false;
  DWORD launchProtected = SERVICE_LAUNCH_PROTECTED_NONE;
  bool deletePending = false;
  ServiceStatus status;
};

inline constexpr GENERIC_MAPPING kServiceMapping = {0x2008D, 0x20002, 0x20170, SERVICE_ALL_ACCESS};
inline constexpr GENERIC_MAPPING kManagerMapping = {0x20014, 0x20022, 0x20009, SC_MANAGER_ALL_ACCESS};

// Runs `work` holding the database lock (exclusive, across the machine's processes).
void withDatabase(const std::function<void()>& work);
// The same, waiting at most `machineMs` machine milliseconds for the lock (without a bound, as
// long as it takes); false, without running `work`, when the bound passed first.
bool withDatabaseWithin(std::optional<std::uint64_t> machineMs, const std::function<void()>& work);

// Under the lock: the record of a name (any case), after removing a deleted leftover.
std::optional<ServiceRecord> findService(std::wstring_view name);
std::vector<ServiceRecord> allServices();
void writeService(const ServiceRecord& record);
// Under the lock: removes the record when it is marked for delete, no handle is left and
// its process is gone; true when removed.
bool reapService(const ServiceRecord& record);
// Under the lock: a run whose monitor and process are both gone without a final status is
// recorded as stopped with ERROR_PROCESS_ABORTED; true when the record changed.
bool settleStatus(ServiceRecord& record);

bool processAlive(const ProcessKey& key);
std::filesystem::path handleFile(std::uint64_t id);
// The control socket of one run of a service: a run whose process outlives its STOPPED
// report must not take the next run's socket with it.
std::filesystem::path controlSocket(std::uint64_t id, pid_t process);

// The machine setting "service-marked-opens": a service marked for delete still opens, reads
// as disabled, and refuses the next change, delete, start or non-stop control with
// ERROR_SERVICE_MARKED_FOR_DELETE. Without it the open itself answers that code. Windows
// versions differ here, so the product is tested under both.
bool markedServicesOpen();

// The record a service handle names, if that incarnation still exists (under the lock).
std::optional<ServiceRecord> serviceById(std::wstring_view name, std::uint64_t id);

// The monitor process of one run of a service (the machine tool's "service-monitor"):
// starts the image as the service's account and records how it ended.
int runServiceMonitor(const std::wstring& name, std::uint64_t id, const std::vector<std::wstring>& arguments);

}  // namespace standin::scm
