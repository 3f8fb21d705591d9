// The update helper runner: starts Quenfold.UpdateHelper.exe of a pinned bundle as a
// contained child of the LocalSystem maintenance worker and reads back what it reports.
// The helper gets a private descriptor on every object, a job made before it exists (one
// process, killed when the job closes), no descendants, fixed mitigations, exactly three
// inherited handles, a fixed environment and command line, bounded output and a deadline;
// it is resumed only after the runner has seen it in the job, in session 0, under the
// worker's own account and logon session and with the mitigations in force.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher/MachineUpdater/updateresults.h"
#include "src/client/launcherhandle.h"

namespace QuenfoldBroker::Windows {

enum class UpdateOperation : std::uint32_t { MigrateLauncherSeed = 1 };

// Runs the helper of `payloadFolder` for `operation`; `parent` (may be null) is the Setup
// process whose exit cancels the run. A non-zero exit raises MachineUpdaterFailure.
Detail::UpdateResult runUpdater(const std::wstring& payloadFolder, const std::wstring& programFiles,
                                UpdateOperation operation, HANDLE parent);

// LocalSystem or the broker's service SID.
bool brokerPrincipal(PSID sid);
// A protected descriptor owned by a broker principal whose allow entries grant job rights
// to broker principals only.
bool brokerPrivateDescriptor(PSECURITY_DESCRIPTOR descriptor);

namespace Detail {

// A system error of the system category with `code`, 5 when it is 0.
[[noreturn]] void fail(const char* message, DWORD code);

struct TokenIdentity {
  std::vector<std::uint8_t> sid;
  std::uint32_t sessionId = 0;
  std::uint64_t authenticationId = 0;
  bool operator==(const TokenIdentity&) const = default;
};

std::vector<std::uint8_t> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass);
TokenIdentity tokenUser(HANDLE token);
std::wstring systemProfile(HANDLE token);
// Refuses anything but a fixed, lexically normal local path ("X:\..." without quotes,
// line ends, "." or ".." elements).
void localWorkerPath(const std::wstring& path);
std::wstring updaterCommandLine(const std::wstring& payloadFolder, UpdateOperation operation);
std::vector<wchar_t> updaterEnvironment(const std::wstring& windowsFolder, const std::wstring& profileFolder,
                                        const std::wstring& programFiles);

// The creation attributes of the helper and the values they point to, which live as long
// as the list.
class AttributeList {
 public:
  AttributeList();
  AttributeList(AttributeList&&) noexcept;
  AttributeList& operator=(AttributeList&&) noexcept;
  ~AttributeList();
  LPPROC_THREAD_ATTRIBUTE_LIST get() const;

  struct Values;
  Values& values() { return *values_; }

 private:
  std::unique_ptr<Values> values_;
};
AttributeList attributeList(HANDLE job, HANDLE input, HANDLE output, HANDLE error);

// Reads what the pipe holds now, within the stream's bound; true once the stream has ended.
bool drainOutput(HANDLE pipe, std::vector<std::uint8_t>& buffer);
// Waits for the helper and both of its streams to end and turns what it left into a result.
UpdateResult collectUpdater(HANDLE process, HANDLE output, HANDLE error, HANDLE cancel, std::uint64_t deadline);

}  // namespace Detail
}  // namespace QuenfoldBroker::Windows
