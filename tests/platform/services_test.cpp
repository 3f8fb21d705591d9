// The service control manager's database: creating, configuring, querying with size
// probes, descriptors and access decided at open, status, and deletion.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>
#include <winsvc.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/service_database.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
using quenfold::testing::assumeIdentity;
using ServiceDatabase = quenfold::testing::MachineTest;

// Owns one service or manager handle and closes it when it goes out of scope. Declaring the move
// constructor removes the implicit copy, so two objects cannot close the same handle. It matters
// here beyond leaks: an open handle keeps a deleted service's entry alive.
struct Sc {
  SC_HANDLE h = nullptr;
  Sc(SC_HANDLE v = nullptr) : h(v) {}
  // Clearing the source leaves its destructor nothing to close, so the handle is closed once, by
  // the new owner.
  Sc(Sc&& other) noexcept : h(other.h) { other.h = nullptr; }
  ~Sc() {
    // A failed open is wrapped too, as null. Skipping the close then leaves the last error
    // untouched, which tests rely on when they read GetLastError after a temporary such as
    // create(...).h has already been destroyed.
    if (h != nullptr) CloseServiceHandle(h);
  }
  // Closes early, for the deletion tests where the moment a handle goes away decides the result.
  // Nulling the member keeps the destructor from closing it a second time.
  void reset() {
    if (h != nullptr) CloseServiceHandle(h);
    h = nullptr;
  }
};

// The default access includes the right to create services, which the "player" identity is
// refused. Tests running as that identity pass SC_MANAGER_CONNECT alone.
Sc manager(DWORD access = SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE) {
  return Sc(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access));
}

// Creates an own-process service with a fixed quoted command line and returns a handle with full
// access, so later refusals on that handle do not come from missing rights. On failure the result
// holds null and GetLastError has the reason; nothing is asserted here because some tests expect
// the refusal.
Sc create(SC_HANDLE scm, const wchar_t* name, const wchar_t* display = nullptr, DWORD start = SERVICE_DEMAND_START,
          const wchar_t* account = nullptr) {
  return Sc(CreateServiceW(scm, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                           L"\"C:\\Program Files\\Example\\service.exe\" --flag", nullptr, nullptr, nullptr, account,
                           nullptr));
}

