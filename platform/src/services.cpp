// The service control manager's calls on its database: opening the manager and services
// (access decided at open against their descriptors), creating, configuring, querying
// with Windows' buffer layouts and size probes, descriptors, status and deletion.
#include <windows.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/crashes.h"
#include "internal/access_check.h"
#include "internal/accounts.h"
#include "internal/machine.h"
#include "internal/object_security.h"
#include "internal/service_database.h"
#include "internal/services.h"
#include "internal/settings.h"
#include "internal/tokens.h"
#include "internal/unicode.h"

namespace standin::scm {
namespace {
namespace fs = std::filesystem;

// The descriptor of the manager on a fresh machine: everyone authenticated may connect,
// interactive and service users may also enumerate, administrators have every right.
constexpr const wchar_t* kManagerSddl =
    L"O:SYG:SYD:(A;;0x1;;;AU)(A;;0x20015;;;IU)(A;;0x20015;;;SU)(A;;0x20035;;;SY)(A;;0xf003f;;;BA)";
// The descriptor every new service gets.
constexpr const wchar_t* kServiceSddl =
    L"O:SYG:SYD:(A;;0x201fd;;;SY)(A;;0xf01ff;;;BA)(A;;0x2018d;;;IU)(A;;0x2018d;;;SU)";

// Lets a BOOL entry point set the last error and return FALSE in one statement. The internal
// functions return their code instead, so the last error is set once, at the outer call.
BOOL failWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Turns an SDDL constant into the byte form that records and the manager's file hold, so default
// and stored descriptors go through the same reader and access check.
std::string sddlBytes(const wchar_t* sddl) {
  sec::Descriptor descriptor;
  sec::parseSddl(sddl, descriptor);
  return sec::descriptorBytes(descriptor);
}

fs::path managerDescriptorFile() { return machineState("services") / "manager.sd"; }

std::string managerDescriptor() {
  std::ifstream in(managerDescriptorFile(), std::ios::binary);
  // With no file yet, the default is answered but not written. The file first appears when
  // SetServiceObjectSecurity changes the manager's descriptor.
  if (!in) return sddlBytes(kManagerSddl);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Writes a sibling file and renames it over the real one, so a reader finds either the whole old
// descriptor or the whole new one. Call it under the database lock, because the temporary name is
// fixed and two writers would share it.
DWORD writeManagerDescriptor(const std::string& bytes) {
  const fs::path path = managerDescriptorFile();
  const fs::path temporary = path.string() + ".new";
  {
    // The inner scope closes the stream, and so flushes it, before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) return ERROR_CANTWRITE;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return error ? ERROR_CANTWRITE : ERROR_SUCCESS;
}

// Holds no state of its own. Each read and write goes to the manager's file under the database
// lock, so a change made through one manager handle is seen through all the others.
struct ManagerObject : Object, Securable {
  ObjectKind kind() const override { return ObjectKind::Manager; }
  bool securityTypeIs(SE_OBJECT_TYPE type) const override { return type == SE_SERVICE; }
  GENERIC_MAPPING securityMapping() const override { return kManagerMapping; }
  DWORD readSecurity(sec::Descriptor& out) override {
    std::string bytes;
    withDatabase([&] { bytes = managerDescriptor(); });
    auto parsed = sec::readDescriptor(bytes.data(), bytes.size());
    // Reached when the stored bytes do not parse. The default descriptor stands in for a missing
    // file only, not for a damaged one.
    if (!parsed) return ERROR_INVALID_SECURITY_DESCR;
    out = *parsed;
    return ERROR_SUCCESS;
  }
  DWORD writeSecurity(const sec::Descriptor& descriptor) override {
    DWORD error = ERROR_SUCCESS;
    withDatabase([&] { error = writeManagerDescriptor(sec::descriptorBytes(descriptor)); });
    return error;
  }
};

// Changes one incarnation's record under the database lock: `change` answers an error (the
// record is left as it was) or ERROR_SUCCESS (the record is written back). A record that is
// gone, or with `live` one marked for delete, answers ERROR_SERVICE_MARKED_FOR_DELETE.
DWORD changeService(const std::wstring& name, std::uint64_t id, bool live,
                    const std::function<DWORD(ServiceRecord* record)>& change) {
  DWORD error = ERROR_SUCCESS;
  withDatabase([&] {
    // Looks up by name and id together. If a service is deleted and created again under its old
    // name, it gets a new id, so a handle on the earlier incarnation finds nothing here and cannot
    // change the newcomer.
    auto record = serviceById(name, id);
    if (!record || (live && record->deletePending)) {
      error = ERROR_SERVICE_MARKED_FOR_DELETE;
      return;
    }
    // The callback edits a local record, and nothing is stored until it answers ERROR_SUCCESS. It
    // may therefore fail halfway through its edits without leaving a half-changed service.
    error = change(&*record);
    if (error == ERROR_SUCCESS) writeService(*record);
  });
  return error;
}

// A handle on one incarnation of a service. Its shared lock on the handle file is what
// keeps a service marked for delete in the database.
struct ServiceHandleObject : ServiceObject, Securable {
  ServiceHandleObject(std::wstring n, std::uint64_t i) : name(std::move(n)), id(i) {
    // O_CREAT makes the handle file on first use. O_CLOEXEC matters because a flock belongs to the
    // open file description: a child that inherited the descriptor would keep the lock after this
    // handle is closed.
    fd = ::open(handleFile(id).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    // Shared locks coexist, so any number of handles can hold one incarnation, while an exclusive
    // lock cannot be had until the last of them is closed.
    if (fd >= 0) ::flock(fd, LOCK_SH);
  }
  ~ServiceHandleObject() override {
    // The close has to come before the lookup below. Otherwise this handle's own lock would still
    // count as a holder of the service.
    if (fd >= 0) ::close(fd);
    // The last handle of a deleted service removes it.
    withDatabase([&] { findService(name); });
  }
  // Only sets the mark; the record stays while handles hold it. Because the change asks for a live
  // record, a second delete answers ERROR_SERVICE_MARKED_FOR_DELETE.
  DWORD remove() override {
    return changeService(name, id, true, [](ServiceRecord* record) {
      record->deletePending = true;
      return DWORD{ERROR_SUCCESS};
    });
  }
  bool securityTypeIs(SE_OBJECT_TYPE type) const override { return type == SE_SERVICE; }
  GENERIC_MAPPING securityMapping() const override { return kServiceMapping; }
  DWORD readSecurity(sec::Descriptor& out) override {
    DWORD error = ERROR_SUCCESS;
    withDatabase([&] {
      // Unlike a configuration change, this does not test the delete mark. The descriptor of a
      // marked service stays readable until its record is gone.
      auto record = serviceById(name, id);
      if (!record) {
        error = ERROR_SERVICE_MARKED_FOR_DELETE;
        return;
      }
      auto parsed = sec::readDescriptor(record->descriptor.data(), record->descriptor.size());
      if (!parsed) {
        error = ERROR_INVALID_SECURITY_DESCR;
        return;
      }
      out = *parsed;
    });
    return error;
  }
  DWORD writeSecurity(const sec::Descriptor& descriptor) override {
    // Passes false for `live`, so the descriptor of a service already marked for delete can still
    // be changed through a handle that is open.
    return changeService(name, id, false, [&](ServiceRecord* record) {
      record->descriptor = sec::descriptorBytes(descriptor);
      return DWORD{ERROR_SUCCESS};
    });
  }

  std::wstring name;
  // Tells this incarnation from a later service of the same name, and also picks the handle file
  // that carries the lock.
  std::uint64_t id;
  // Stays negative when the handle file could not be opened. The object then holds no lock, and
  // the destructor has nothing to close.
  int fd = -1;
};

// Joins two 32-bit draws into one id: a high half of 1 and a low half of 2 give 0x100000002. Zero
// is drawn again, so no service ever gets id 0.
std::uint64_t newServiceId() {
  std::random_device random;
  std::uint64_t id = 0;
  while (id == 0) id = (std::uint64_t{random()} << 32) | random();
  return id;
}

// A service handle and its granted access; a code when the handle is not one.
struct Opened {
  // Sharing ownership keeps the object, and with it the lock on the handle file, alive for the
  // whole call, even if another thread closes the handle meanwhile.
  std::shared_ptr<ServiceHandleObject> service;
  // The rights fixed when the handle was opened. They belong to the handle and not to the object,
  // which is why lookupHandle delivers them separately.
  ACCESS_MASK access = 0;
};
// The common first step of calls on a service handle. It returns a code and leaves the last error
// to the caller. `out` may already be filled when access is denied, so use it only after
// ERROR_SUCCESS.
DWORD openedService(SC_HANDLE handle, ACCESS_MASK needed, Opened& out) {
  auto object = lookupHandle(handle, &out.access);
  // The cast yields null both for a handle that was not found and for one of another kind, such as
  // a manager handle, so both answer ERROR_INVALID_HANDLE.
  out.service = std::dynamic_pointer_cast<ServiceHandleObject>(object);
  if (!out.service) return ERROR_INVALID_HANDLE;
  // Every requested bit must be present; holding some of them is not enough.
  if ((out.access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Accepts 1 to 256 characters without a slash or backslash: a name of 256 passes and one of 257
// fails. Null is refused here too, though OpenServiceW gives null its own error first.
bool validServiceName(LPCWSTR name) {
  if (name == nullptr) return false;
  std::wstring_view text(name);
  if (text.empty() || text.size() > 256) return false;
  return text.find_first_of(L"/\\") == std::wstring_view::npos;
}

// Splits a Windows multi-string: the characters a, 0, b, 0, 0 give {a, b}. Null and an empty
// string both give an empty list. The list must end with an empty string, since nothing else stops
// the loop.
std::vector<std::wstring> multiString(LPCWSTR list) {
  std::vector<std::wstring> out;
  if (list == nullptr) return out;
  for (const wchar_t* p = list; *p != L'\0'; p += std::wcslen(p) + 1) out.emplace_back(p);
  return out;
}

// The accounts a service of this stand-in can run as.
bool validAccount(std::wstring_view account, std::wstring_view serviceName) {
  // Names are compared without regard to case, but each spelling has to be listed. LocalSystem
  // appears three times because callers write it in three ways.
  for (std::wstring_view known : {L"LocalSystem", L".\\LocalSystem", L"NT AUTHORITY\\SYSTEM", L"NT AUTHORITY\\LocalService",
                                  L"NT AUTHORITY\\NetworkService"})
    if (equalNoCase(account, known)) return true;
  // A virtual account must be the service's own. Service Foo may run as NT SERVICE\foo but not as
  // NT SERVICE\Bar.
  return equalNoCase(account, L"NT SERVICE\\" + std::wstring(serviceName));
}

// Shared by create and change. SERVICE_NO_CHANGE passes all three tests, so a caller for whom it
// makes no sense must refuse it beforehand, as CreateServiceW does.
DWORD checkTypes(DWORD type, DWORD startType, DWORD errorControl, bool creating) {
  // The interactive flag may accompany either accepted type, so it is removed before comparing:
  // 0x110 becomes 0x10, an own-process service. Driver types match neither value and are refused.
  const DWORD base = type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
  if (!(creating && type == SERVICE_NO_CHANGE) && type != SERVICE_NO_CHANGE && base != SERVICE_WIN32_OWN_PROCESS &&
      base != SERVICE_WIN32_SHARE_PROCESS)
    return ERROR_INVALID_PARAMETER;
  // Admits automatic (2), manual (3) and disabled (4). Boot and system start, 0 and 1, are for
  // drivers.
  if (startType != SERVICE_NO_CHANGE && (startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED))
    return ERROR_INVALID_PARAMETER;
  if (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Display names and service names share one namespace (any case).
bool nameTaken(const std::wstring& text, const std::wstring& self) {
  // Scans the whole database, so call it under the database lock and keep that lock until the new
  // name is written. Otherwise another caller could take the name in between.
  for (const auto& other : allServices()) {
    // A service does not conflict with itself, so its display name may equal its own name or be
    // set again to the value it already has.
    if (equalNoCase(other.name, self)) continue;
    if (equalNoCase(other.name, text) || equalNoCase(other.displayName, text)) return true;
  }
  return false;
}

// Lays strings out after the fixed part of a buffer, as the SCM returns them.
struct Layout {
  // Bytes used so far. It starts as the size of the fixed structure and, after the last placement,
  // is the full size the answer needs.
  std::size_t size;
  // Null during the sizing pass, when only `size` advances and nothing is copied.
  BYTE* buffer = nullptr;
  // Appends the text and returns where it lies inside the caller's buffer. With a 64-byte fixed
  // part and 2-byte characters, "abc" and its terminator go to offset 64 and `size` becomes 72.
  // The pointer has no meaning in the sizing pass, so store it only when there is a buffer.
  LPWSTR place(const std::vector<wchar_t>& text) {
    auto* at = reinterpret_cast<LPWSTR>(buffer + size);
    if (buffer != nullptr) std::memcpy(at, text.data(), text.size() * sizeof(WCHAR));
    size += text.size() * sizeof(WCHAR);
    return at;
  }
};
// Makes the terminator part of the vector, so Layout counts and copies it like any other
// character.
std::vector<wchar_t> terminated(const std::wstring& text) {
  std::vector<wchar_t> out(text.begin(), text.end());
  out.push_back(L'\0');
  return out;
}
// The reverse of multiString: {a, b} becomes a, 0, b, 0, 0. An empty list becomes a single
// terminator.
std::vector<wchar_t> multiTerminated(const std::vector<std::wstring>& list) {
  std::vector<wchar_t> out;
  for (const auto& item : list) {
    out.insert(out.end(), item.begin(), item.end());
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// Runs `fill` once to size the answer and once more into the caller's buffer when it is
// large enough; the size probe's answer is ERROR_INSUFFICIENT_BUFFER with the size.
template <class Fill>
BOOL answerSized(LPBYTE buffer, DWORD size, LPDWORD needed, Fill fill) {
  // Tested before anything else, because every later outcome, success included, reports the size
  // through this pointer.
  if (needed == nullptr) return failWith(ERROR_INVALID_ADDRESS);
  // `fill` must write nothing when given null and must return the same size on both passes. A
  // second pass that grew would write past the size checked below.
  const std::size_t required = fill(nullptr);
  *needed = static_cast<DWORD>(required);
  // A buffer of exactly the required size is enough. On a smaller one nothing is written, so the
  // caller never sees a partial answer.
  if (buffer == nullptr || size < required) return failWith(ERROR_INSUFFICIENT_BUFFER);
  // Clears padding and any field that `fill` leaves alone, so the caller's old bytes do not show
  // through in the answer.
  std::memset(buffer, 0, required);
  fill(buffer);
  return TRUE;
}

// For answers that are one structure with no trailing data. A SERVICE_STATUS_PROCESS takes 36
// bytes, so a 35-byte buffer gets ERROR_INSUFFICIENT_BUFFER and a needed size of 36. Pointers
// inside the value are copied as they are, so they must not refer to local data.
template <class Value>
BOOL answerFixed(LPBYTE buffer, DWORD size, LPDWORD needed, const Value& value) {
  return answerSized(buffer, size, needed, [&](BYTE* out) {
    if (out != nullptr) std::memcpy(out, &value, sizeof value);
    return sizeof value;
  });
}

}  // namespace
}  // namespace standin::scm

using namespace standin;
using namespace standin::scm;

extern "C" SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName != nullptr && *lpMachineName != L'\0') {
    std::wstring_view machine(lpMachineName);
    // The machine may be given with or without the leading backslashes; both forms are compared as
    // the bare name.
    if (machine.starts_with(L"\\\\")) machine.remove_prefix(2);
    if (!equalNoCase(machine, computerName())) {
      SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE: no other machine exists
      return nullptr;
    }
  }
  // Null selects the active database, the only one there is. An empty string is not treated as
  // null and is compared like any other name.
  if (lpDatabaseName != nullptr && !equalNoCase(lpDatabaseName, SERVICES_ACTIVE_DATABASEW)) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  std::string descriptor;
  // Only the read needs the lock. The access check below works on this private copy.
  withDatabase([&] { descriptor = managerDescriptor(); });
  ACCESS_MASK granted = 0;
  // The connect right is added to whatever was asked, so even a request for no access fails for a
  // caller who may not connect.
  if (DWORD error = accessCheckDescriptor(descriptor, dwDesiredAccess | SC_MANAGER_CONNECT,
                                          {kManagerMapping.GenericRead, kManagerMapping.GenericWrite,
                                           kManagerMapping.GenericExecute, kManagerMapping.GenericAll},
                                          granted)) {
    SetLastError(error);
    return nullptr;
  }
  // The granted mask is stored with the handle, and later calls test that mask. Changing the
  // manager's descriptor therefore affects new opens, not handles already held.
  return insertHandle(std::make_shared<ManagerObject>(), granted);
}

extern "C" SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  // Any manager handle will do, with no further right tested, because the connect right was
  // already demanded when it was opened.
  if (!lookupAs<ManagerObject>(hSCManager)) return nullptr;
  if (lpServiceName == nullptr) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  if (!validServiceName(lpServiceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  SC_HANDLE handle = nullptr;
  // Lookup, access check and handle creation share one hold of the database lock. The new handle's
  // own lock is thus in place before anyone else can act on the record it refers to.
  withDatabase([&] {
    auto record = findService(lpServiceName);
    if (!record) {
      error = ERROR_SERVICE_DOES_NOT_EXIST;
      return;
    }
    // A deleted service that another handle still holds can no longer be opened (unless the
    // machine answers as the Windows versions that refuse only the next change).
    if (record->deletePending && !markedServicesOpen()) {
      error = ERROR_SERVICE_MARKED_FOR_DELETE;
      return;
    }
    ACCESS_MASK granted = 0;
    error = accessCheckDescriptor(record->descriptor, dwDesiredAccess,
                                  {kServiceMapping.GenericRead, kServiceMapping.GenericWrite,
                                   kServiceMapping.GenericExecute, kServiceMapping.GenericAll},
                                  granted);
    if (error != ERROR_SUCCESS) return;
    // The handle takes the name from the record rather than the caller's spelling, and the id ties
    // it to the incarnation just checked.
    handle = insertHandle(std::make_shared<ServiceHandleObject>(record->name, record->id), granted);
  });
  if (handle == nullptr) SetLastError(error);
  return handle;
}

// Checks the arguments first, then does everything that depends on other services inside one hold
// of the database lock. The unnamed last parameter is the password; it is not read, as the
// accounts accepted here are built-in or virtual ones that have none.
extern "C" SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                           DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                           DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                           LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                           LPCWSTR) {
  standin::mutatingCall();
  ACCESS_MASK managerAccess = 0;
  if (!lookupAs<ManagerObject>(hSCManager, &managerAccess)) return nullptr;
  auto fail = [](DWORD code) -> SC_HANDLE {
    SetLastError(code);
    return nullptr;
  };
  // The right comes from the manager handle, so it must have been requested in OpenSCManagerW.
  if ((managerAccess & SC_MANAGER_CREATE_SERVICE) == 0) return fail(ERROR_ACCESS_DENIED);
  if (!validServiceName(lpServiceName)) return fail(ERROR_INVALID_NAME);
  // checkTypes lets this value through, since it is valid for a change. A new service has no
  // earlier value to keep, so it has to be refused here.
  if (dwServiceType == SERVICE_NO_CHANGE || dwStartType == SERVICE_NO_CHANGE || dwErrorControl == SERVICE_NO_CHANGE)
    return fail(ERROR_INVALID_PARAMETER);
  if (DWORD error = checkTypes(dwServiceType, dwStartType, dwErrorControl, true)) return fail(error);
  if (lpBinaryPathName == nullptr || *lpBinaryPathName == L'\0') return fail(ERROR_INVALID_PARAMETER);
  if (lpdwTagId != nullptr) return fail(ERROR_INVALID_PARAMETER);  // tags belong to boot and system drivers
  const std::wstring name = lpServiceName;
  // Only null selects the default. An empty account name is kept and then fails validAccount.
  const std::wstring account = lpServiceStartName != nullptr ? lpServiceStartName : L"LocalSystem";
  if (!validAccount(account, name)) return fail(ERROR_INVALID_SERVICE_ACCOUNT);
  // A missing or empty display name falls back to the service name, so every record created here
  // has one.
  const std::wstring display = lpDisplayName != nullptr && *lpDisplayName != L'\0' ? lpDisplayName : name;
  if (display.size() > 256) return fail(ERROR_INVALID_NAME);

  DWORD error = ERROR_SUCCESS;
  SC_HANDLE handle = nullptr;
  withDatabase([&] {
    // Comes before the display name checks so that a clash of service names gets its own error,
    // and one that says whether the old service is merely waiting to disappear.
    if (auto existing = findService(name)) {
      error = existing->deletePending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
      return;
    }
    // Both names are checked against the service and display names of all others. If a service Foo
    // is displayed as Bar, creating a service named bar fails here even though no service has that
    // name.
    if (nameTaken(name, name) || nameTaken(display, name)) {
      error = ERROR_DUPLICATE_SERVICE_NAME;
      return;
    }
    ServiceRecord record;
    record.id = newServiceId();
    record.name = name;
    record.displayName = display;
    record.type = dwServiceType;
    record.startType = dwStartType;
    record.errorControl = dwErrorControl;
    record.binaryPath = lpBinaryPathName;
    record.loadOrderGroup = lpLoadOrderGroup != nullptr ? lpLoadOrderGroup : L"";
    // Null and an empty list are stored alike, as no dependencies.
    record.dependencies = multiString(lpDependencies);
    record.account = account;
    record.descriptor = sddlBytes(kServiceSddl);
    ACCESS_MASK granted = 0;
    // The creator is checked against the new service's own descriptor, like anyone opening it.
    // This has to precede the write, so that a refused request leaves no service behind.
    error = accessCheckDescriptor(record.descriptor, dwDesiredAccess,
                                  {kServiceMapping.GenericRead, kServiceMapping.GenericWrite,
                                   kServiceMapping.GenericExecute, kServiceMapping.GenericAll},
                                  granted);
    if (error != ERROR_SUCCESS) return;
    writeService(record);
    // Still under the database lock, so the service has a holder before any other caller can see
    // its record.
    handle = insertHandle(std::make_shared<ServiceHandleObject>(record.name, record.id), granted);
  });
  if (handle == nullptr) SetLastError(error);
  return handle;
}

// Null pointers and SERVICE_NO_CHANGE mean that a setting is kept. All checks come before the
// first assignment.
extern "C" BOOL WINAPI ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                            DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                            LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                            LPCWSTR, LPCWSTR lpDisplayName) {
  standin::mutatingCall();
  Opened opened;
  if (DWORD error = openedService(hService, SERVICE_CHANGE_CONFIG, opened)) return failWith(error);
  if (DWORD error = checkTypes(dwServiceType, dwStartType, dwErrorControl, false)) return failWith(error);
  if (lpdwTagId != nullptr) return failWith(ERROR_INVALID_PARAMETER);
  // Null keeps the present path, but a service cannot be left without one.
  if (lpBinaryPathName != nullptr && *lpBinaryPathName == L'\0') return failWith(ERROR_INVALID_PARAMETER);
  const DWORD error = changeService(opened.service->name, opened.service->id, true,
                                    [&](ServiceRecord* record) -> DWORD {
    // Account and display name are checked inside the callback because they depend on the record
    // and on the other services, which must hold still until the write.
    if (lpServiceStartName != nullptr && !validAccount(lpServiceStartName, record->name)) {
      return ERROR_INVALID_SERVICE_ACCOUNT;
    }
    if (lpDisplayName != nullptr && *lpDisplayName != L'\0' && nameTaken(lpDisplayName, record->name)) {
      return ERROR_DUPLICATE_SERVICE_NAME;
    }
    if (dwServiceType != SERVICE_NO_CHANGE) record->type = dwServiceType;
    if (dwStartType != SERVICE_NO_CHANGE) record->startType = dwStartType;
    if (dwErrorControl != SERVICE_NO_CHANGE) record->errorControl = dwErrorControl;
    if (lpBinaryPathName != nullptr) record->binaryPath = lpBinaryPathName;
    // Here an empty string is a real value: it clears the group, and an empty list in the next
    // line clears the dependencies.
    if (lpLoadOrderGroup != nullptr) record->loadOrderGroup = lpLoadOrderGroup;
    if (lpDependencies != nullptr) record->dependencies = multiString(lpDependencies);
    if (lpServiceStartName != nullptr) record->account = lpServiceStartName;
    // An empty display name is treated like null and keeps the old one, so this call cannot blank
    // it.
    if (lpDisplayName != nullptr && *lpDisplayName != L'\0') record->displayName = lpDisplayName;
    return ERROR_SUCCESS;
  });
  return error == ERROR_SUCCESS ? TRUE : failWith(error);
}

extern "C" BOOL WINAPI QueryServiceConfigW(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGW lpServiceConfig, DWORD cbBufSize,
                                           LPDWORD pcbBytesNeeded) {
  Opened opened;
  if (DWORD error = openedService(hService, SERVICE_QUERY_CONFIG, opened)) return failWith(error);
  std::optional<ServiceRecord> record;
  // Copies the record out under the lock. Both passes of answerSized then work on that one copy,
  // so the size cannot change between them.
  withDatabase([&] { record = serviceById(opened.service->name, opened.service->id); });
  if (!record) return failWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  // The order of the placements fixes the order of the strings in the buffer. They run on both
  // passes, while the structure itself is filled only when there is a buffer.
  const BOOL answered = answerSized(reinterpret_cast<LPBYTE>(lpServiceConfig), cbBufSize, pcbBytesNeeded, [&](BYTE* out) {
    Layout layout{sizeof(QUERY_SERVICE_CONFIGW), out};
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(out);
    LPWSTR path = layout.place(terminated(record->binaryPath));
    LPWSTR group = layout.place(terminated(record->loadOrderGroup));
    LPWSTR dependencies =
        layout.place(record->dependencies.empty() ? std::vector<wchar_t>{L'\0'} : multiTerminated(record->dependencies));
    LPWSTR account = layout.place(terminated(record->account));
    LPWSTR display = layout.place(terminated(record->displayName));
    if (config != nullptr) {
      config->dwServiceType = record->type;
      // Marking a service for delete disables it, as read through any handle, also one opened
      // before the mark on a machine whose marked services no longer open.
      config->dwStartType = record->deletePending ? DWORD{SERVICE_DISABLED} : record->startType;
      config->dwErrorControl = record->errorControl;
      config->lpBinaryPathName = path;
      config->lpLoadOrderGroup = group;
      config->dwTagId = record->tagId;
      config->lpDependencies = dependencies;
      config->lpServiceStartName = account;
      config->lpDisplayName = display;
    }
    return layout.size;
  });
  // The machine setting "service-config-size-zero" names a service whose size probe answers a
  // needed size of 0, so tests can show what a caller does with that degenerate answer.
  if (!answered && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    const auto zero = standin::machineSetting("service-config-size-zero");
    // The pointer can be written here because answerSized reports ERROR_INSUFFICIENT_BUFFER only
    // after its test for null. The call still fails with that same error; only the size differs.
    if (zero && standin::equalNoCase(standin::fromUtf8(*zero), opened.service->name)) *pcbBytesNeeded = 0;
  }
  return answered;
}

// Each level has its own structure. Levels with strings or arrays go through answerSized and a
// Layout, plain values through answerFixed. A service marked for delete still answers while its
// record exists.
extern "C" BOOL WINAPI QueryServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                            LPDWORD pcbBytesNeeded) {
  Opened opened;
  if (DWORD error = openedService(hService, SERVICE_QUERY_CONFIG, opened)) return failWith(error);
  std::optional<ServiceRecord> found;
  withDatabase([&] { found = serviceById(opened.service->name, opened.service->id); });
  if (!found) return failWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  const ServiceRecord& record = *found;
  switch (dwInfoLevel) {
    case SERVICE_CONFIG_DESCRIPTION:
      return answerSized(lpBuffer, cbBufSize, pcbBytesNeeded, [&](BYTE* out) {
        Layout layout{sizeof(SERVICE_DESCRIPTIONW), out};
        // With no description the pointer is null and only the structure is returned, so a size
        // probe still reports a size above 0.
        LPWSTR text = record.description ? layout.place(terminated(*record.description)) : nullptr;
        if (out != nullptr) reinterpret_cast<SERVICE_DESCRIPTIONW*>(out)->lpDescription = text;
        return layout.size;
      });
    case SERVICE_CONFIG_FAILURE_ACTIONS:
      return answerSized(lpBuffer, cbBufSize, pcbBytesNeeded, [&](BYTE* out) {
        Layout layout{sizeof(SERVICE_FAILURE_ACTIONSW), out};
        SC_ACTION* actions = nullptr;
        if (!record.actions.empty()) {
          // The actions lie directly after the structure and before any text, since text of odd
          // length could leave the array misaligned. On 64-bit the structure takes 40 bytes and
          // two actions 16, so the first string starts at offset 56.
          actions = reinterpret_cast<SC_ACTION*>(out + layout.size);
          for (std::size_t i = 0; i < record.actions.size(); ++i)
            if (out != nullptr) actions[i] = {static_cast<SC_ACTION_TYPE>(record.actions[i].type), record.actions[i].delay};
          // Advanced by hand because `place` handles only text. It must happen on the sizing pass
          // too, or the needed size would leave out the actions.
          layout.size += record.actions.size() * sizeof(SC_ACTION);
        }
        LPWSTR reboot = record.rebootMessage ? layout.place(terminated(*record.rebootMessage)) : nullptr;
        LPWSTR command = record.command ? layout.place(terminated(*record.command)) : nullptr;
        if (out != nullptr) {
          auto* info = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(out);
          info->dwResetPeriod = record.resetPeriod;
          info->lpRebootMsg = reboot;
          info->lpCommand = command;
          info->cActions = static_cast<DWORD>(record.actions.size());
          info->lpsaActions = actions;
        }
        return layout.size;
      });
    case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
      return answerFixed(lpBuffer, cbBufSize, pcbBytesNeeded,
                         SERVICE_DELAYED_AUTO_START_INFO{record.delayedAutoStart ? TRUE : FALSE});
    case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
      return answerFixed(lpBuffer, cbBufSize, pcbBytesNeeded,
                         SERVICE_FAILURE_ACTIONS_FLAG{record.failureActionsOnNonCrash ? TRUE : FALSE});
    case SERVICE_CONFIG_SERVICE_SID_INFO:
      return answerFixed(lpBuffer, cbBufSize, pcbBytesNeeded, SERVICE_SID_INFO{record.sidType});
    case SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO:
      return answerSized(lpBuffer, cbBufSize, pcbBytesNeeded, [&](BYTE* out) {
        Layout layout{sizeof(SERVICE_REQUIRED_PRIVILEGES_INFOW), out};
        // No privileges are answered as a null pointer, not as an empty list in the buffer.
        LPWSTR list = record.requiredPrivileges.empty() ? nullptr : layout.place(multiTerminated(record.requiredPrivileges));
        if (out != nullptr) reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(out)->pmszRequiredPrivileges = list;
        return layout.size;
      });
    case SERVICE_CONFIG_PRESHUTDOWN_INFO:
      return answerFixed(lpBuffer, cbBufSize, pcbBytesNeeded, SERVICE_PRESHUTDOWN_INFO{record.preshutdownTimeout});
    case SERVICE_CONFIG_TRIGGER_INFO:
      // The trigger count is a constant 0, in step with ChangeServiceConfig2W, which refuses to
      // add any.
      return answerFixed(lpBuffer, cbBufSize, pcbBytesNeeded, SERVICE_TRIGGER_INFO{0, nullptr, nullptr});
    case SERVICE_CONFIG_LAUNCH_PROTECTED:
      return answerFixed(lpBuffer, cbBufSize, pcbBytesNeeded, SERVICE_LAUNCH_PROTECTED_INFO{record.launchProtected});
    default:
      return failWith(ERROR_INVALID_LEVEL);
  }
}

// The level decides how `lpInfo` is read, so the caller must pass the matching structure. Each
// case edits the record inside changeService, and an error from any case leaves the stored service
// as it was.
extern "C" BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo) {
  standin::mutatingCall();
  Opened opened;
  if (DWORD error = openedService(hService, SERVICE_CHANGE_CONFIG, opened)) return failWith(error);
  if (lpInfo == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  const DWORD error = changeService(opened.service->name, opened.service->id, true,
                                    [&](ServiceRecord* record) -> DWORD {
    // Gives a text field three outcomes: null keeps it, an empty string removes it, and anything
    // else replaces it. A removed field is later answered as a null pointer.
    auto optionalText = [](LPWSTR text, std::optional<std::wstring>& field) {
      if (text == nullptr) return;  // unchanged
      if (*text == L'\0') {
        field.reset();
      } else {
        field = text;
      }
    };
    switch (dwInfoLevel) {
      case SERVICE_CONFIG_DESCRIPTION:
        optionalText(static_cast<SERVICE_DESCRIPTIONW*>(lpInfo)->lpDescription, record->description);
        break;
      case SERVICE_CONFIG_FAILURE_ACTIONS: {
        const auto* info = static_cast<SERVICE_FAILURE_ACTIONSW*>(lpInfo);
        // A null array keeps both the actions and the reset period, even if the caller filled in a
        // period. A non-null array with a count of 0 removes all actions and does set the period.
        if (info->lpsaActions != nullptr) {
          std::vector<FailureAction> actions;
          for (DWORD i = 0; i < info->cActions; ++i) {
            const SC_ACTION& action = info->lpsaActions[i];
            if (action.Type > SC_ACTION_RUN_COMMAND) {
              return ERROR_INVALID_PARAMETER;
            }
            // A restart action makes the service control manager start the service later on the
            // caller's behalf, so the handle must carry the start right as well as the right to
            // change the configuration.
            if (action.Type == SC_ACTION_RESTART && (opened.access & SERVICE_START) == 0) {
              return ERROR_ACCESS_DENIED;
            }
            actions.push_back({static_cast<DWORD>(action.Type), action.Delay});
          }
          record->actions = std::move(actions);
          record->resetPeriod = info->dwResetPeriod;
        }
        // The two texts are handled even when the array is null, so a caller can change the
        // message or command alone.
        optionalText(info->lpRebootMsg, record->rebootMessage);
        optionalText(info->lpCommand, record->command);
        break;
      }
      case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
        record->delayedAutoStart = static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(lpInfo)->fDelayedAutostart != FALSE;
        break;
      case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
        record->failureActionsOnNonCrash =
            static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(lpInfo)->fFailureActionsOnNonCrashFailures != FALSE;
        break;
      case SERVICE_CONFIG_SERVICE_SID_INFO: {
        const DWORD type = static_cast<SERVICE_SID_INFO*>(lpInfo)->dwServiceSidType;
        if (type != SERVICE_SID_TYPE_NONE && type != SERVICE_SID_TYPE_UNRESTRICTED && type != SERVICE_SID_TYPE_RESTRICTED) {
          return ERROR_INVALID_PARAMETER;
        }
        record->sidType = type;
        break;
      }
      case SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO: {
        const LPWSTR list = static_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(lpInfo)->pmszRequiredPrivileges;
        // Null is refused here rather than meaning unchanged. To remove all privileges, pass an
        // empty list, which multiString turns into an empty vector.
        if (list == nullptr) {
          return ERROR_INVALID_PARAMETER;
        }
        auto names = multiString(list);
        // One unknown privilege name rejects the whole list; the known ones are not kept.
        for (const auto& privilege : names)
          if (!privilegeLuid(privilege)) {
            return ERROR_INVALID_PARAMETER;
          }
        record->requiredPrivileges = std::move(names);
        break;
      }
      case SERVICE_CONFIG_PRESHUTDOWN_INFO:
        record->preshutdownTimeout = static_cast<SERVICE_PRESHUTDOWN_INFO*>(lpInfo)->dwPreshutdownTimeout;
        break;
      case SERVICE_CONFIG_TRIGGER_INFO:
        // Triggers are not modelled: only removing every trigger (there are none) succeeds.
        if (static_cast<SERVICE_TRIGGER_INFO*>(lpInfo)->cTriggers != 0) {
          return ERROR_NOT_SUPPORTED;
        }
        break;
      case SERVICE_CONFIG_LAUNCH_PROTECTED: {
        const DWORD level = static_cast<SERVICE_LAUNCH_PROTECTED_INFO*>(lpInfo)->dwLaunchProtected;
        // The value is unsigned, so this one comparison limits it to the range from 0 up to the
        // named level.
        if (level > SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT) {
          return ERROR_INVALID_PARAMETER;
        }
        record->launchProtected = level;
        break;
      }
      default:
        return ERROR_INVALID_LEVEL;
    }
    return ERROR_SUCCESS;
  });
  return error == ERROR_SUCCESS ? TRUE : failWith(error);
}

namespace {
// The security of a service or manager handle; null for any other handle.
Securable* serviceSecurable(const std::shared_ptr<Object>& object) {
  // Other kinds of object may have security too, so the kind is tested first. A null object fails
  // both casts and gives null.
  if (!std::dynamic_pointer_cast<ServiceHandleObject>(object) && !std::dynamic_pointer_cast<ManagerObject>(object))
    return nullptr;
  // Securable is a second base beside Object, so reaching it takes a dynamic cast. The result is a
  // plain pointer, valid only while the caller keeps its shared pointer to the object.
  return dynamic_cast<Securable*>(object.get());
}
}  // namespace

extern "C" BOOL WINAPI QueryServiceObjectSecurity(SC_HANDLE hService, SECURITY_INFORMATION dwSecurityInformation,
                                                  PSECURITY_DESCRIPTOR lpSecurityDescriptor, DWORD cbBufSize,
                                                  LPDWORD pcbBytesNeeded) {
  ACCESS_MASK access = 0;
  auto object = lookupHandle(hService, &access);
  Securable* securable = serviceSecurable(object);
  if (securable == nullptr) return failWith(ERROR_INVALID_HANDLE);
  constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                          DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
  // At least one of the four parts must be asked for, and any bit outside them is refused.
  if ((dwSecurityInformation & kParts) == 0 || (dwSecurityInformation & ~kParts) != 0)
    return failWith(ERROR_INVALID_PARAMETER);
  ACCESS_MASK needed = 0;
  // Reading owner, group or DACL takes READ_CONTROL, while the SACL needs the separate
  // ACCESS_SYSTEM_SECURITY. Asking for both kinds requires both rights.
  if (dwSecurityInformation & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
    needed |= READ_CONTROL;
  if (dwSecurityInformation & SACL_SECURITY_INFORMATION) needed |= ACCESS_SYSTEM_SECURITY;
  if ((access & needed) != needed) return failWith(ERROR_ACCESS_DENIED);
  sec::Descriptor full;
  if (DWORD error = securable->readSecurity(full)) return failWith(error);
  // Starts empty and receives the requested parts, so the reported size is that of the reduced
  // descriptor and not of the stored one.
  sec::Descriptor part;
  if (dwSecurityInformation & OWNER_SECURITY_INFORMATION) part.owner = full.owner;
  if (dwSecurityInformation & GROUP_SECURITY_INFORMATION) part.group = full.group;
  if (dwSecurityInformation & DACL_SECURITY_INFORMATION) {
    // The control bits that describe the DACL travel with it. Without the present bit, a reader
    // would take the descriptor as having no DACL.
    part.control |= full.control & (SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_DEFAULTED);
    part.dacl = full.dacl;
  }
  const std::string bytes = sec::descriptorBytes(part);
  if (pcbBytesNeeded == nullptr) return failWith(ERROR_INVALID_ADDRESS);
  *pcbBytesNeeded = static_cast<DWORD>(bytes.size());
  if (lpSecurityDescriptor == nullptr || cbBufSize < bytes.size()) return failWith(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(lpSecurityDescriptor, bytes.data(), bytes.size());
  return TRUE;
}

// Reads the current descriptor, merges in the named parts and stores the result, so parts that
// were not named keep their value. The same path serves manager and service handles through
// Securable.
extern "C" BOOL WINAPI SetServiceObjectSecurity(SC_HANDLE hService, SECURITY_INFORMATION dwSecurityInformation,
                                                PSECURITY_DESCRIPTOR lpSecurityDescriptor) {
  standin::mutatingCall();
  ACCESS_MASK access = 0;
  auto object = lookupHandle(hService, &access);
  Securable* securable = serviceSecurable(object);
  if (securable == nullptr) return failWith(ERROR_INVALID_HANDLE);
  if (lpSecurityDescriptor == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  auto given = sec::readDescriptor(lpSecurityDescriptor);
  if (!given) return failWith(ERROR_INVALID_SECURITY_DESCR);
  constexpr SECURITY_INFORMATION kWritable = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                             DACL_SECURITY_INFORMATION;
  // This comes before the SACL test, so a request for the SACL alone answers
  // ERROR_INVALID_PARAMETER and a SACL together with another part ERROR_NOT_SUPPORTED.
  if ((dwSecurityInformation & kWritable) == 0) return failWith(ERROR_INVALID_PARAMETER);
  if (dwSecurityInformation & SACL_SECURITY_INFORMATION) return failWith(ERROR_NOT_SUPPORTED);
  ACCESS_MASK needed = 0;
  // Owner and group share one right and the DACL has its own. A handle with only WRITE_DAC can
  // replace the DACL but not the owner.
  if (dwSecurityInformation & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
  if (dwSecurityInformation & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
  if ((access & needed) != needed) return failWith(ERROR_ACCESS_DENIED);
  SecurityChange change;
  // Drops all flags outside the three parts, so any protection flag the caller passed is lost
  // here.
  change.which = dwSecurityInformation & kWritable;
  if (dwSecurityInformation & OWNER_SECURITY_INFORMATION) {
    // A part that is named must be present in the given descriptor. A missing one is an error, not
    // a request to clear it.
    if (!given->owner) return failWith(ERROR_INVALID_OWNER);
    change.owner = given->owner;
  }
  if (dwSecurityInformation & GROUP_SECURITY_INFORMATION) {
    if (!given->group) return failWith(1308);  // ERROR_INVALID_PRIMARY_GROUP
    change.group = given->group;
  }
  if (dwSecurityInformation & DACL_SECURITY_INFORMATION) {
    if (!given->daclPresent()) return failWith(ERROR_INVALID_SECURITY_DESCR);
    change.dacl = given->dacl;
    // Protection from inheritance is taken from the control bits of the given descriptor, as the
    // caller's own flags were masked off above.
    if (given->control & SE_DACL_PROTECTED) change.which |= PROTECTED_DACL_SECURITY_INFORMATION;
  }
  sec::Descriptor current;
  if (DWORD error = securable->readSecurity(current)) return failWith(error);
  Token token = effectiveToken()->snapshot();
  // Edits `current` in place, judging the change by the caller's effective token. Only a change
  // that is accepted goes on to writeSecurity.
  if (DWORD error = applySecurityChange(current, change, nullptr, false, token, securable->securityMapping()))
    return failWith(error);
  if (DWORD error = securable->writeSecurity(current)) return failWith(error);
  return TRUE;
}

namespace {
// Converts a stored record to the Windows structure. The service type comes from the
// configuration, the rest from the stored status.
SERVICE_STATUS_PROCESS statusOf(const ServiceRecord& record) {
  const auto& s = record.status;
  SERVICE_STATUS_PROCESS out{};
  out.dwServiceType = record.type;
  out.dwCurrentState = s.state;
  out.dwControlsAccepted = s.accepted;
  out.dwWin32ExitCode = s.win32ExitCode;
  out.dwServiceSpecificExitCode = s.specificExitCode;
  out.dwCheckPoint = s.checkPoint;
  out.dwWaitHint = s.waitHint;
  // A stopped service answers process id 0, whatever the record still holds from its last run.
  out.dwProcessId = s.state == SERVICE_STOPPED ? 0 : static_cast<DWORD>(s.process.pid);
  out.dwServiceFlags = 0;
  return out;
}
}  // namespace

namespace standin::scm {
// The current status through a handle with SERVICE_QUERY_STATUS; a code on failure.
DWORD queryStatus(SC_HANDLE handle, SERVICE_STATUS_PROCESS& out) {
  Opened opened;
  if (DWORD error = openedService(handle, SERVICE_QUERY_STATUS, opened)) return error;
  std::optional<ServiceRecord> record;
  // The delete mark is not tested, so a marked service keeps answering its status until its record
  // is removed.
  withDatabase([&] { record = serviceById(opened.service->name, opened.service->id); });
  if (!record) return ERROR_SERVICE_MARKED_FOR_DELETE;
  out = statusOf(*record);
  return ERROR_SUCCESS;
}

// The name and incarnation a service handle names, with its granted access.
DWORD serviceOfHandle(SC_HANDLE handle, ACCESS_MASK needed, std::wstring& name, std::uint64_t& id) {
  // Does not look at the database, so success proves only that the handle is good. The service may
  // already be gone, and the caller must look it up by this id. On failure `name` and `id` are
  // left untouched.
  Opened opened;
  if (DWORD error = openedService(handle, needed, opened)) return error;
  name = opened.service->name;
  id = opened.service->id;
  return ERROR_SUCCESS;
}
}  // namespace standin::scm

extern "C" BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                            LPDWORD pcbBytesNeeded) {
  // The level is checked before the handle, so an unknown level answers ERROR_INVALID_LEVEL even
  // with a bad handle.
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return failWith(ERROR_INVALID_LEVEL);
  SERVICE_STATUS_PROCESS status{};
  if (DWORD error = queryStatus(hService, status)) return failWith(error);
  // The status is read before the buffer is looked at. A size probe and the call that follows it
  // each take a fresh reading, and the size is the same for both.
  return answerFixed(lpBuffer, cbBufSize, pcbBytesNeeded, status);
}

extern "C" BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  if (lpServiceStatus == nullptr) return failWith(ERROR_INVALID_ADDRESS);
  SERVICE_STATUS_PROCESS status{};
  if (DWORD error = queryStatus(hService, status)) return failWith(error);
  // SERVICE_STATUS is the leading part of SERVICE_STATUS_PROCESS: the same seven DWORDs in the
  // same order. Copying its 28 bytes fills it and leaves out the process id and flags.
  std::memcpy(lpServiceStatus, &status, sizeof(SERVICE_STATUS));
  return TRUE;
}