// Reads one configuration level with the usual two calls: a null buffer must fail and report the
// size, then a buffer of exactly that size must succeed. Any pointers in the returned structure
// point into the buffer, so the vector must outlive their use.
std::vector<BYTE> config2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  // The checks are EXPECT and not ASSERT because a fatal assertion returns without a value, which
  // does not compile in a function that returns one.
  EXPECT_FALSE(QueryServiceConfig2W(service, level, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(QueryServiceConfig2W(service, level, buffer.data(), needed, &needed)) << GetLastError();
  return buffer;
}

// Returns the owner and DACL as SDDL text, using the same size probe. The group is not requested,
// so an expected string has an O: part and a D: part but no G: part. The handle needs
// READ_CONTROL.
std::wstring sddlOf(SC_HANDLE service) {
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceObjectSecurity(service, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, 0,
                                          &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buffer(needed);
  EXPECT_TRUE(QueryServiceObjectSecurity(service, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, buffer.data(),
                                         needed, &needed));
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      buffer.data(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring out = text != nullptr ? text : L"";
  // The conversion allocates the text with LocalAlloc, so it is released here after the copy into
  // the string. A failed conversion leaves null, which LocalFree accepts.
  LocalFree(text);
  return out;
}

// True when a string pointer of a returned buffer points inside it, past the fixed part.
bool inside(const std::vector<BYTE>& buffer, const void* p, std::size_t fixed) {
  // The range is half open: the first byte after the fixed part counts as inside, the byte after
  // the end of the buffer does not. A null pointer is outside.
  auto* at = static_cast<const BYTE*>(p);
  return at >= buffer.data() + fixed && at < buffer.data() + buffer.size();
}

// Creates a service, reads every field back, changes two settings and reads again to show that the
// rest stayed as it was.
TEST_F(ServiceDatabase, CreatesQueriesAndChangesConfiguration) {
  Sc scm = manager();
  ASSERT_NE(scm.h, nullptr);
  Sc service = create(scm.h, L"ExampleService", L"Example display", SERVICE_DISABLED);
  ASSERT_NE(service.h, nullptr) << GetLastError();

  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigW(service.h, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The needed size covers the structure and the strings stored behind it, so it must be larger
  // than the structure alone.
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  // One byte too few must be refused like an empty buffer. The call also writes the needed size
  // again, and the next call passes that value as its buffer size.
  EXPECT_FALSE(QueryServiceConfigW(service.h, config, needed - 1, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(QueryServiceConfigW(service.h, config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DISABLED));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(config->dwTagId, 0u);
  for (const void* p : {static_cast<const void*>(config->lpBinaryPathName), static_cast<const void*>(config->lpLoadOrderGroup),
                        static_cast<const void*>(config->lpDependencies),
                        static_cast<const void*>(config->lpServiceStartName),
                        static_cast<const void*>(config->lpDisplayName)})
    EXPECT_TRUE(inside(buffer, p, sizeof(QUERY_SERVICE_CONFIGW)));
  EXPECT_STREQ(config->lpBinaryPathName, L"\"C:\\Program Files\\Example\\service.exe\" --flag");
  // The load order group and dependencies were passed as null at creation, yet they read back as
  // pointers to empty strings inside the buffer, not as null pointers.
  EXPECT_STREQ(config->lpLoadOrderGroup, L"");
  EXPECT_STREQ(config->lpDependencies, L"");
  // A null account at creation means LocalSystem.
  EXPECT_STREQ(config->lpServiceStartName, L"LocalSystem");
  EXPECT_STREQ(config->lpDisplayName, L"Example display");

  // Only what is not SERVICE_NO_CHANGE or null changes.
  ASSERT_TRUE(ChangeServiceConfigW(service.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, L"Dep1\0Dep2\0", nullptr, nullptr, nullptr));
  // The dependency list has grown, so the size is asked for again. Assigning to the vector may
  // move its storage, which is why config is taken from the buffer anew before use.
  needed = 0;
  QueryServiceConfigW(service.h, nullptr, 0, &needed);
  buffer.assign(needed, 0);
  config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(service.h, config, needed, &needed));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_STREQ(config->lpDisplayName, L"Example display");
  EXPECT_STREQ(config->lpDependencies, L"Dep1");
  // The list is a run of terminated strings closed by an extra terminator. "Dep1" takes positions
  // 0 to 3 and its terminator 4, so "Dep2" starts at 5 and ends with a terminator at 9; position
  // 10 is the one that closes the list.
  EXPECT_STREQ(config->lpDependencies + 5, L"Dep2");
  EXPECT_EQ(config->lpDependencies[10], L'\0');
}

// The setting "service-config-size-zero" makes the named service's size probe answer a needed
// size of 0; other services, and a call with a buffer large enough, answer as always.
TEST_F(ServiceDatabase, AConfigurationProbeCanBeMadeToAnswerZero) {
  Sc scm = manager();
  Sc named = create(scm.h, L"ExampleService");
  Sc other = create(scm.h, L"OtherService");
  ASSERT_NE(named.h, nullptr);
  ASSERT_NE(other.h, nullptr);
  DWORD size = 0;
  // The true size has to be taken before the setting is made, because afterwards a probe of this
  // service answers 0. It sizes the buffer for the final call.
  QueryServiceConfigW(named.h, nullptr, 0, &size);
  // The setting gives the name in lower case although the service was created as ExampleService,
  // and it must still apply.
  quenfold::testing::setMachineSetting(machine(), "service-config-size-zero", "exampleservice");

  // Starting from 1 shows that the 0 below was written by the call and was not just left over.
  DWORD needed = 1;
  EXPECT_FALSE(QueryServiceConfigW(named.h, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, 0u);
  EXPECT_FALSE(QueryServiceConfigW(other.h, nullptr, 0, &needed));
  EXPECT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW)) << "another service answers its size";
  std::vector<BYTE> buffer(size);
  // Reset to 0 so that the comparison with the earlier size proves the successful call reported
  // it.
  needed = 0;
  EXPECT_TRUE(QueryServiceConfigW(named.h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()), size, &needed));
  EXPECT_EQ(needed, size);
}

// Runs a table of refused creations against one existing service, then checks the lookups that
// must succeed or fail by name.
TEST_F(ServiceDatabase, RefusesTakenNamesAndBadArguments) {
  Sc scm = manager();
  Sc first = create(scm.h, L"First", L"Shared display");
  ASSERT_NE(first.h, nullptr);
  // Service names and display names share one namespace and compare without regard to case.
  // "first" collides with the name First, while "Shared Display" used as a service name collides
  // with First's display name and gets the duplicate-name error instead.
  struct Case {
    const wchar_t* name;
    const wchar_t* display;
    const wchar_t* account;
    DWORD error;
  } cases[] = {
      {L"first", nullptr, nullptr, ERROR_SERVICE_EXISTS},
      {L"Second", L"shared DISPLAY", nullptr, ERROR_DUPLICATE_SERVICE_NAME},
      {L"Shared Display", nullptr, nullptr, ERROR_DUPLICATE_SERVICE_NAME},
      {L"Bad\\Name", nullptr, nullptr, ERROR_INVALID_NAME},
      {L"", nullptr, nullptr, ERROR_INVALID_NAME},
      {L"Third", nullptr, L"player", ERROR_INVALID_SERVICE_ACCOUNT},
      {L"Fourth", nullptr, L"NT SERVICE\\Other", ERROR_INVALID_SERVICE_ACCOUNT},
  };
  for (const auto& c : cases) {
    Sc service = create(scm.h, c.name, c.display, SERVICE_DEMAND_START, c.account);
    EXPECT_EQ(service.h, nullptr) << static_cast<const void*>(c.name);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A virtual account is accepted when its last part is the service's own name. The table's
  // "Fourth" asked for NT SERVICE\Other and was refused.
  Sc virtualAccount = create(scm.h, L"Fifth", nullptr, SERVICE_DEMAND_START, L"NT SERVICE\\Fifth");
  EXPECT_NE(virtualAccount.h, nullptr);
  EXPECT_EQ(OpenServiceW(scm.h, L"Missing", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // Opening also ignores case: FIRST finds the service created as First.
  Sc byOtherCase(OpenServiceW(scm.h, L"FIRST", SERVICE_QUERY_STATUS));
  EXPECT_NE(byOtherCase.h, nullptr);
}

// Walks through the levels of the second configuration call: the default of each, a change, and
// the value read back.
TEST_F(ServiceDatabase, AuxiliaryConfigurationHasDefaultsProbesAndChanges) {
  Sc scm = manager();
  Sc service = create(scm.h, L"Aux");
  ASSERT_NE(service.h, nullptr);

  // These levels are structures made of a single 4-byte value, so a plain DWORD can stand in for
  // the structure in both directions. The launch protection row writes its default of 0 again,
  // which checks that the write is accepted and not that the value moves.
  struct Fixed {
    DWORD level;
    DWORD defaultValue;
    DWORD newValue;
  } fixed[] = {
      {SERVICE_CONFIG_DELAYED_AUTO_START_INFO, 0, 1}, {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, 0, 1},
      {SERVICE_CONFIG_SERVICE_SID_INFO, 0, 1},        {SERVICE_CONFIG_PRESHUTDOWN_INFO, 10000, 2500},
      {SERVICE_CONFIG_LAUNCH_PROTECTED, 0, 0},
  };
  for (const auto& f : fixed) {
    auto value = config2(service.h, f.level);
    ASSERT_EQ(value.size(), sizeof(DWORD)) << f.level;
    DWORD read = 0;
    std::memcpy(&read, value.data(), sizeof read);
    EXPECT_EQ(read, f.defaultValue) << f.level;
    DWORD changed = f.newValue;
    ASSERT_TRUE(ChangeServiceConfig2W(service.h, f.level, &changed)) << f.level;
    value = config2(service.h, f.level);
    std::memcpy(&read, value.data(), sizeof read);
    EXPECT_EQ(read, f.newValue) << f.level;
  }
  // The service SID types are 0, 1 and 3, so 2 is a gap between valid values and must be refused.
  DWORD badSid = 2;
  EXPECT_FALSE(ChangeServiceConfig2W(service.h, SERVICE_CONFIG_SERVICE_SID_INFO, &badSid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Failure actions and triggers: the fixed part only, with null pointers.
  auto failure = config2(service.h, SERVICE_CONFIG_FAILURE_ACTIONS);
  ASSERT_EQ(failure.size(), sizeof(SERVICE_FAILURE_ACTIONSW));
  auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure.data());
  EXPECT_EQ(actions->dwResetPeriod, 0u);
  EXPECT_EQ(actions->cActions, 0u);
  EXPECT_EQ(actions->lpsaActions, nullptr);
  EXPECT_EQ(actions->lpRebootMsg, nullptr);
  EXPECT_EQ(actions->lpCommand, nullptr);
  auto triggers = config2(service.h, SERVICE_CONFIG_TRIGGER_INFO);
  ASSERT_EQ(triggers.size(), sizeof(SERVICE_TRIGGER_INFO));
  EXPECT_EQ(reinterpret_cast<SERVICE_TRIGGER_INFO*>(triggers.data())->cTriggers, 0u);

  // Delays are in milliseconds, so the restart waits one second. The reset period below is in
  // seconds, and 86400 is one day.
  SC_ACTION restart[2] = {{SC_ACTION_RESTART, 1000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW set{86400, nullptr, const_cast<LPWSTR>(L"recover.exe"), 2, restart};
  ASSERT_TRUE(ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &set));
  // The answer now carries the action array and the command text, so it is a new and larger
  // buffer, and the typed pointer must be taken from it again.
  failure = config2(service.h, SERVICE_CONFIG_FAILURE_ACTIONS);
  actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure.data());
  EXPECT_EQ(actions->dwResetPeriod, 86400u);
  ASSERT_EQ(actions->cActions, 2u);
  // The array must lie in the returned buffer, not at the caller's own restart array. This is an
  // ASSERT because the next lines read through the pointer.
  ASSERT_TRUE(inside(failure, actions->lpsaActions, sizeof(SERVICE_FAILURE_ACTIONSW)));
  EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(actions->lpsaActions[0].Delay, 1000u);
  // A null message in the change leaves an unset message unset: it reads back as null, not as an
  // empty string.
  EXPECT_EQ(actions->lpRebootMsg, nullptr);
  EXPECT_STREQ(actions->lpCommand, L"recover.exe");

  // Description: absent is a null pointer, an empty text removes it.
  auto description = config2(service.h, SERVICE_CONFIG_DESCRIPTION);
  ASSERT_EQ(description.size(), sizeof(SERVICE_DESCRIPTIONW));
  EXPECT_EQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data())->lpDescription, nullptr);
  SERVICE_DESCRIPTIONW text{const_cast<LPWSTR>(L"Does things")};
  ASSERT_TRUE(ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &text));
  description = config2(service.h, SERVICE_CONFIG_DESCRIPTION);
  EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data())->lpDescription, L"Does things");
  text.lpDescription = const_cast<LPWSTR>(L"");
  ASSERT_TRUE(ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &text));
  description = config2(service.h, SERVICE_CONFIG_DESCRIPTION);
  EXPECT_EQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data())->lpDescription, nullptr);

  // Required privileges: a multi-string; unknown names are refused.
  auto privileges = config2(service.h, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO);
  ASSERT_EQ(privileges.size(), sizeof(SERVICE_REQUIRED_PRIVILEGES_INFOW));
  EXPECT_EQ(reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(privileges.data())->pmszRequiredPrivileges, nullptr);
  SERVICE_REQUIRED_PRIVILEGES_INFOW list{const_cast<LPWSTR>(L"SeChangeNotifyPrivilege\0SeRestorePrivilege\0")};
  ASSERT_TRUE(ChangeServiceConfig2W(service.h, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &list));
  privileges = config2(service.h, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO);
  const wchar_t* names = reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(privileges.data())->pmszRequiredPrivileges;
  ASSERT_TRUE(inside(privileges, names, sizeof(SERVICE_REQUIRED_PRIVILEGES_INFOW)));
  EXPECT_STREQ(names, L"SeChangeNotifyPrivilege");
  // "SeChangeNotifyPrivilege" has 23 characters and a terminator, so the second name starts at 24.
  // "SeRestorePrivilege" has 18 and a terminator, so the mark that closes the list is at 24 + 19 =
  // 43.
  EXPECT_STREQ(names + 24, L"SeRestorePrivilege");
  EXPECT_EQ(names[24 + 19], L'\0');
  SERVICE_REQUIRED_PRIVILEGES_INFOW unknown{const_cast<LPWSTR>(L"SeMadeUpPrivilege\0")};
  EXPECT_FALSE(ChangeServiceConfig2W(service.h, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &unknown));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  DWORD needed = 0;
  // Queried directly because config2 expects the probe to fail with the insufficient-buffer error,
  // while an unknown level is refused as such.
  EXPECT_FALSE(QueryServiceConfig2W(service.h, 99, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

// Follows one service through three identities: the default descriptor as created, a player
// limited by it, an elevated player who replaces the DACL, and the first player again under the
// new one.
TEST_F(ServiceDatabase, DescriptorsDecideAccessAtOpen) {
  {
    // Each identity works inside its own block, so its handles are closed before the next identity
    // is assumed. Rights are fixed at open, and a handle carried over would test the wrong
    // identity.
    Sc scm = manager();
    Sc service = create(scm.h, L"Guarded");
    ASSERT_NE(service.h, nullptr);
    // For services, CC is query configuration, DC change configuration, LC query status and RP
    // start. Interactive users (IU) get CC and LC but neither RP nor DC, which decides the
    // player's results below.
    EXPECT_EQ(sddlOf(service.h), L"O:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
                                 L"(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)");
  }
  assumeIdentity("player");
  {
    EXPECT_EQ(manager().h, nullptr);  // creating services is for administrators
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    Sc scm = manager(SC_MANAGER_CONNECT);
    ASSERT_NE(scm.h, nullptr);
    // Both requested rights are in the IU entry, so the open succeeds. The handle lacks
    // SERVICE_CHANGE_CONFIG, which is what refuses the change further down.
    Sc query(OpenServiceW(scm.h, L"Guarded", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    EXPECT_NE(query.h, nullptr);
    EXPECT_EQ(OpenServiceW(scm.h, L"Guarded", SERVICE_START), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Access is what was granted at open, not what the descriptor would allow later.
    EXPECT_FALSE(ChangeServiceConfigW(query.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  assumeIdentity("elevated-player");
  {
    Sc scm = manager();
    // Both WRITE_DAC and WRITE_OWNER are held, so the refusal below concerns the owner named in
    // the descriptor and not a missing right on the handle.
    Sc service(OpenServiceW(scm.h, L"Guarded", READ_CONTROL | WRITE_DAC | WRITE_OWNER));
    ASSERT_NE(service.h, nullptr);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:SYG:SYD:P(A;;0xf01ff;;;SY)(A;;0x2009d;;;BA)(A;;0x2009d;;;BU)", SDDL_REVISION_1, &sd, nullptr));
    // LocalSystem is not an owner this token may assign without SeRestorePrivilege.
    EXPECT_FALSE(SetServiceObjectSecurity(service.h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_OWNER));
    // The same descriptor is applied again, but with the DACL flag alone its owner and group are
    // ignored, so no owner check stands in the way.
    ASSERT_TRUE(SetServiceObjectSecurity(service.h, DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);
    // The mask 0x2009d reads back as letters: 0x1 CC, 0x4 LC, 0x8 SW, 0x10 RP, 0x80 LO and 0x20000
    // RC. The bit 0x2, DC, is absent, so administrators can no longer change the configuration.
    EXPECT_EQ(sddlOf(service.h), L"O:SYD:P(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWRPLORC;;;BA)(A;;CCLCSWRPLORC;;;BU)");
    // Administrators lost their configuration rights with it.
    EXPECT_EQ(OpenServiceW(scm.h, L"Guarded", SERVICE_CHANGE_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  // The new DACL gives RP to built-in users (BU), so the start access this identity was refused
  // earlier is now granted. A fresh manager handle is opened because the earlier ones are closed.
  assumeIdentity("player");
  Sc scm = manager(SC_MANAGER_CONNECT);
  Sc start(OpenServiceW(scm.h, L"Guarded", SERVICE_START | SERVICE_QUERY_STATUS));
  EXPECT_NE(start.h, nullptr);
}

TEST_F(ServiceDatabase, NewServiceIsStoppedAndNeverStarted) {
  Sc scm = manager();
  Sc service = create(scm.h, L"Fresh");
  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The status structure has no strings behind it, so the needed size is exactly its own size.
  EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
  SERVICE_STATUS_PROCESS status{};
  ASSERT_TRUE(QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                   &needed));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwProcessId, 0u);
  // A stopped service that has not run reports this code in place of an exit code, which tells it
  // apart from one that ran and ended normally.
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));
  EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
}

// Deletion has two stages: DeleteService marks the entry, and the entry goes when the last open
// handle closes. The order in which handles are closed here is therefore the test itself.
TEST_F(ServiceDatabase, DeletedServiceStaysMarkedUntilItsLastHandleCloses) {
  Sc scm = manager();
  Sc service = create(scm.h, L"Doomed");
  Sc second(OpenServiceW(scm.h, L"Doomed", SERVICE_QUERY_STATUS));
  ASSERT_NE(second.h, nullptr);
  Sc queryOnly(OpenServiceW(scm.h, L"Doomed", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(DeleteService(queryOnly.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Closed before the deletion so that this handle does not keep the entry alive; from here
  // service and second are the two that hold it.
  queryOnly.reset();

  ASSERT_TRUE(DeleteService(service.h));
  EXPECT_FALSE(DeleteService(service.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_FALSE(ChangeServiceConfigW(service.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  // The name stays taken while the entry is marked, and the error is the marked-for-delete one,
  // not that the service exists.
  EXPECT_EQ(create(scm.h, L"Doomed").h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  SERVICE_STATUS status{};
  // A handle opened before the mark can still read the status, although new opens are refused.
  EXPECT_TRUE(QueryServiceStatus(second.h, &status));
  EXPECT_EQ(OpenServiceW(scm.h, L"Doomed", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));

  service.reset();
  EXPECT_EQ(create(scm.h, L"Doomed").h, nullptr);  // the second handle still holds it
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  // This is the last handle, so the entry disappears here. The refused opens and creations above
  // returned null and hold nothing.
  second.reset();
  EXPECT_EQ(OpenServiceW(scm.h, L"Doomed", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // The name is free again, and creating it yields a new service.
  Sc again = create(scm.h, L"Doomed");
  EXPECT_NE(again.h, nullptr);
}

// Where the machine answers as the Windows versions that let a marked service open: the open
// succeeds and reads the service as disabled, the next change, delete, start or non-stop
// control is what answers 1072, and the entry still goes with its last handle.
TEST_F(ServiceDatabase, AMarkedServiceOpensWhereTheMachineSaysSoAndRefusesItsNextChange) {
  quenfold::testing::setMachineSetting(machine(), "service-marked-opens", "1");
  Sc scm = manager();
  Sc service = create(scm.h, L"Doomed", nullptr, SERVICE_AUTO_START);
  ASSERT_NE(service.h, nullptr) << GetLastError();
  ASSERT_TRUE(DeleteService(service.h));
  // Full access is requested so that the refusals below come from the mark and not from rights the
  // handle lacks.
  Sc reopened(OpenServiceW(scm.h, L"Doomed", SERVICE_ALL_ACCESS));
  ASSERT_NE(reopened.h, nullptr) << GetLastError();

  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfigW(reopened.h, nullptr, 0, &needed));
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(reopened.h, config, needed, &needed)) << GetLastError();
  // The service was created with automatic start, so this value comes from the mark and not from
  // its configuration.
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DISABLED));

  // Declared ahead of the table because its lambdas capture by reference and run later, in the
  // loop.
  SERVICE_STATUS status{};
  SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(L"text")};
  // Pairs each call with the error it must give. Control 200 lies in the user-defined range of 128
  // to 255 and is refused for the mark, while a stop gets past the mark and fails because the
  // service is not active.
  const struct {
    const char* call;
    std::function<BOOL()> run;
    DWORD code;
  } calls[] = {
      {"change", [&] { return ChangeServiceConfigW(reopened.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"change2", [&] { return ChangeServiceConfig2W(reopened.h, SERVICE_CONFIG_DESCRIPTION, &description); },
       ERROR_SERVICE_MARKED_FOR_DELETE},
      {"delete", [&] { return DeleteService(reopened.h); }, ERROR_SERVICE_MARKED_FOR_DELETE},
      {"start", [&] { return StartServiceW(reopened.h, 0, nullptr); }, ERROR_SERVICE_MARKED_FOR_DELETE},
      {"user control", [&] { return ControlService(reopened.h, 200, &status); }, ERROR_SERVICE_MARKED_FOR_DELETE},
      // A stop still reaches the service: here it is not running.
      {"stop", [&] { return ControlService(reopened.h, SERVICE_CONTROL_STOP, &status); }, ERROR_SERVICE_NOT_ACTIVE},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.call);
    EXPECT_FALSE(c.run());
    EXPECT_EQ(GetLastError(), c.code);
  }
  // The setting lets the marked service be opened but does not free its name.
  EXPECT_EQ(create(scm.h, L"Doomed").h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));

  // Both handles have to close before the entry goes, the reopened one included, since an open
  // made after the mark holds the entry like any other.
  service.reset();
  reopened.reset();
  EXPECT_EQ(OpenServiceW(scm.h, L"Doomed", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// A service marked for deletion reads as disabled on both answers Windows gives for it: through
// the handle that deleted it and one opened before the mark, and, where a marked service still
// opens, through a handle opened after it. Before the mark it reads its own start type.
TEST_F(ServiceDatabase, AMarkedServiceReadsAsDisabledOnBothDeletionAnswers) {
  const struct {
    const char* name;
    const wchar_t* service;
    bool markedOpens;
  } cases[] = {
      {"the open refused", L"MarkedRefused", false},
      {"the open granted", L"MarkedOpens", true},
  };
  // Probes for the size, then returns the start type. If the read fails it records a failure and
  // returns 0, which is neither automatic start (2) nor disabled (4), so the caller's comparison
  // fails as well.
  const auto startType = [](SC_HANDLE service) -> DWORD {
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed)) {
      ADD_FAILURE() << "QueryServiceConfigW failed with " << GetLastError();
      return 0;
    }
    return config->dwStartType;
  };
  Sc scm = manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting is a file under the machine folder. The refusing case removes it so that it does
    // not depend on what ran before; removing a file that does not exist is not an error.
    const auto setting = machine() / "machine" / "settings" / "service-marked-opens";
    if (c.markedOpens) quenfold::testing::setMachineSetting(machine(), "service-marked-opens", "1");
    else std::filesystem::remove(setting);
    Sc service = create(scm.h, c.service, nullptr, SERVICE_AUTO_START);
    ASSERT_NE(service.h, nullptr) << GetLastError();
    // Opened before the mark with query access alone, so the loop can compare the same handle's
    // answer before and after the deletion.
    Sc before(OpenServiceW(scm.h, c.service, SERVICE_QUERY_CONFIG));
    ASSERT_NE(before.h, nullptr) << GetLastError();
    EXPECT_EQ(startType(before.h), static_cast<DWORD>(SERVICE_AUTO_START));

    ASSERT_TRUE(DeleteService(service.h));
    EXPECT_EQ(startType(service.h), static_cast<DWORD>(SERVICE_DISABLED));
    EXPECT_EQ(startType(before.h), static_cast<DWORD>(SERVICE_DISABLED));
    // The one step where the two cases differ: the open either succeeds and reads as disabled, or
    // returns null with the marked-for-delete error.
    Sc after(OpenServiceW(scm.h, c.service, SERVICE_QUERY_CONFIG));
    if (c.markedOpens) {
      ASSERT_NE(after.h, nullptr) << GetLastError();
      EXPECT_EQ(startType(after.h), static_cast<DWORD>(SERVICE_DISABLED));
    } else {
      EXPECT_EQ(after.h, nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    }
  }
}

TEST_F(ServiceDatabase, HandlesAreTypedAndSecurableThroughSecurityInfo) {
  Sc scm = manager();
  Sc service = create(scm.h, L"Typed");
  SERVICE_STATUS status{};
  // A manager handle is not accepted where a service handle is expected, even though both have the
  // type SC_HANDLE.
  EXPECT_FALSE(QueryServiceStatus(scm.h, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DeleteService(scm.h));
  // The owner and DACL pointers point into the descriptor that GetSecurityInfo allocates, so they
  // are not freed themselves; freeing sd ends them, and it must come after the owner has been
  // converted.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(service.h, SE_SERVICE, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
  // This is the SID of LocalSystem, the same owner that the SDDL form writes as O:SY.
  EXPECT_STREQ(text, L"S-1-5-18");
  LocalFree(text);
  LocalFree(sd);
}

// A bounded wait for the database lock ends at its bound, without running the work, while
// another holder keeps the lock, and runs the work once the lock is free.
TEST_F(ServiceDatabase, ABoundedLockWaitEndsWhileAnotherHolderKeepsTheLock) {
  const auto folder = machine() / "machine" / "services";
  // No service has been created in this test, so the folder for the lock file may not exist yet.
  std::filesystem::create_directories(folder);
  // flock belongs to the open file description, so a separate open of the same file conflicts with
  // the database's own lock even inside one process. O_CLOEXEC keeps the descriptor, and the lock
  // with it, from passing to a program started meanwhile.
  const int other = ::open((folder / "database.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  bool ran = false;
  // Taken before the call so that the measured time covers the whole wait of 200 milliseconds.
  const ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(standin::scm::withDatabaseWithin(200, [&] { ran = true; }));
  EXPECT_GE(GetTickCount64() - start, 200u);
  EXPECT_FALSE(ran);
  ::close(other);
  // Closing the descriptor released the lock, so the work can run at once. The bound of a minute
  // is only an upper limit that leaves room for a slow machine.
  EXPECT_TRUE(standin::scm::withDatabaseWithin(60000, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}
}  // namespace
